import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { countText, jobPercent, remainingSeconds, timeText } from "../src/studio/job_texts";
import { installScriptedShell, removeScriptedShell, ScriptedShell } from "./support/scripted_shell";
import { mountUnderFakeTimers, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };
const picked = (name: string, kind: "image" | "video") => ({ path: `/media/${name}`, name, kind, size: 2048, mimeType: kind === "image" ? "image/png" : "video/mp4" });
const running = (extra: Record<string, unknown> = {}) => ({ ok: true, jobId: "local-1", operation: "redact_batch", status: "running", mediaId: "batch", progress: 0, ...extra });
const itemResult = (mediaId: string, extra: Record<string, unknown> = {}) => ({
  ok: true, status: "complete", media_id: mediaId, output_path: `/out/${mediaId}.out`, regions_processed: 3, processing_time_sec: 4.2, processing_fps: 12.5, ...extra,
});
const finished = (results: unknown[], extra: Record<string, unknown> = {}) => ({
  ...running(), ok: true, status: "complete", progress: 100, payload: { request: {}, result: { ok: true, status: "complete", results } }, ...extra,
});

let workspace: Workspace | null = null;
let job: unknown = running();
let shell: ScriptedShell;

async function start(files: ReturnType<typeof picked>[], answers: Record<string, unknown> = {}): Promise<Workspace> {
  shell = installScriptedShell({
    get_runtime_snapshot: LINUX,
    select_media_files: files,
    prepare_processing_model: { ok: true, status: "ready", message: "" },
    create_processing_job: (args: Record<string, unknown>) =>
      (args.request as { operation: string }).operation === "redact_batch" ? running() : { ok: false, jobId: "blocked-1", status: "blocked", message: "No previews here." },
    get_processing_job: () => job,
    cancel_processing_job: (args: Record<string, unknown>) => ({ ...running(), jobId: args.jobId, status: "cancelling" }),
    ...answers,
  });
  workspace = await mountUnderFakeTimers();
  workspace.click("#binAddBtn");
  await vi.advanceTimersByTimeAsync(300);
  return workspace;
}

const batchRequests = () =>
  shell.calls.filter((call) => call.name === "create_processing_job" && (call.args.request as { operation: string }).operation === "redact_batch").map((call) => call.args.request as Record<string, any>);
const consoleLines = () => [...document.querySelectorAll("#logPanel .log-line")].map((line) => ({ text: line.textContent!.replace(/^\[[\d:]+\] /, ""), warn: line.classList.contains("warn") }));
const stateTexts = () => [...document.querySelectorAll(".media-item .media-state")].map((entry) => entry.textContent);
const poll = () => vi.advanceTimersByTimeAsync(250);

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  job = running();
});

afterEach(() => {
  workspace?.unmount();
  workspace = null;
  removeScriptedShell();
  vi.useRealTimers();
});

describe("job texts", () => {
  it.each([
    [0.5, 50], [42, 42], [1, 100], [0, 0], [140, 100], [-3, 0], ["7", 0], [null, 0],
  ])("progress %j is %i percent", (progress, percent) => expect(jobPercent(progress)).toBe(percent));

  it.each([
    [75.4, "01:15"], [3600, "01:00:00"], [-1, "--:--"], [Number.NaN, "--:--"],
  ])("%f seconds read %s", (seconds, expected) => expect(timeText(seconds)).toBe(expected));

  it.each([[1234, "1,234"], [1234567.4, "1,234,567"], [-1, "--"], [null, "--"]])("count %j reads %s", (count, expected) => expect(countText(count)).toBe(expected));

  it.each([
    ["the job's own figure first", { remaining: 80, done: 10, total: 40, fps: 10, elapsed: 30, percent: 25 }, 80],
    ["then the frames left at the current rate", { remaining: null, done: 10, total: 40, fps: 10, elapsed: 30, percent: 25 }, 3],
    ["then elapsed time and percent", { remaining: null, done: 10, total: 40, fps: 0, elapsed: 30, percent: 25 }, 90],
    ["not at 1 %", { remaining: null, done: null, total: null, fps: null, elapsed: 30, percent: 1 }, null],
    ["not at 100 %", { remaining: null, done: null, total: null, fps: null, elapsed: 30, percent: 100 }, null],
    ["nor when more frames are done than there are", { remaining: null, done: 50, total: 40, fps: 10, elapsed: 0, percent: 50 }, null],
  ])("remaining time: %s", (_name, job, expected) => expect(remainingSeconds(job)).toBe(expected));
});

describe("the monitor's tag", () => {
  const tag = () => document.querySelector(".tag.r")?.textContent;

  it("says UPDATE PENDING only while the saved file lags behind, and never on the live feed", async () => {
    await start([picked("b.mp4", "video")], {
      validate_live_source: { ok: true, status: "reachable", message: "" },
      start_live_session: { ok: true, jobId: "live-1", status: "running" },
    });
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    job = finished([itemResult("m1", { preview_detection_signature: "sig", detection_cache: { available: true } })]);
    await poll();
    workspace!.click('.tab[data-tab="preview"]');
    expect(tag()).toBe("BLURRED");
    const intensity = workspace!.byId<HTMLInputElement>("intensitySlider");
    const saved = Number(intensity.value);
    workspace!.slide("intensitySlider", saved === 80 ? 60 : 80);
    expect(tag()).toBe("UPDATE PENDING");
    workspace!.slide("intensitySlider", saved);
    expect(tag()).toBe("BLURRED");

    workspace!.slide("intensitySlider", saved === 80 ? 60 : 80);
    workspace!.click('.mode-opt[data-mode="live"]');
    await vi.advanceTimersByTimeAsync(0);
    workspace!.click("#testBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(workspace!.text("statusText")).toBe("Live preview started.");
    expect(tag()).toBe("BLURRED");
  });

  it("never names the original BLURRED while the file's export runs in Before / After", async () => {
    await start([picked("a.png", "image")]);
    workspace!.click('.media-item[data-media-id="m1"] .media-open');
    workspace!.click('.tab[data-tab="compare"]');
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    const shown = () => document.querySelector<HTMLImageElement>("#compare .after .media-preview-element")?.getAttribute("src");
    expect(shown()).toContain(encodeURIComponent("/media/a.png"));
    expect(tag()).toBe("SOURCE");
    job = finished([itemResult("m1")]);
    await poll();
    expect(tag()).toBe("BLURRED");
  });
});

describe("Blur & save", () => {
  it("sends one batch job, shows its progress and presents the first saved result when one file fails", async () => {
    await start([picked("a.png", "image"), picked("b.mp4", "video"), picked("c.png", "image")]);
    workspace!.click('.media-item[data-media-id="m2"] .media-open');
    window.__VELLUMO_OUTPUT_FOLDER__ = "/exports";
    workspace!.click("#processQueueBtn");
    expect(workspace!.text("processQueueBtn")).toBe("Cancel");
    expect(workspace!.byId("processingCard").classList.contains("show")).toBe(true);
    expect(workspace!.text("processingTitle")).toBe("Processing queue");
    await vi.advanceTimersByTimeAsync(0);

    const request = batchRequests()[0];
    expect(request.mediaId).toBe("batch");
    expect(request.settings.export.outputFolder).toBe("/exports");
    expect(request.payload.enterprise_payload.output_folder).toBe("/exports");
    expect(request.payload.identity_policy).toBeNull();
    expect(request.payload.items.map((item: { media_id: string; media_kind: string }) => [item.media_id, item.media_kind])).toEqual([
      ["m1", "image"], ["m2", "video"], ["m3", "image"],
    ]);
    expect(Object.keys(request.payload.items[0])).toEqual([
      "media_id", "input_path", "file_name", "name", "media_kind", "size_bytes", "source", "manual_regions", "identity_policy", "preview_detection_signature",
    ]);

    job = running({ progress: 0.5, batchIndex: 1, batchTotal: 3, currentMediaId: "m2", currentItemName: "b.mp4", itemOperation: "redact_video", framesWritten: 15, totalFrames: 30, processingFps: 7.5, elapsedSeconds: 4 });
    await poll();
    expect(workspace!.text("processingPercent")).toBe("50%");
    expect(workspace!.text("processingKicker")).toBe("Processing video - 2 of 3");
    expect(workspace!.text("processingFrames")).toBe("15 / 30");
    expect(workspace!.text("processingRemaining")).toBe("00:02");
    expect(workspace!.text("processingFps")).toBe("7.5 fps");
    expect(workspace!.text("statusText")).toBe("Processing b.mp4 50% (15/30 frames)");
    expect(stateTexts()[1]).toBe("Processing...");
    job = running({ progress: 42, currentMediaId: "m3", currentItemName: "c.png", itemOperation: "redact_image" });
    await poll();
    expect(workspace!.text("processingPercent")).toBe("42%");
    expect(workspace!.text("processingKicker")).toBe("Processing media");

    job = finished([itemResult("m1"), { ok: false, status: "failed", media_id: "m2", message: "Encoder stopped." }, itemResult("m3", { regions_processed: 1 })]);
    await poll();
    expect(workspace!.text("statusText")).toBe("Processing complete with 1 failed file.");
    expect(workspace!.text("processQueueBtn")).toBe("Blur & save");
    expect(workspace!.byId("processingCard").classList.contains("show")).toBe(false);
    expect(document.querySelector(".media-item.selected")?.getAttribute("data-media-id")).toBe("m1");
    expect(workspace!.text("resultReviewTitle")).toBe("Image ready - a.png");
    expect(workspace!.text("resultReviewMeta")).toBe("3 regions - 00:04 processing - 12.5 fps");
    expect(workspace!.text("resultReviewDestination")).toBe("Saved to /out/m1.out");
    expect(document.querySelector(".tab.active")?.getAttribute("data-tab")).toBe("compare");
    expect(stateTexts()).toEqual(["Result ready", "Processing failed", "Result ready"]);
    expect(consoleLines()).toContainEqual({ text: "Encoder stopped. File: b.mp4", warn: true });
    expect(consoleLines()).toContainEqual({ text: "Processed a.png as job local-1 -> /out/m1.out.", warn: false });
  });

  it("shows what a saved result's message says about it on the item and as a console warning", async () => {
    const shorter = "The source ended after 20 of 90 frames; the saved video is shorter.";
    await start([picked("b.mp4", "video")]);
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    job = finished([itemResult("m1", { frames_written: 20, total_frames: 90, message: shorter })]);
    await poll();
    expect(workspace!.text("statusText")).toBe("Processing complete for 1 file.");
    expect(stateTexts()).toEqual(["Result ready"]);
    expect([...document.querySelectorAll(".media-item .media-warning")].map((entry) => entry.textContent)).toEqual([shorter]);
    expect(document.querySelector(".media-item")?.getAttribute("title")).toBe(`b.mp4 · Result ready · ${shorter}`);
    expect(consoleLines()).toContainEqual({ text: `${shorter} File: b.mp4`, warn: true });

    // A skipped item's "Output already exists." is no warning, and the next run forgets the last one's.
    job = running();
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    job = finished([itemResult("m1", { status: "skipped", message: "Output already exists." })]);
    await poll();
    expect(document.querySelector(".media-item .media-warning")).toBeNull();
    expect(consoleLines().filter((line) => line.warn)).toEqual([{ text: `${shorter} File: b.mp4`, warn: true }]);
  });

  it.each([
    ["invalid", { ok: false, jobId: "invalid-1", status: "invalid", message: "The request was malformed." }, "Processing backend unavailable: The request was malformed."],
    ["unavailable", { ok: false, jobId: "local-1", status: "unavailable", message: "" }, "Processing backend unavailable: unavailable"],
  ])("a job answered %s ends the run", async (_word, reply, status) => {
    await start([picked("a.png", "image")], { create_processing_job: reply });
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(workspace!.text("statusText")).toBe(status);
    expect(workspace!.text("processQueueBtn")).toBe("Blur & save");
    expect(workspace!.byId("processingCard").classList.contains("show")).toBe(false);
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(batchRequests()).toHaveLength(2);
  });

  // The files the run was on as the polls saw them, what the answer holds, and every file's word.
  const DIED = { ok: false, status: "failed", message: "Local processor worker failed." };
  it.each([
    ["a cancel during the third file", { ok: false, status: "cancelled", message: "Processing cancelled." }, ["m1", "m2", "m3"], ["m1", "m2"],
      ["Result ready", "Result ready", "Cancelled"], "Processing cancelled."],
    ["a worker that died while the second file was written", DIED, ["m1", "m2"], ["m1"],
      ["Result ready", "Processing failed", "Processing failed"], "Processing backend unavailable: Local processor worker failed."],
    ["a worker that died on the picture after the clips", DIED, ["m1", "m2", "m3"], ["m1", "m2"],
      ["Result ready", "Result ready", "Processing failed"], "Processing backend unavailable: Local processor worker failed."],
    ["a worker that died before the picture's start was announced", DIED, ["m1", "m2"], ["m1", "m2"],
      ["Result ready", "Result ready", "Processing failed"], "Processing backend unavailable: Local processor worker failed."],
    ["a worker that died before the first file's result was told", DIED, ["m1", "m2"], [],
      ["Processing failed", "Processing failed", "Processing failed"], "Processing backend unavailable: Local processor worker failed."],
    ["a batch refused before it ran", { ok: false, status: "blocked", message: "Vellumo is closing; the local processor cannot start." }, [], null,
      ["Processing failed", "Processing failed", "Processing failed"], "Processing backend unavailable: Vellumo is closing; the local processor cannot start."],
    ["a complete answer that leaves out a file the run was on", { ok: true, status: "complete", message: "Batch complete." }, ["m1", "m2", "m3"], ["m1", "m3"],
      ["Result ready", "Processing failed", "Result ready"], "Processing complete with 1 failed file."],
  ])("after %s every file says what is on disk", async (_what, ending, seen, finished, states, closing) => {
    const names = ["a.mp4", "b.mp4", "c.png"];
    await start([picked(names[0], "video"), picked(names[1], "video"), picked(names[2], "image")]);
    // The picture is selected: the run names it only when it gets there.
    workspace!.click('.media-item[data-media-id="m3"] .media-open');
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    for (const [index, id] of seen.entries()) {
      job = running({ batchIndex: index, batchTotal: 3, currentMediaId: id });
      await poll();
      // Only the file the run is on says so; those before it have ended, those after it wait.
      expect(stateTexts().map((word) => word === "Processing...")).toEqual(["m1", "m2", "m3"].map((other) => other === id));
    }
    const results = finished?.map((id) => itemResult(id));
    job = { ...running(), ...ending, payload: { request: {}, result: results ? { ...ending, operation: "redact_batch", results } : null } };
    await poll();
    expect(workspace!.text("statusText")).toBe(closing);
    expect(stateTexts()).toEqual(states);
    expect(workspace!.text("processQueueBtn")).toBe("Blur & save");
    for (const [index, id] of ["m1", "m2", "m3"].entries()) {
      workspace!.click(`.media-item[data-media-id="${id}"] .media-open`);
      const saved = finished?.includes(id) ?? false;
      expect(workspace!.text("outputResultPath")).toBe(saved ? `/out/${id}.out` : "No saved output for the selected file.");
      expect(workspace!.byId<HTMLButtonElement>("openOutputBtn").disabled).toBe(!saved);
      if (states[index] === "Processing failed") {
        const said = ending.status === "complete" ? "Processing failed." : ending.message;
        expect(consoleLines()).toContainEqual({ text: `${said} File: ${names[index]}`, warn: true });
      }
    }
  });

  it("applies a cancel pressed before the job has an id once the id arrives", async () => {
    await start([picked("b.mp4", "video")], {
      cancel_processing_job: (args: Record<string, unknown>) => (job = { ...running(), jobId: args.jobId, status: "cancelling" }),
    });
    workspace!.click("#processQueueBtn");
    workspace!.click("#processingCancelBtn");
    expect(workspace!.text("statusText")).toBe("Cancellation will apply when the active job is registered.");
    await vi.advanceTimersByTimeAsync(0);
    const cancels = shell.calls.filter((call) => call.name === "cancel_processing_job");
    expect(cancels.map((call) => call.args.jobId)).toEqual(["local-1"]);
    await poll();
    expect(workspace!.text("processingCancelBtn")).toBe("Cancelling...");
    job = { ...running(), ok: false, status: "cancelled", message: "Processing cancelled." };
    await poll();
    expect(workspace!.text("statusText")).toBe("Processing cancelled.");
    expect(stateTexts()).toEqual(["Cancelled"]);
    expect(consoleLines().map((line) => line.text)).toEqual(expect.arrayContaining(["Cancel requested before backend returned a job id.", "Cancellation requested for 1 active job.", "Processing cancelled."]));
    expect(workspace!.text("processQueueBtn")).toBe("Blur & save");
  });

  it("marks an exported video whose settings changed and clears the mark by exporting it alone", async () => {
    await start([picked("b.mp4", "video")]);
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    job = finished([itemResult("m1", { preview_detection_signature: "sig", detection_cache: { available: true } })]);
    await poll();
    expect(stateTexts()).toEqual(["Result ready"]);
    expect(workspace!.byId("exportUpdatedVideoBtn").hidden).toBe(true);

    workspace!.slide("intensitySlider", 80);
    expect(stateTexts()).toEqual(["Changes pending - export again"]);
    expect(workspace!.text("outputResultPath")).toBe("Changes pending - saved file is still the previous export: /out/m1.out");
    expect(document.querySelector(".tag.r")?.textContent).toBe("UPDATE PENDING");
    const updated = workspace!.byId<HTMLButtonElement>("exportUpdatedVideoBtn");
    expect(updated.hidden).toBe(false);
    expect(updated.title).toBe("Apply pending changes and replace the saved result for only this selected video");

    job = running();
    updated.click();
    expect(workspace!.text("exportUpdatedVideoBtn")).toBe("Exporting updated video...");
    await vi.advanceTimersByTimeAsync(0);
    expect(batchRequests()[1].payload.items[0].force_reprocess).toBe(true);
    expect(batchRequests()[0].payload.items[0].force_reprocess).toBeUndefined();
    job = finished([itemResult("m1")]);
    await poll();
    expect(workspace!.text("statusText")).toBe("Updated video exported for b.mp4.");
    expect(stateTexts()).toEqual(["Result ready"]);
    expect(updated.hidden).toBe(true);
  });

  it("logs a cancelled save-as without a warning and reveals the saved file", async () => {
    await start([picked("a.png", "image")], {
      save_output_as: { ok: false, status: "cancelled", path: null, message: null },
      reveal_output_file: { ok: true, status: "revealed", path: "/out/m1.out", message: "Showing the saved output." },
    });
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    job = finished([itemResult("m1")]);
    await poll();
    workspace!.click("#saveResultCopyBtn");
    expect(workspace!.byId<HTMLButtonElement>("saveOutputAsBtn").disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls.find((call) => call.name === "save_output_as")?.args).toEqual({ request: { sourcePath: "/out/m1.out", suggestedName: "m1.out" } });
    expect(workspace!.text("statusText")).toBe("Action cancelled.");
    expect(consoleLines().at(-1)).toEqual({ text: "Action cancelled.", warn: false });
    expect(workspace!.byId<HTMLButtonElement>("saveOutputAsBtn").disabled).toBe(false);
    workspace!.click("#showResultBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(consoleLines().at(-1)).toEqual({ text: "Showing the saved output. /out/m1.out", warn: false });
  });

  it("says why nothing runs with an empty queue or during a frame preview", async () => {
    await start([]);
    workspace!.byId<HTMLButtonElement>("processQueueBtn").disabled = false;
    workspace!.click("#processQueueBtn");
    expect(workspace!.text("statusText")).toBe("Add media before processing.");
    expect(consoleLines().at(-1)).toEqual({ text: "Processing command ignored because the queue is empty.", warn: true });
    expect(batchRequests()).toHaveLength(0);
  });
});
