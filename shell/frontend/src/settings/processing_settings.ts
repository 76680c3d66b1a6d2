// ProcessingSettings, the typed settings every job and live session carries, and the flat
// EnterprisePayload derived from them; the built-in presets and the overlay selection rule.
import { z } from "zod";
import { JsonObject } from "../helpers/values";

export const TARGET_ORDER = ["face", "head", "body", "plate"] as const;
export type Target = (typeof TARGET_ORDER)[number];

// Accessories sit in three slots; every other overlay id covers the whole face.
export const ACCESSORY_SLOTS: Record<string, "headwear" | "face_covering" | "eyewear"> = {
  builtin_cap: "headwear",
  builtin_beanie: "headwear",
  builtin_cowboy_hat: "headwear",
  builtin_mask: "face_covering",
  builtin_respirator: "face_covering",
  builtin_bandana: "face_covering",
  builtin_beard: "face_covering",
  builtin_mustache: "face_covering",
  builtin_sunglasses: "eyewear",
  builtin_round_glasses: "eyewear",
  builtin_aviators: "eyewear",
};
export const SLOT_ORDER = ["headwear", "face_covering", "eyewear"] as const;

export function normalizeOverlaySelection(ids: unknown, fallbackId?: unknown): string[] {
  const source = Array.isArray(ids) && ids.length > 0 ? ids : fallbackId !== undefined && fallbackId !== null ? [fallbackId] : [];
  const cleaned = source.filter((id): id is string => typeof id === "string").map((id) => id.trim()).filter((id) => id !== "");
  const fullFace = cleaned.filter((id) => !(id in ACCESSORY_SLOTS));
  if (fullFace.length > 0) return [fullFace[fullFace.length - 1]];
  const lastPerSlot = new Map<string, string>();
  for (const id of cleaned) lastPerSlot.set(ACCESSORY_SLOTS[id], id);
  return SLOT_ORDER.filter((slot) => lastPerSlot.has(slot)).map((slot) => lastPerSlot.get(slot)!);
}

// The page's policy forbids evaluating strings, so the schema never tries to compile itself.
z.config({ jitless: true });

const unit = z.number().min(0).max(1);
const target = z.enum(TARGET_ORDER);

// prefault: a missing section is parsed from {} so its fields take their own defaults.
const schema = z
  .object({
    detection: z
      .object({
        target: target.default("face"),
        targets: z.array(target).min(1).default(["face"]),
        model: z.enum(["standard", "ultra", "ultra_super"]).default("standard"),
        confidence: unit.default(0.4),
        thresholds: z
          .object({ face: unit.default(0.4), head: unit.default(0.5), body: unit.default(0.35), plate: unit.default(0.4) })
          .prefault({}),
        maxDetections: z.int().min(1).max(500).default(100),
        frameStride: z.int().min(1).max(8).default(1),
        use360Detection: z.boolean().default(false),
        selectiveBlur: z.boolean().default(false),
        selectiveBlurTarget: z.enum(["face", "body"]).default("face"),
        staffPolicy: z.enum(["keep_visible", "blur_staff"]).default("keep_visible"),
        staffMatchThreshold: unit.default(0.5),
        bodyReidThreshold: unit.default(0.5),
      })
      .prefault({}),
    blur: z
      .object({
        blurType: z.enum(["gaussian", "pixelate", "solid", "overlay"]).default("gaussian"),
        overlayId: z.string().trim().min(1).nullable().default(null),
        overlayIds: z.array(z.string().trim().min(1)).max(3).default([]),
        intensity: z.int().min(0).max(100).default(50),
        padding: z.int().min(0).max(100).default(10),
        feather: z.int().min(0).max(40).default(8),
      })
      .prefault({}),
    live: z
      .object({
        backgroundBlur: z
          .object({
            enabled: z.boolean().default(false),
            // The one field that is repaired instead of refused.
            strength: z
              .number()
              .transform((value) => Math.min(100, Math.max(0, Math.round(value))))
              .default(50),
          })
          .prefault({}),
      })
      .prefault({}),
    debug: z
      .object({ drawDebugBoxes: z.boolean().default(false), latencyLogging: z.boolean().default(false) })
      .prefault({}),
    export: z
      .object({
        format: z.enum(["jpg", "png", "mp4"]).default("mp4"),
        quality: z.enum(["preview", "balanced", "archive"]).default("balanced"),
        imageQuality: z.int().min(1).max(100).default(95),
        videoQuality: z.enum(["standard", "high", "lossless"]).default("standard"),
        stripMetadata: z.boolean().default(true),
        outputFolder: z.string().nullable().default(null),
        fileNamePrefix: z.string().default(""),
        fileNameSuffix: z.string().default(""),
        skipAlreadyProcessed: z.boolean().default(false),
      })
      .prefault({}),
  })
  .prefault({});
const sections = schema.unwrap().shape;
type SectionName = keyof typeof sections;
const SECTION_NAMES = Object.keys(sections) as SectionName[];

export type ProcessingSettings = z.output<typeof schema>;

// Fills defaults, checks every limit and drops unknown keys; throws on a bad value.
export function normalizeProcessingSettings(value: unknown): ProcessingSettings {
  const parsed = schema.safeParse(value);
  if (!parsed.success) refuse(parsed.error.issues[0]);
  return withOverlaySelection(parsed.data);
}

function refuse(issue: { path: PropertyKey[]; message: string }, ...within: string[]): never {
  const path = [...within, ...issue.path.map(String)].join(".");
  throw new Error(`Invalid processing settings at ${path || "(root)"}: ${issue.message}`);
}

function withOverlaySelection(settings: ProcessingSettings): ProcessingSettings {
  const overlays = normalizeOverlaySelection(settings.blur.overlayIds, settings.blur.overlayId);
  settings.blur.overlayIds = overlays;
  settings.blur.overlayId = overlays[0] ?? null;
  return settings;
}

// Plain data (what JSON holds): the same values under the same keys.
function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  return keys.length === Object.keys(right).length && keys.every((key) => key in right && sameData(left[key], right[key]));
}

function copyData<T>(value: T): T {
  if (typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) return value.map(copyData) as T;
  const copy: Record<string, unknown> = {};
  for (const key of Object.keys(value)) copy[key] = copyData((value as Record<string, unknown>)[key]);
  return copy as T;
}

// normalizeProcessingSettings for a caller that hands in all sections each time and mostly
// changes one of them (the settings controller, once per slider input): a section whose input
// equals the last one is not parsed again but copied from its last result, so every call still
// returns objects of its own.
export function sectionwiseNormalizer(): (value: Record<SectionName, unknown>) => ProcessingSettings {
  const last = new Map<SectionName, { input: unknown; output: unknown }>();
  return (value) => {
    const settings: Record<string, unknown> = {};
    for (const name of SECTION_NAMES) {
      const input = value[name];
      const known = last.get(name);
      if (known && sameData(known.input, input)) {
        settings[name] = copyData(known.output);
        continue;
      }
      const parsed = sections[name].safeParse(input);
      if (!parsed.success) refuse(parsed.error.issues[0], name);
      last.set(name, { input: copyData(input), output: copyData(parsed.data) });
      settings[name] = parsed.data;
    }
    return withOverlaySelection(settings as ProcessingSettings);
  };
}

export function orderedTargets(targets: readonly string[]): Target[] {
  return TARGET_ORDER.filter((name) => targets.includes(name));
}

const BLUR_TYPE_FOR_PROCESSOR: Record<string, string> = {
  gaussian: "gaussian",
  pixelate: "pixelated",
  solid: "solid",
  overlay: "solid",
};

export type EnterprisePayload = JsonObject;

export function buildEnterprisePayload(value: unknown, extras: JsonObject = {}): EnterprisePayload {
  return payloadOfNormalized(normalizeProcessingSettings(value), extras);
}

// The payload of settings that have just been normalised (the settings controller's publication,
// once per slider input, skips the second normalisation).
export function payloadOfNormalized(settings: ProcessingSettings, extras: JsonObject = {}): EnterprisePayload {
  const { detection, blur, debug } = settings;
  const exportSettings = settings.export;
  const targets = orderedTargets(detection.targets.length > 0 ? detection.targets : [detection.target]);
  const primary = targets[0];
  const overlayIds = blur.overlayIds.length > 0 ? blur.overlayIds : blur.overlayId ? [blur.overlayId] : [];
  const uniqueOverlays = [...new Set(overlayIds)].slice(0, 3);
  const padding = Math.min(blur.padding / 100, 0.5);
  const derived: JsonObject = {
    detection_model: detection.model,
    detection_target: primary,
    target: primary,
    detection_targets: targets,
    max_faces: detection.maxDetections,
    max_detections: detection.maxDetections,
    frame_stride: detection.frameStride,
    video_frame_stride: detection.frameStride,
    detection_threshold: detection.confidence,
    face_threshold: detection.thresholds.face,
    head_threshold: detection.thresholds.head,
    body_threshold: detection.thresholds.body,
    plate_threshold: detection.thresholds.plate,
    use_360_detection: detection.use360Detection,
    selective_blur: detection.selectiveBlur,
    selective_blur_target: detection.selectiveBlurTarget,
    staff_policy: detection.staffPolicy,
    staff_match_threshold: detection.staffMatchThreshold,
    body_reid_threshold: detection.bodyReidThreshold,
    enable_reid: detection.selectiveBlur,
    enable_plate_detection: targets.includes("plate") && primary !== "plate",
    requested_blur_type: blur.blurType,
    blur_type: BLUR_TYPE_FOR_PROCESSOR[blur.blurType],
    overlay_id: uniqueOverlays[0] ?? null,
    overlay_ids: uniqueOverlays,
    // Math.round rounds halves up for these positive values: 50 % is 128.
    intensity: Math.min(255, Math.max(1, Math.round((blur.intensity * 255) / 100))),
    face_padding: padding,
    padding,
    feather: blur.feather,
    draw_debug_boxes: debug.drawDebugBoxes,
    enable_latency_logging: debug.latencyLogging,
    image_quality: exportSettings.imageQuality,
    video_quality: exportSettings.videoQuality,
    strip_metadata: exportSettings.stripMetadata,
    output_folder: exportSettings.outputFolder,
    output_prefix: exportSettings.fileNamePrefix,
    output_suffix: exportSettings.fileNameSuffix,
    skip_already_processed: exportSettings.skipAlreadyProcessed,
  };
  if (exportSettings.format !== "mp4") derived.output_format = exportSettings.format;
  if (Object.keys(extras).length === 0) return derived;
  const payload: JsonObject = {};
  for (const [key, extra] of Object.entries(extras)) if (!(key in derived)) payload[key] = extra;
  return Object.assign(payload, derived);
}

export interface ProcessingPreset {
  id: string;
  label: string;
  settings: ProcessingSettings;
}

const BUILT_IN_PRESETS: { id: string; label: string; settings: unknown }[] = [
  {
    id: "default",
    label: "Default",
    settings: {
      detection: {
        target: "face",
        targets: ["face"],
        model: "standard",
        confidence: 0.4,
        thresholds: { face: 0.4, head: 0.5, body: 0.35, plate: 0.4 },
        maxDetections: 100,
        frameStride: 1,
        use360Detection: true,
        selectiveBlur: true,
      },
      blur: { blurType: "gaussian", intensity: 50, padding: 10, feather: 8 },
    },
  },
  {
    id: "street_footage",
    label: "Street Footage",
    settings: {
      detection: {
        target: "face",
        targets: ["face", "body", "plate"],
        model: "ultra_super",
        confidence: 0.35,
        thresholds: { face: 0.35, head: 0.45, body: 0.32, plate: 0.35 },
        maxDetections: 300,
        frameStride: 2,
        use360Detection: true,
        selectiveBlur: false,
      },
      blur: { blurType: "pixelate", intensity: 70, padding: 18, feather: 6 },
      export: { quality: "balanced", videoQuality: "high", imageQuality: 95 },
    },
  },
  {
    id: "office_cctv",
    label: "Office CCTV",
    settings: {
      detection: {
        target: "face",
        targets: ["face", "body"],
        model: "ultra",
        confidence: 0.45,
        thresholds: { face: 0.45, head: 0.55, body: 0.4, plate: 0.4 },
        maxDetections: 150,
        frameStride: 1,
        use360Detection: false,
        selectiveBlur: true,
      },
      blur: { blurType: "gaussian", intensity: 55, padding: 12, feather: 10 },
      export: { quality: "balanced", videoQuality: "standard", imageQuality: 92 },
    },
  },
];

export function builtInPresets(): ProcessingPreset[] {
  return BUILT_IN_PRESETS.map(({ id, label, settings }) => ({ id, label, settings: normalizeProcessingSettings(settings) }));
}

export function isBuiltInPresetId(id: unknown): boolean {
  return BUILT_IN_PRESETS.some((preset) => preset.id === id);
}

export function builtInPreset(id: unknown): ProcessingPreset {
  return builtInPresets().find((preset) => preset.id === id) ?? builtInPresets()[0];
}

// The settings of a built-in preset; an unknown id gives "default".
export function presetSettings(id: unknown): ProcessingSettings {
  return builtInPreset(id).settings;
}
