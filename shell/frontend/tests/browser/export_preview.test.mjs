// Exporting, previewing and drawing areas on the built page in Chromium, against a scripted
// "linux" shell whose asset URLs serve pictures and a short WebM made here with ffmpeg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import {
  emitShellEvent,
  openWorkspace,
  setShellAnswer,
  shellCalls,
  useBuiltPageInChromium,
  withScreenshot,
  withScriptedShell,
} from "./page_harness.mjs";

const LINUX_SNAPSHOT = {
  runtime: "webshell",
  platform: "linux",
  appVersion: "2.1.11",
  canUseNativeProcessing: true,
  backendMode: "shell",
  processingDevice: null,
  virtualCameraAvailable: false,
  selfUpdateMode: "none",
};

const STREET = "/home/user/Pictures/street.png";
const WIDE = "/home/user/Pictures/harbour.png";
const LOBBY = "/home/user/Videos/lobby.webm";
const STREET_OUT = "/home/user/Pictures/street_blurred.png";
const LOBBY_OUT = "/home/user/Videos/lobby_blurred.webm";

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: ["ignore", "ignore", "inherit"], timeout: 60000 });
}

const dataUrl = (file, type) => `data:${type};base64,${readFileSync(file).toString("base64")}`;

// A clip (selected as it comes first) and a picture.
const LOBBY_AND_STREET = [
  { path: LOBBY, name: "lobby.webm", kind: "video", size: 81920, mimeType: "video/webm" },
  { path: STREET, name: "street.png", kind: "image", size: 48213, mimeType: "image/png" },
];

const running = (extra = {}) => ({ ok: true, jobId: "local-1", operation: "redact_batch", status: "running", mediaId: "batch", progress: 0, ...extra });

const baseAnswers = (picked) => ({
  get_runtime_snapshot: LINUX_SNAPSHOT,
  select_media_files: picked,
  prepare_processing_model: { ok: true, status: "ready", message: "Standard model is ready." },
});

// The console keeps every outcome; the status line may already say something newer.
const waitForLog = (page, text) =>
  page.waitForFunction((line) => [...document.querySelectorAll("#logPanel .log-line")].some((entry) => entry.textContent.endsWith(`] ${line}`)), text);

const calledJobs = async (page, operation) =>
  (await shellCalls(page)).filter((call) => call.name === "create_processing_job" && call.args.request.operation === operation).map((call) => call.args.request);

describe("export and previews in Chromium", { timeout: 180000 }, () => {
  const fixtures = mkdtempSync(join(tmpdir(), "vellumo-export-page-"));
  const file = (name) => join(fixtures, name);
  const suite = useBuiltPageInChromium(() => {
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360", "-frames:v", "1", file("street.png"));
    ffmpeg("-i", file("street.png"), "-vf", "boxblur=12:2", file("street_blurred.png"));
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=960x240", "-frames:v", "1", file("harbour.png"));
    ffmpeg("-i", file("harbour.png"), "-vf", "boxblur=10:2", file("harbour_blurred.png"));
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "3", "-c:v", "libvpx", "-b:v", "300k", file("lobby.webm"));
    ffmpeg("-f", "lavfi", "-i", "smptebars=size=320x180", "-frames:v", "1", "-q:v", "5", file("frame.jpg"));
    return {
      assets: { [STREET]: file("street.png"), [STREET_OUT]: file("street_blurred.png"), [WIDE]: file("harbour.png"), [LOBBY]: file("lobby.webm"), [LOBBY_OUT]: file("lobby.webm") },
    };
  });

  after(() => rmSync(fixtures, { recursive: true, force: true }));

  it("exports an image and the selected video as one batch with progress, frames and a result card", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, {
      answers: {
        ...baseAnswers(LOBBY_AND_STREET),
        create_processing_job: running(),
        get_processing_job: running({
          progress: 0.5, batchIndex: 0, batchTotal: 2, currentMediaId: "m1", currentItemName: "lobby.webm", itemOperation: "redact_video",
          framesWritten: 15, totalFrames: 30, processingFps: 12, elapsedSeconds: 1.25,
        }),
        reveal_output_file: { ok: true, status: "revealed", path: STREET_OUT, message: "Showing the saved output in its folder." },
      },
    });
    await withScreenshot(page, "export-processing", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click("#binAddBtn");
      await page.waitForFunction(() => document.getElementById("binQueueSummary")?.textContent === "2 files in queue");
      assert.equal(await page.getAttribute(".media-item.selected", "data-media-id"), "m1");
      await page.click("#processQueueBtn");
      await page.waitForFunction(() => document.getElementById("processingPercent")?.textContent === "50%");
      assert.equal(await page.textContent("#processingFrames"), "15 / 30");
      assert.equal(await page.textContent("#processingKicker"), "Processing video - 1 of 2");
      assert.equal(await page.textContent("#processQueueBtn"), "Cancel");
      const [request] = await calledJobs(page, "redact_batch");
      assert.equal(request.mediaId, "batch");
      assert.deepEqual(request.payload.items.map((item) => [item.media_id, item.input_path]), [["m1", LOBBY], ["m2", STREET]]);

      await emitShellEvent(page, "vellumo-video-preview", {
        job_id: "local-1", operation: "redact_batch", item_operation: "redact_video", preview_data_url: dataUrl(file("frame.jpg"), "image/jpeg"),
        frames_written: 15, total_frames: 30, batch_index: 0, batch_total: 2, batch_media_id: "m1", batch_media_name: "lobby.webm",
      });
      await page.waitForSelector("#compare .after img.processing-frame");
      assert.equal(await page.textContent("#compare .tag.r"), "PROCESSING PREVIEW");
      await page.waitForFunction(() => document.querySelector("#compare img.processing-frame")?.complete === true);
    });

    await withScreenshot(page, "export-result", async () => {
      await setShellAnswer(page, "get_processing_job", {
        ...running(), status: "complete", progress: 100,
        payload: { request: {}, result: { ok: false, status: "complete", completed_count: 1, failed_count: 1, results: [
          { ok: false, status: "failed", media_id: "m1", name: "lobby.webm", message: "The video encoder stopped." },
          { ok: true, status: "complete", media_id: "m2", name: "street.png", output_path: STREET_OUT, regions_processed: 2, processing_time_sec: 1.4 },
        ] } },
      });
      await waitForLog(page, "Processed street.png as job local-1 -> /home/user/Pictures/street_blurred.png.");
      assert.equal(await page.textContent("#statusText"), "Processing complete with 1 failed file.");
      assert.ok(await page.isVisible("#resultReviewCard"));
      assert.ok(!(await page.isVisible("#processingCard")));
      assert.equal(await page.textContent("#resultReviewTitle"), "Image ready - street.png");
      assert.equal(await page.textContent("#resultReviewDestination"), `Saved to ${STREET_OUT}`);
      assert.equal(await page.getAttribute(".media-item.selected", "data-media-id"), "m2");
      assert.deepEqual(await page.$$eval(".media-item .media-state", (states) => states.map((state) => state.textContent)), ["Processing failed", "Result ready"]);
      await page.waitForFunction(() => [...document.querySelectorAll("#compare img")].every((image) => image.complete && image.naturalWidth > 0));
      await page.click("#showResultBtn");
      await waitForLog(page, `Showing the saved output in its folder. ${STREET_OUT}`);
      const reveals = (await shellCalls(page)).filter((call) => call.name === "reveal_output_file");
      assert.deepEqual(reveals.map((call) => call.args), [{ path: STREET_OUT }]);
    });
    await page.close();
  });

  it("starts the run on a press of Blur & save during which the library is redrawn", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, {
      answers: {
        ...baseAnswers(LOBBY_AND_STREET),
        create_processing_job: running(),
        get_processing_job: running(),
      },
    });
    await openWorkspace(page, suite.server.url);
    await page.click("#binAddBtn");
    await page.waitForFunction(() => document.getElementById("binQueueSummary")?.textContent === "2 files in queue");
    const button = await page.locator("#processQueueBtn").boundingBox();
    await page.mouse.move(button.x + button.width / 2, button.y + button.height / 2);
    await page.mouse.down();
    // The second file is taken out from the keyboard while the button is held: the list is drawn anew.
    await page.focus('.media-item[data-media-id="m2"] .media-remove');
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("binQueueSummary")?.textContent === "1 file in queue");
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById("processQueueBtn")?.textContent === "Cancel", null, { timeout: 5000 });
    await page.waitForFunction(() => window.__shellCalls.some((call) => call.args.request?.operation === "redact_batch"));
    const requests = await calledJobs(page, "redact_batch");
    assert.deepEqual(requests.map((request) => request.payload.items.map((item) => item.media_id)), [["m1"]]);
    await page.close();
  });

  it("draws the lanes of an exported video's analysis and seeks to a clicked interval", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    const analysis = {
      duration_ms: 3000, sampled_frames: 30, truncated: false,
      detections: [
        { start_ms: 300, end_ms: 1500, class_name: "face", peak_count: 2, min_confidence: 0.7, max_confidence: 0.95 },
        { start_ms: 1000, end_ms: 2700, class_name: "body", peak_count: 1 },
        { start_ms: 2200, end_ms: 2300, class_name: "plate" },
      ],
      staff: [{ start_ms: 0, end_ms: 1200, staff_label: "Ana", min_confidence: 0.81, max_confidence: 0.88 }],
      review: [{ start_ms: 2000, end_ms: 2600, class_name: "face", min_confidence: 0.42, max_confidence: 0.58, threshold: 0.5, reason: "near_threshold" }],
    };
    await withScriptedShell(page, {
      answers: {
        ...baseAnswers([{ path: LOBBY, name: "lobby.webm", kind: "video", size: 81920, mimeType: "video/webm" }]),
        create_processing_job: running(),
        get_processing_job: {
          ...running(), status: "complete", progress: 100,
          payload: { request: {}, result: { ok: true, status: "complete", results: [
            { ok: true, status: "complete", media_id: "m1", name: "lobby.webm", output_path: LOBBY_OUT, timeline_analysis: analysis },
          ] } },
        },
      },
    });
    await withScreenshot(page, "timeline", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click("#binAddBtn");
      await page.waitForSelector("#compare video.media-preview-element");
      assert.equal(await page.textContent("#timelineAnalysisStatus"), "Not analyzed");
      await page.click("#processQueueBtn");
      await waitForLog(page, `Processed lobby.webm as job local-1 -> ${LOBBY_OUT}.`);
      assert.equal(await page.textContent("#timelineAnalysisStatus"), "30 samples");
      assert.deepEqual(await page.$$eval("#timelinePanel .lane", (lanes) => lanes.map((lane) => [lane.getAttribute("aria-label"), lane.querySelectorAll(".timeline-event").length])),
        [["Detections, 3 intervals", 3], ["Staff tracking, 1 interval", 1], ["Review needed, 1 interval", 1]]);
      // Drawn where they stand: the review flag from 2.0 s to 2.6 s of 3 s.
      const lane = await page.locator("#reviewLane").boundingBox();
      const flag = await page.locator("#reviewLane .timeline-event").boundingBox();
      assert.ok(Math.abs(flag.x - (lane.x + lane.width * (2 / 3))) < 2, `left ${flag.x}`);
      assert.ok(Math.abs(flag.width - lane.width * 0.2) < 2, `width ${flag.width}`);
      assert.ok(await page.isVisible("#timelinePanel"));

      await page.waitForFunction(() => document.querySelector("#compare video.media-preview-element")?.readyState >= 1);
      await page.click("#reviewLane .timeline-event");
      assert.equal(await page.textContent("#curTime"), "00:02");
      await page.waitForFunction(() => Math.abs(document.querySelector("#compare video.media-preview-element").currentTime - 2) < 0.05);
      assert.equal(await page.$eval("#transportSeek", (range) => range.value), "667");
      const playhead = await page.locator("#playhead").boundingBox();
      assert.ok(Math.abs(playhead.x + playhead.width / 2 - (lane.x + lane.width * (2 / 3))) < 2, `playhead at ${playhead.x}`);
      assert.equal(await page.getAttribute("#reviewLane .timeline-event", "title"),
        "Review Face from 00:02 to 00:03, 42-58% confidence, minimum threshold 50%, near the detection threshold");
    });
    await page.close();
  });

  it("previews a selected image automatically and compares it with the divider at 30 %", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    const blurred = dataUrl(file("street_blurred.png"), "image/png");
    await withScriptedShell(page, {
      answers: {
        ...baseAnswers([{ path: STREET, name: "street.png", kind: "image", size: 48213, mimeType: "image/png" }]),
        create_processing_job: { ok: true, jobId: "local-1", operation: "preview_image", status: "running", mediaId: "m1", progress: 0 },
        get_processing_job: {
          ok: true, jobId: "local-1", operation: "preview_image", status: "complete", mediaId: "m1", progress: 100,
          payload: { request: {}, result: { ok: true, status: "complete", output_path: "/tmp/Vellumo-0/previews/preview-1.jpg", preview_data_url: blurred, regions_processed: 1, detections: [] } },
        },
      },
    });
    await withScreenshot(page, "preview-before-after", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click("#binAddBtn");
      await waitForLog(page, "Auto-processed street.png.");
      const [request] = await calledJobs(page, "preview_image");
      assert.equal(request.payload.input_path, STREET);
      assert.equal(typeof request.payload.preview_detection_signature, "string");
      assert.equal(typeof request.payload.preview_content_signature, "string");
      assert.equal(JSON.parse(request.payload.preview_detection_signature).inputPath, STREET);
      await page.waitForFunction((url) => document.querySelector("#compare .after img")?.getAttribute("src") === url, blurred);
      assert.equal(await page.textContent("#compare .tag.r"), "BLURRED");
      assert.equal(await page.textContent("#outputResultPath"), "No saved output for the selected file.");

      await page.click('.tab[data-tab="compare"]');
      const box = await page.locator("#compare").boundingBox();
      const divider = await page.locator("#divider").boundingBox();
      await page.mouse.move(divider.x + divider.width / 2, divider.y + divider.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      const split = await page.$eval("#divider", (element) => parseFloat(element.style.left));
      assert.ok(Math.abs(split - 30) < 0.5, `divider at ${split}%`);
      assert.equal(await page.textContent("#compare .tag.l"), "ORIGINAL");
      await page.waitForFunction(() => [...document.querySelectorAll("#compare img")].length === 2 && [...document.querySelectorAll("#compare img")].every((image) => image.complete));
    });
    await page.close();
  });

  it("draws an area on a letterboxed picture and sends it with the next preview", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    const blurred = dataUrl(file("harbour_blurred.png"), "image/png");
    await withScriptedShell(page, {
      answers: {
        ...baseAnswers([{ path: WIDE, name: "harbour.png", kind: "image", size: 64000, mimeType: "image/png" }]),
        create_processing_job: { ok: true, jobId: "local-1", operation: "preview_image", status: "running", mediaId: "m1", progress: 0 },
        get_processing_job: {
          ok: true, jobId: "local-1", operation: "preview_image", status: "complete", mediaId: "m1", progress: 100,
          payload: { request: {}, result: { ok: true, status: "complete", preview_data_url: blurred, regions_processed: 1 } },
        },
      },
    });
    await withScreenshot(page, "before-after-area", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click("#binAddBtn");
      await waitForLog(page, "Auto-processed harbour.png.");
      await page.waitForFunction(() => {
        const image = document.querySelector("#compare .after img");
        return image?.complete && image.naturalWidth === 960;
      });
      // The region tool shows its options bar above the stage, which moves the picture.
      await page.click('.tool-btn[data-tool="region"]');
      // Where the picture lies: fitted into its element, with empty bands above and below.
      const picture = await page.$eval("#compare .after img", (image) => {
        const box = image.getBoundingClientRect();
        const height = box.width * (image.naturalHeight / image.naturalWidth);
        return { left: box.left, top: box.top + (box.height - height) / 2, width: box.width, height, boxTop: box.top, boxHeight: box.height };
      });
      assert.ok(picture.height < picture.boxHeight - 100, "the picture is letterboxed");

      await page.mouse.move(picture.left + picture.width * 0.2, picture.top + picture.height * 0.25);
      await page.mouse.down();
      await page.mouse.move(picture.left + picture.width * 0.45, picture.top + picture.height * 0.85, { steps: 6 });
      await page.mouse.up();
      assert.equal(await page.textContent("#regionCount"), "1 area");
      // The new area brings a preview 150 ms later, which draws the layers again: the box is
      // measured once that preview has answered.
      await page.waitForFunction(() => window.__shellCalls.filter((call) => call.name === "create_processing_job").length === 2);
      await waitForLog(page, "Auto-processed harbour.png using cached detections.");
      assert.equal(await page.locator("#compare .region-box").count(), 1);
      const drawn = await page.locator("#compare .region-box").boundingBox();
      assert.ok(Math.abs(drawn.x - (picture.left + picture.width * 0.2)) < 2, `left ${drawn.x}`);
      assert.ok(Math.abs(drawn.y - (picture.top + picture.height * 0.25)) < 2, `top ${drawn.y}`);
      assert.ok(Math.abs(drawn.width - picture.width * 0.25) < 2, `width ${drawn.width}`);
      assert.ok(Math.abs(drawn.height - picture.height * 0.6) < 2, `height ${drawn.height}`);
      assert.ok(drawn.y >= picture.top && drawn.y + drawn.height <= picture.top + picture.height + 1, "inside the picture, not the bands");

      const [, second] = await calledJobs(page, "preview_image");
      assert.equal(second.payload.manual_regions.length, 1);
      const [region] = second.payload.manual_regions;
      assert.equal(region.type, "rect");
      assert.equal(region.normalized, true);
      for (const [key, expected] of [["x", 0.2], ["y", 0.25], ["width", 0.25], ["height", 0.6]]) {
        assert.ok(Math.abs(region[key] - expected) < 0.01, `${key} ${region[key]}`);
      }
      await page.click('.tab[data-tab="compare"]');
      await page.waitForSelector("#compare .region-box.selected");
      await page.waitForFunction(() => [...document.querySelectorAll("#compare img")].length === 2 && [...document.querySelectorAll("#compare img")].every((image) => image.complete));
    });
    await page.close();
  });
});
