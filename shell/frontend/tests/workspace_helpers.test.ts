import { describe, expect, it } from "vitest";
import { cacheBustPreviewUrl, createWorkspaceHelpers, processingDeviceLabel, windowChromePlatform } from "../src/helpers/workspace_helpers";
import { durationText, mediaStateText, sizeText } from "../src/studio/media_texts";

describe("workspace helpers", () => {
  it.each([
    [{ runtime: "webshell", platform: "DARWIN" }, "macos"],
    [{ runtime: "webshell", platform: "MacIntel" }, "macos"],
    [{ runtime: " WebShell ", platform: "Win32" }, "windows"],
    [{ runtime: "webshell", platform: "Linux x86_64" }, "linux"],
    [{ runtime: "webshell", platform: "" }, "desktop"],
    [{ runtime: "webshell", platform: "FreeBSD" }, "desktop"],
    [{ runtime: "web", platform: "linux" }, "web"],
    [{ platform: "linux" }, "web"],
    ["webshell", "web"],
  ])("the window chrome of %j is %s", (snapshot, expected) => {
    expect(windowChromePlatform(snapshot)).toBe(expected);
  });

  it.each([
    ["preview.jpg#f", 17, "preview.jpg?vellumoPreview=17#f"],
    ["asset://localhost/a.png?x=1", "job 1", "asset://localhost/a.png?x=1&vellumoPreview=job%201"],
    ["data:image/jpeg;base64,AA", 5, "data:image/jpeg;base64,AA"],
    ["", 5, null],
    ["a.png", 0, "a.png?vellumoPreview=99"],
  ])("cache-busts %j with %j as %j", (url, token, expected) => {
    expect(cacheBustPreviewUrl(url, token, () => 99)).toBe(expected);
  });

  it.each([
    [{ processingDevice: { name: " Apple M2 ", provider: "CoreMLExecutionProvider" } }, "Apple M2 · Core ML"],
    [{ processingDevice: { name: "Apple M2", provider: "CPUExecutionProvider" } }, "Apple M2"],
    [{ processingDevice: null, canUseNativeProcessing: true }, "Preparing model…"],
    [{ processingDevice: { name: "" } }, "Unavailable"],
  ])("labels the device of %j as %s", (snapshot, expected) => {
    expect(processingDeviceLabel(snapshot)).toBe(expected);
  });

  it("presents live frames with and without rate and latency", () => {
    const helpers = createWorkspaceHelpers(() => 1);
    expect(helpers.liveFramePresentation({ fps: 14.04, latency_ms: 62.6 }, 9)).toEqual({
      frameCount: 10,
      hintText: "Live frames: 10 - 14.0 fps / 63 ms",
      statusText: "Live preview running - frame 10 (14.0 fps, 63 ms)",
    });
    expect(helpers.liveFramePresentation({ fps: 0, latencyMs: -1 }, 9)).toMatchObject({ hintText: "Live frames: 10", statusText: "Live preview running - frame 10" });
  });

  it("prefers a result's data URL and cache-busts an output URL with the job, the source and the time", () => {
    const helpers = createWorkspaceHelpers(() => 1234);
    expect(helpers.previewUrlFromResult({ preview_data_url: "data:x", output_url: "asset://o" }, {}, null)).toBe("data:x");
    expect(helpers.previewUrlFromResult({ output_url: "asset://o", media_id: "m2" }, { jobId: "local-3" }, null)).toBe(
      "asset://o?vellumoPreview=local-3-m2-1234",
    );
    expect(helpers.previewUrlFromResult("nope", {}, "fallback.png")).toBe("fallback.png");
    expect(helpers.normalizedOverlayIds(["builtin_cap", " ", 4], "builtin_smiley")).toEqual(["builtin_cap"]);
    expect(helpers.normalizedTargets({ detection: { targets: [] } }, { detection_targets: ["PLATE", "Face", "face"] })).toEqual(["face", "plate"]);
  });
});

describe("library texts", () => {
  it.each([
    [0, "0 B"],
    [5, "5 B"],
    [1536, "1.5 KB"],
    [10485760, "10 MB"],
    [12582912, "12 MB"],
    [3 * 1024 ** 4, "3072 GB"],
    [null, null],
  ])("size %j reads %j", (size, expected) => {
    expect(sizeText(size)).toBe(expected);
  });

  it.each([
    [4500, "75:00"],
    [61.4, "01:01"],
    [0, null],
    [Number.NaN, null],
  ])("duration %j reads %j", (seconds, expected) => {
    expect(durationText(seconds)).toBe(expected);
  });

  it.each([
    [{ type: "video", processingStatus: "complete", outputPath: "/o.mp4" }, true, "Changes pending - export again"],
    [{ type: "image", processingStatus: "complete", outputPath: "/o.png" }, true, "Changes pending - blur & save again"],
    [{ type: "image", processingStatus: "failed", outputPath: "/o.png" }, true, "Update failed - changes still pending"],
    [{ type: "image", processingStatus: "complete", outputPath: "/o.png" }, false, "Result ready"],
    [{ type: "video", processingStatus: "running" }, false, "Processing..."],
    [{ type: "video", processingStatus: "queued", duration: "00:12", sizeLabel: "3 MB" }, false, "00:12"],
    [{ type: "image", processingStatus: "queued", sizeLabel: "3 MB" }, false, "3 MB"],
    [{ type: "video", processingStatus: "queued" }, false, "Video"],
  ])("state of %j (changes pending %s) reads %j", (item, pending, expected) => {
    expect(mediaStateText({ duration: null, sizeLabel: null, ...item }, pending)).toBe(expected);
  });
});
