import { describe, expect, it, vi } from "vitest";
import { JobShell, pickedFile as picked, runningJob, startWithJobs } from "./support/job_shell";
import { fakeClockPerTest, Workspace } from "./support/workspace";

const PREVIEW = "data:image/jpeg;base64,UFJFVklFVw==";

let workspace: Workspace | null = null;
let jobs: JobShell;
// Each created job gets its own id; its polled answer is whatever the test put under that id.
let answers: Map<string, unknown>;
const running = runningJob;

const imageDone = (jobId: string, extra: Record<string, unknown> = {}) => ({
  ok: true, jobId, operation: "preview_image", status: "complete",
  payload: { request: {}, result: { ok: true, status: "complete", output_path: `/tmp/preview-${jobId}.jpg`, preview_data_url: PREVIEW, regions_processed: 2, ...extra } },
});

async function start(files: ReturnType<typeof picked>[], settle: (jobId: string, operation: string) => unknown) {
  jobs = await startWithJobs(files, settle);
  answers = jobs.answers;
  workspace = jobs.workspace;
  return workspace;
}

const jobRequests = (operation: string) => jobs.requests(operation);
const lastLine = () => document.querySelector("#logPanel .log-line:last-child")?.textContent?.replace(/^\[[\d:]+\] /, "");

fakeClockPerTest();

describe("the automatic image preview", () => {
  it("previews a selected image after 120 ms with both signatures and never saves a result", async () => {
    await start([picked("a.png", "image")], (jobId, operation) => running(jobId, operation));
    await vi.advanceTimersByTimeAsync(119);
    expect(jobRequests("preview_image")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const [request] = jobRequests("preview_image");
    expect(request.mediaId).toBe("m1");
    expect(Object.keys(request.payload)).toEqual([
      "input_path", "media_kind", "file_name", "name", "preset_id", "preset_label", "enterprise_payload", "staff_gallery_dir",
      "identity_policy", "preview_detection_signature", "preview_content_signature", "manual_regions",
    ]);
    expect(JSON.parse(request.payload.preview_detection_signature).inputPath).toBe("/media/a.png");
    expect(JSON.parse(request.payload.preview_content_signature).detection).toBe(request.payload.preview_detection_signature);
    expect(workspace!.text("statusText")).toBe("Detecting and blurring image...");
    expect(workspace!.byId("progressFill").style.width).toBe("18%");
    answers.set("local-1", imageDone("local-1"));
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Image blur preview updated automatically.");
    expect(lastLine()).toBe("Auto-processed a.png.");
    expect(workspace!.byId("progressTrack").classList.contains("show")).toBe(false);
    expect(document.querySelector(".tag.r")?.textContent).toBe("BLURRED");
    expect(workspace!.text("outputResultPath")).toBe("No saved output for the selected file.");
  });

  it("turns five slider moves within 100 ms into one preview 150 ms after the last, reusing the detections", async () => {
    await start([picked("a.png", "image")], (jobId, operation) => (jobId === "local-1" ? imageDone(jobId) : running(jobId, operation)));
    await vi.advanceTimersByTimeAsync(500);
    expect(jobRequests("preview_image")).toHaveLength(1);
    for (const value of [55, 60, 65, 70, 75]) {
      workspace!.slide("intensitySlider", value);
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(129);
    expect(jobRequests("preview_image")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(jobRequests("preview_image")).toHaveLength(2);
    expect(workspace!.text("statusText")).toBe("Updating image blur with cached detections...");
    expect(workspace!.byId("progressTrack").classList.contains("show")).toBe(false);
    answers.set("local-2", imageDone("local-2"));
    await vi.advanceTimersByTimeAsync(250);
    expect(lastLine()).toBe("Auto-processed a.png using cached detections.");
  });

  it("waits while Blur & save runs and previews once the export has ended", async () => {
    await start([picked("a.png", "image")], (jobId, operation) => (operation === "redact_batch" ? running(jobId, operation) : imageDone(jobId)));
    await vi.advanceTimersByTimeAsync(500);
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    workspace!.slide("intensitySlider", 90);
    await vi.advanceTimersByTimeAsync(1000);
    expect(jobRequests("preview_image")).toHaveLength(1);
    answers.set("local-2", { ok: true, jobId: "local-2", status: "complete", payload: { result: { results: [{ ok: true, status: "complete", media_id: "m1", output_path: "/out/a.png" }] } } });
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Processing complete for 1 file.");
    await vi.advanceTimersByTimeAsync(149);
    expect(jobRequests("preview_image")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(jobRequests("preview_image")).toHaveLength(2);
  });

  it("waits while the model warm-up holds the worker and previews once it is ready, never refused", async () => {
    // The scripted worker: the warm-up holds it until the test answers, and a job sent meanwhile
    // is turned away as the shell does.
    let warmupDone: (reply: unknown) => void = () => {};
    let warming = true;
    const warmup = new Promise((resolve) => (warmupDone = resolve));
    jobs = await startWithJobs([picked("a.png", "image")], (jobId) => imageDone(jobId), { prepare_processing_model: () => warmup },
      () => (warming ? "A local processing job is already running." : null));
    workspace = jobs.workspace;
    expect(workspace.text("statusText")).toBe("1 file queued.");
    await vi.advanceTimersByTimeAsync(2000);
    expect(jobRequests("preview_image")).toHaveLength(0);

    warming = false;
    warmupDone({ ok: true, status: "ready", message: "Standard model is ready." });
    await vi.advanceTimersByTimeAsync(149);
    expect(jobRequests("preview_image")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(jobRequests("preview_image")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace.text("statusText")).toBe("Image blur preview updated automatically.");
    const lines = [...document.querySelectorAll("#logPanel .log-line")].map((line) => line.textContent);
    expect(lines.filter((line) => line?.includes("already running"))).toEqual([]);
    expect(lastLine()).toBe("Auto-processed a.png.");
  });

  it("drops a reply for an image removed meanwhile and logs one made under old settings", async () => {
    await start([picked("a.png", "image"), picked("b.png", "image")], (jobId, operation) => running(jobId, operation));
    await vi.advanceTimersByTimeAsync(120);
    expect(jobRequests("preview_image")).toHaveLength(1);
    workspace!.click('.media-item[data-media-id="m1"] .media-remove');
    answers.set("local-1", imageDone("local-1"));
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Detecting and blurring image...");
    expect(lastLine()).not.toMatch(/Auto-processed/);

    workspace!.click('.media-item[data-media-id="m2"] .media-open');
    await vi.advanceTimersByTimeAsync(120);
    expect(jobRequests("preview_image")).toHaveLength(2);
    workspace!.slide("intensitySlider", 20);
    answers.set("local-2", imageDone("local-2"));
    await vi.advanceTimersByTimeAsync(250);
    expect(lastLine()).toBe("Ignored stale automatic image result for b.png.");
    await vi.advanceTimersByTimeAsync(150);
    expect(jobRequests("preview_image")).toHaveLength(3);
  });

  it("shows a refusal as the status, never leaving the preview busy", async () => {
    await start([picked("a.png", "image")], (jobId) => ({ ok: false, jobId, status: "failed", payload: { result: { ok: false, message: "Preview detector failed." } } }));
    await vi.advanceTimersByTimeAsync(120 + 250);
    expect(workspace!.text("statusText")).toBe("Preview detector failed.");
    expect(document.querySelector("#logPanel .log-line:last-child")?.classList.contains("warn")).toBe(true);
    workspace!.slide("intensitySlider", 30);
    await vi.advanceTimersByTimeAsync(150);
    expect(jobRequests("preview_image")).toHaveLength(2);
  });
});

describe("the single-frame preview", () => {
  const frameDone = (jobId: string) => ({
    ok: true, jobId, status: "complete",
    payload: { result: { ok: true, status: "complete", timestamp_ms: 1500, duration_ms: 3000, source_data_url: "data:image/jpeg;base64,U1JD", preview_data_url: "data:image/jpeg;base64,T1VU" } },
  });

  it("renders one frame at the playhead and shows it beside the source", async () => {
    await start([picked("b.mp4", "video")], (jobId, operation) => running(jobId, operation));
    const button = workspace!.byId<HTMLButtonElement>("previewVideoFrameBtn");
    expect(button.disabled).toBe(false);
    button.click();
    expect(button.textContent).toBe("Previewing...");
    expect(workspace!.text("statusText")).toBe("Processing the frame at 00:00...");
    expect(workspace!.byId<HTMLButtonElement>("processQueueBtn").disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    const [request] = jobRequests("preview_video_frame");
    expect(request.payload).toMatchObject({ input_path: "/media/b.mp4", media_kind: "video", timestamp_ms: 0, require_completed_detection_cache: false, manual_regions: [] });
    answers.set("local-1", frameDone("local-1"));
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Single-frame preview ready at 00:02. It is an approximation; Blur & save uses temporal tracking.");
    expect(document.querySelector(".tab.active")?.getAttribute("data-tab")).toBe("compare");
    expect(document.querySelector<HTMLImageElement>("#compare .before img.frame-preview-source")?.alt).toBe("Original frame from b.mp4");
    expect(document.querySelector<HTMLImageElement>("#compare .after img.frame-preview-result")?.src).toBe("data:image/jpeg;base64,T1VU");
    expect(document.querySelector(".tag.r")?.textContent).toBe("PROCESSED FRAME");
    expect(button.textContent).toBe("Single-frame preview");
  });

  it("discards the reply when another item is selected meanwhile", async () => {
    await start([picked("b.mp4", "video"), picked("c.mp4", "video")], (jobId, operation) => running(jobId, operation));
    workspace!.click("#previewVideoFrameBtn");
    await vi.advanceTimersByTimeAsync(0);
    workspace!.click('.media-item[data-media-id="m2"] .media-open');
    answers.set("local-1", frameDone("local-1"));
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Outdated frame preview discarded.");
    expect(document.querySelector("#compare img.frame-preview-result")).toBeNull();
    expect(workspace!.byId<HTMLButtonElement>("previewVideoFrameBtn").disabled).toBe(false);
  });

  it("is refused for a video without a local path", async () => {
    await start([picked("b.mp4", "video", null)], (jobId) => frameDone(jobId));
    const button = workspace!.byId<HTMLButtonElement>("previewVideoFrameBtn");
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Frame preview requires a video selected from disk in the desktop app");
    button.disabled = false;
    button.click();
    expect(workspace!.text("statusText")).toBe("Frame preview requires a video selected from disk in the desktop app.");
    expect(jobRequests("preview_video_frame")).toHaveLength(0);
  });
});
