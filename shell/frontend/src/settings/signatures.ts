// Detection and content signatures: compact canonical JSON texts that tell whether a stored
// preview or output still matches the current settings. The processor treats them as opaque.
import { asObject, firstPresent, isObject, JsonObject } from "../helpers/values";
import { normalizeOverlaySelection, TARGET_ORDER } from "./processing_settings";

// Lists keep their order, objects get their keys sorted by code unit order.
export function canonical(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(canonical);
  if (isObject(value)) {
    const sorted: JsonObject = {};
    for (const key of Object.keys(value).sort()) sorted[key] = canonical(value[key]);
    return sorted;
  }
  return value;
}

const orNull = (...values: unknown[]) => firstPresent(...values) ?? null;

export function normalizedTargets(settings: unknown, payload: unknown): string[] {
  const detection = asObject(asObject(settings).detection);
  const flat = asObject(payload);
  let source: unknown[];
  if (Array.isArray(detection.targets) && detection.targets.length > 0) source = detection.targets;
  else if (Array.isArray(flat.detection_targets)) source = flat.detection_targets;
  else {
    const single = [detection.target, flat.detection_target, flat.target].find((entry) => typeof entry === "string" && entry !== "");
    source = [single ?? "face"];
  }
  const wanted = source.filter((entry): entry is string => typeof entry === "string").map((entry) => entry.toLowerCase());
  return TARGET_ORDER.filter((name) => wanted.includes(name));
}

export interface SignatureExtras {
  manualRegions?: unknown;
  staffGalleryPath?: unknown;
  identityPolicy?: unknown;
}

export interface Signatures {
  detectionSignature: string;
  contentSignature: string;
}

function section(settings: JsonObject, name: string): JsonObject {
  return asObject(settings[name]);
}

export function detectionSignature(item: unknown, detail: unknown, extras: SignatureExtras = {}): string {
  const settings = asObject(asObject(detail).settings);
  const payload = asObject(asObject(detail).enterprisePayload);
  const detection = section(settings, "detection");
  const thresholds = asObject(detection.thresholds);
  const targets = normalizedTargets(settings, payload);
  const path = asObject(item).path;
  const signature: JsonObject = {};
  if (typeof path === "string" && path !== "") signature.inputPath = path;
  signature.targets = targets;
  signature.primaryTarget = targets[0] ?? orNull(detection.target, payload.detection_target, payload.target) ?? "face";
  signature.model = orNull(detection.model, payload.detection_model) ?? "standard";
  signature.thresholds = Object.fromEntries(
    ["face", "head", "body", "plate"].map((name) => [name, orNull(thresholds[name], payload[`${name}_threshold`])]),
  );
  signature.maxDetections = orNull(detection.maxDetections, payload.max_detections, payload.max_faces);
  signature.frameStride = orNull(detection.frameStride, payload.frame_stride, payload.video_frame_stride) ?? 1;
  signature.use360Detection = detection.use360Detection === true || payload.use_360_detection === true;
  signature.selectiveBlur = detection.selectiveBlur === true || payload.selective_blur === true;
  signature.selectiveBlurTarget = orNull(detection.selectiveBlurTarget, payload.selective_blur_target) ?? "face";
  const skip = firstPresent(detection.skipEmbeddings, payload.skip_embeddings);
  const enableReid = firstPresent(detection.enableReid, payload.enable_reid);
  signature.skipEmbeddings = skip !== undefined ? skip : enableReid !== undefined ? !enableReid : null;
  signature.staffPolicy = orNull(detection.staffPolicy, payload.staff_policy) ?? "keep_visible";
  signature.staffMatchThreshold = orNull(detection.staffMatchThreshold, payload.staff_match_threshold);
  signature.bodyReidThreshold = orNull(detection.bodyReidThreshold, payload.body_reid_threshold);
  signature.staffGalleryPath = orNull(extras.staffGalleryPath);
  return JSON.stringify(signature);
}

function canonicalRegions(regions: unknown): unknown[] {
  if (!Array.isArray(regions)) return [];
  const entries = regions.map((region) => {
    if (!isObject(region)) return canonical(region);
    const { id: _id, ...rest } = region;
    return canonical(rest);
  });
  const texts = entries.map((entry) => ({ entry, text: JSON.stringify(entry) }));
  texts.sort((a, b) => a.text.localeCompare(b.text));
  return texts.map(({ entry }) => entry);
}

export function autoImageSignatures(item: unknown, detail: unknown, extras: SignatureExtras = {}): Signatures {
  const detection = detectionSignature(item, detail, extras);
  const settings = asObject(asObject(detail).settings);
  const payload = asObject(asObject(detail).enterprisePayload);
  const blur = section(settings, "blur");
  const debug = section(settings, "debug");
  const exportSettings = section(settings, "export");
  const overlays = normalizeOverlaySelection(
    firstPresent(blur.overlayIds, payload.overlay_ids),
    firstPresent(blur.overlayId, payload.overlay_id),
  );
  const content = {
    detection,
    manualRegions: canonicalRegions(extras.manualRegions),
    identityPolicy: canonical(isObject(extras.identityPolicy) ? extras.identityPolicy : {}),
    blurType: orNull(blur.blurType, payload.requested_blur_type, payload.blur_type) ?? "gaussian",
    overlayId: overlays[0] ?? null,
    overlayIds: overlays,
    intensity: orNull(blur.intensity, payload.intensity),
    padding: orNull(blur.padding, payload.face_padding),
    feather: orNull(blur.feather, payload.feather),
    drawDebugBoxes: orNull(debug.drawDebugBoxes, payload.draw_debug_boxes),
    latencyLogging: orNull(debug.latencyLogging, payload.enable_latency_logging),
    format: orNull(exportSettings.format, payload.output_format),
    quality: orNull(exportSettings.quality, payload.quality),
    imageQuality: orNull(exportSettings.imageQuality, payload.image_quality),
    videoQuality: orNull(exportSettings.videoQuality, payload.video_quality),
    stripMetadata: orNull(exportSettings.stripMetadata, payload.strip_metadata),
  };
  return { detectionSignature: detection, contentSignature: JSON.stringify(content) };
}
