import { describe, expect, it } from "vitest";
import {
  buildEnterprisePayload,
  normalizeOverlaySelection,
  normalizeProcessingSettings,
  presetSettings,
  sectionwiseNormalizer,
} from "../src/settings/processing_settings";
import { autoImageSignatures } from "../src/settings/signatures";

const catchMessage = (run: () => unknown) => {
  try {
    run();
  } catch (error) {
    return (error as Error).message;
  }
  return "";
};

const PAYLOAD_KEYS = [
  "detection_model", "detection_target", "target", "detection_targets", "max_faces", "max_detections",
  "frame_stride", "video_frame_stride", "detection_threshold", "face_threshold", "head_threshold",
  "body_threshold", "plate_threshold", "use_360_detection", "selective_blur", "selective_blur_target",
  "staff_policy", "staff_match_threshold", "body_reid_threshold", "enable_reid", "enable_plate_detection",
  "requested_blur_type", "blur_type", "overlay_id", "overlay_ids", "intensity", "face_padding", "padding",
  "feather", "draw_debug_boxes", "enable_latency_logging", "image_quality", "video_quality",
  "strip_metadata", "output_folder", "output_prefix", "output_suffix", "skip_already_processed",
];

describe("the flat payload", () => {
  it("has its 38 keys in order, and output_format only for a format other than mp4", () => {
    expect(Object.keys(buildEnterprisePayload({}))).toEqual(PAYLOAD_KEYS);
    expect(Object.keys(buildEnterprisePayload({ export: { format: "jpg" } }))).toEqual([...PAYLOAD_KEYS, "output_format"]);
    expect(buildEnterprisePayload({ export: { format: "jpg" } }).output_format).toBe("jpg");
  });

  it.each([
    [{ blur: { intensity: 0 } }, { intensity: 1 }],
    [{ blur: { intensity: 1 } }, { intensity: 3 }],
    [{ blur: { intensity: 50 } }, { intensity: 128 }],
    [{ blur: { intensity: 100 } }, { intensity: 255 }],
    [{ blur: { padding: 60 } }, { face_padding: 0.5, padding: 0.5 }],
    [{ blur: { padding: 12 } }, { face_padding: 0.12, padding: 0.12 }],
    [{ blur: { blurType: "pixelate" } }, { blur_type: "pixelated", requested_blur_type: "pixelate" }],
    [{ blur: { blurType: "overlay", overlayIds: ["builtin_cap"] } }, { blur_type: "solid", requested_blur_type: "overlay", overlay_id: "builtin_cap" }],
    [{ detection: { targets: ["body", "face"] } }, { detection_targets: ["face", "body"], detection_target: "face", target: "face" }],
    [{ detection: { targets: ["plate"] } }, { enable_plate_detection: false, detection_target: "plate" }],
    [{ detection: { targets: ["face", "plate"] } }, { enable_plate_detection: true }],
    [{ detection: { selectiveBlur: true } }, { selective_blur: true, enable_reid: true }],
  ])("%j gives %j", (settings, expected) => {
    expect(buildEnterprisePayload(settings)).toMatchObject(expected);
  });

  it("places extra keys first and lets the derived keys win", () => {
    const payload = buildEnterprisePayload({}, { staff_gallery_dir: "/g", intensity: 7 });
    expect(Object.keys(payload)[0]).toBe("staff_gallery_dir");
    expect(payload.intensity).toBe(128);
  });
});

describe("normalizeProcessingSettings", () => {
  it("fills every section with its defaults, in section order, and drops unknown keys", () => {
    const settings = normalizeProcessingSettings({ detection: { model: "ultra", bogus: 1 }, extra: true });
    expect(Object.keys(settings)).toEqual(["detection", "blur", "live", "debug", "export"]);
    expect(settings.detection).not.toHaveProperty("bogus");
    expect(settings).not.toHaveProperty("extra");
    expect(settings.detection.thresholds).toEqual({ face: 0.4, head: 0.5, body: 0.35, plate: 0.4 });
    expect(settings.export).toMatchObject({ format: "mp4", imageQuality: 95, stripMetadata: true, outputFolder: null });
  });

  it.each([
    ["four overlays", { blur: { overlayIds: ["a", "b", "c", "d"] } }],
    ["no detections allowed", { detection: { maxDetections: 0 } }],
    ["a fractional stride", { detection: { frameStride: 1.5 } }],
    ["an empty target list", { detection: { targets: [] } }],
    ["a threshold above 1", { detection: { thresholds: { face: 1.2 } } }],
    ["a blank overlay id", { blur: { overlayId: "  " } }],
    ["a number as the output folder", { export: { outputFolder: 5 } }],
    ["null settings", null],
  ])("refuses %s instead of repairing it", (_name, value) => {
    expect(() => normalizeProcessingSettings(value)).toThrow();
  });

  it("rounds and clamps only the background blur strength", () => {
    expect(normalizeProcessingSettings({ live: { backgroundBlur: { strength: 150.4 } } }).live.backgroundBlur.strength).toBe(100);
    expect(normalizeProcessingSettings({ live: { backgroundBlur: { strength: 42.5 } } }).live.backgroundBlur.strength).toBe(43);
  });

  it("normalises the overlay selection and sets the first overlay", () => {
    const blur = normalizeProcessingSettings({ blur: { overlayIds: ["builtin_cap", "builtin_sunglasses", "builtin_beanie"] } }).blur;
    expect(blur.overlayIds).toEqual(["builtin_beanie", "builtin_sunglasses"]);
    expect(blur.overlayId).toBe("builtin_beanie");
  });
});

describe("the section-wise normaliser", () => {
  it("gives what a whole normalisation gives across changes, in objects of each call's own, and refuses the same way", () => {
    const normalize = sectionwiseNormalizer();
    const input = (intensity: number, strength: number) => ({
      detection: { targets: ["face", "plate"], thresholds: { face: 0.3 } },
      blur: { blurType: "overlay", overlayIds: ["builtin_cap", "builtin_sunglasses", "builtin_beanie"], intensity },
      live: { backgroundBlur: { strength } },
      debug: {},
      export: { outputFolder: "/out" },
    });
    const first = normalize(input(10, 42.5));
    expect(first).toEqual(normalizeProcessingSettings(input(10, 42.5)));
    first.detection.targets.push("body");
    first.blur.overlayIds.length = 0;
    for (const [intensity, strength] of [[11, 42.5], [11, 60], [10, 42.5]]) {
      expect(normalize(input(intensity, strength))).toEqual(normalizeProcessingSettings(input(intensity, strength)));
    }
    const bad = { ...input(10, 42.5), export: { imageQuality: 0 } };
    expect(() => normalize(bad)).toThrow(/^Invalid processing settings at export\.imageQuality: /);
    expect(() => normalize(bad)).toThrow(catchMessage(() => normalizeProcessingSettings(bad)));
  });
});

describe("the overlay selection", () => {
  it.each([
    [["builtin_cap", "builtin_sunglasses", "builtin_beanie"], undefined, ["builtin_beanie", "builtin_sunglasses"]],
    [["builtin_cap", "builtin_smiley"], undefined, ["builtin_smiley"]],
    [["builtin_mask", "builtin_cap", "builtin_aviators"], undefined, ["builtin_cap", "builtin_mask", "builtin_aviators"]],
    [["custom_one", "builtin_cap", "file_two"], undefined, ["file_two"]],
    [[], "builtin_redact", ["builtin_redact"]],
    [[" ", 3], undefined, []],
  ])("%j with fallback %j gives %j", (ids, fallback, expected) => {
    expect(normalizeOverlaySelection(ids, fallback)).toEqual(expected);
  });
});

describe("built-in presets", () => {
  it("turn on 360° detection and selective blur in Default, and fall back to it for an unknown id", () => {
    expect(presetSettings("default").detection).toMatchObject({ use360Detection: true, selectiveBlur: true, maxDetections: 100 });
    expect(presetSettings("street_footage")).toMatchObject({
      detection: { model: "ultra_super", targets: ["face", "body", "plate"], maxDetections: 300, frameStride: 2 },
      blur: { blurType: "pixelate", intensity: 70 },
      export: { videoQuality: "high" },
    });
    expect(presetSettings("nonsense")).toEqual(presetSettings("default"));
  });
});

describe("signatures", () => {
  const detail = { settings: normalizeProcessingSettings({ detection: { thresholds: { face: 0.35 } } }), enterprisePayload: {} };

  it("are compact JSON with their keys in a fixed order", () => {
    const { detectionSignature } = autoImageSignatures({ path: "/a.png" }, detail);
    expect(detectionSignature.startsWith('{"inputPath":"/a.png","targets":["face"],"primaryTarget":"face","model":"standard","thresholds":{"face":0.35,')).toBe(true);
    expect(JSON.parse(detectionSignature)).toMatchObject({ skipEmbeddings: null, staffGalleryPath: null, frameStride: 1 });
    expect(JSON.parse(autoImageSignatures({ path: null }, detail).detectionSignature)).not.toHaveProperty("inputPath");
  });

  it("ignore the ids and the order of manual regions", () => {
    const a = { id: "region-1", type: "rect", normalized: true, x: 0.1, y: 0.2, width: 0.3, height: 0.4 };
    const b = { id: "region-2", type: "ellipse", normalized: true, x: 0.5, y: 0.5, width: 0.2, height: 0.2 };
    const first = autoImageSignatures({ path: "/a.png" }, detail, { manualRegions: [a, b] });
    const second = autoImageSignatures({ path: "/a.png" }, detail, { manualRegions: [{ ...b, id: "x" }, { ...a, id: "y" }] });
    expect(second.contentSignature).toBe(first.contentSignature);
    const moved = autoImageSignatures({ path: "/a.png" }, detail, { manualRegions: [{ ...a, x: 0.11 }, b] });
    expect(moved.contentSignature).not.toBe(first.contentSignature);
  });

  it("read the flat payload where the settings say nothing", () => {
    const flat = { enterprisePayload: { detection_targets: ["plate", "face"], detection_model: "ultra", enable_reid: false, face_threshold: 0.3 } };
    expect(JSON.parse(autoImageSignatures({}, flat).detectionSignature)).toMatchObject({
      targets: ["face", "plate"],
      model: "ultra",
      skipEmbeddings: true,
      thresholds: { face: 0.3, head: null },
    });
  });
});
