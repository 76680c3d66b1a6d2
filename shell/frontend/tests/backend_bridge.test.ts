import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBackendBridge, newBridgeSubscriptions } from "../src/bridge/backend_bridge";
import { installScriptedShell, reject, removeScriptedShell } from "./support/scripted_shell";

const job = (status: string, extra: Record<string, unknown> = {}) => ({ ok: true, jobId: "local-1", operation: "redact_batch", status, ...extra });

function record(name: string) {
  const seen: unknown[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent).detail);
  window.addEventListener(name, listener);
  return { seen, stop: () => window.removeEventListener(name, listener) };
}

const bridge = () => createBackendBridge({ subscriptions: newBridgeSubscriptions(), now: () => 1700000000000 });

afterEach(() => {
  removeScriptedShell();
  vi.useRealTimers();
});

describe("without the desktop runtime", () => {
  it.each([
    ["getRuntimeSnapshot", [], { runtime: "web", appVersion: "2.1.10-web", backendMode: "web", canUseNativeProcessing: false, selfUpdateMode: "none", processingDevice: null, virtualCameraAvailable: false }],
    ["selectMediaFiles", [], null],
    ["selectFolder", ["Pick"], null],
    ["openOutputFile", ["/o.png"], { ok: false, status: "unavailable", path: "/o.png", message: "Opening saved outputs requires the installed Vellumo desktop app." }],
    ["saveOutputAs", [{ sourcePath: "/o.png", suggestedName: "o.png" }], { ok: false, status: "unavailable", path: "/o.png", message: "Save As requires the installed Vellumo desktop app." }],
    ["createProcessingJob", [{ operation: "redact_batch", mediaId: "batch" }], { ok: false, jobId: "web-1700000000000", operation: "redact_batch", status: "blocked", mediaId: "batch", settings: null, payload: null }],
    ["getProcessingJob", ["j"], { ok: false, jobId: "j", operation: "unknown", status: "blocked", progress: 0, message: "Desktop processing requires the installed Vellumo app." }],
    ["startLiveSession", [{}], { ok: false, jobId: "web-live-1700000000000", operation: "redact_stream", status: "blocked", mediaId: "live" }],
    ["stopLiveSession", ["s1"], { ok: false, jobId: "s1", status: "blocked" }],
    ["prepareLiveVirtualCamera", [], { ok: false, status: "unavailable", message: "Vellumo Camera requires the Vellumo desktop app." }],
    ["setLiveVirtualCamera", [{ sessionId: "s1", enabled: true }], { ok: false, status: "unavailable", message: "Vellumo Camera requires the Vellumo desktop app." }],
    ["checkWebsiteWindowsUpdate", [], { ok: false, status: "unavailable", update: null, message: "Installer updates are only available in the installed Vellumo app." }],
    ["checkWebsiteMacosUpdate", [], { ok: false, status: "unavailable", latestVersion: null, message: "Signed updates are only available in the installed Vellumo app." }],
    ["installWebsiteMacosUpdate", [], { ok: false, status: "unavailable", message: "Signed update installation requires the installed Vellumo app." }],
    ["openMacosDownloadPage", [], { ok: false, status: "unavailable", message: "The signed download page can be opened only from the installed Vellumo app." }],
    ["submitFeedback", [{ message: "  " }], { ok: false, status: "invalid", message: "Enter a feedback message before sending." }],
    ["submitFeedback", [{ message: "Nice" }], { ok: false, status: "unavailable", message: "Feedback submission requires a configured desktop or Enterprise API endpoint." }],
  ])("%s answers at once with its fixed refusal", async (method, args, expected) => {
    const answer = await (bridge() as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[method](...args);
    if (expected === null) expect(answer).toBeNull();
    else expect(answer).toMatchObject(expected);
  });

  it("opens the three web pages in a new tab without a way back, or says the tab was blocked", async () => {
    const tab = { opener: window } as unknown as Window;
    const open = vi.spyOn(window, "open").mockReturnValueOnce(tab).mockReturnValueOnce(null);
    await expect(bridge().openDocumentation()).resolves.toEqual({ ok: true, status: "opened", message: "Opened Vellumo documentation in a new tab." });
    expect(open.mock.calls[0][0]).toMatch(/\/docs$/);
    expect(tab.opener).toBeNull();
    await expect(bridge().openPrivacyPolicy()).resolves.toMatchObject({ ok: false, status: "blocked", message: "Your browser blocked the Vellumo privacy policy tab. Allow popups and try again." });
  });
});

describe("with a scripted shell", () => {
  beforeEach(() => vi.useFakeTimers());

  it("polls a running job every 250 ms and announces each snapshot until a final status", async () => {
    const replies = [job("running"), job("running", { progress: 40 }), job("complete", { payload: { result: { output_path: "/out/a.png" } } })];
    const shell = installScriptedShell({ create_processing_job: job("running"), get_processing_job: () => replies.shift() });
    const updates = record("vellumo:processing-job-updated");
    const done = bridge().createProcessingJob({ operation: "redact_batch", mediaId: "batch", settings: {}, payload: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls.map((call) => call.name)).toEqual(["create_processing_job", "get_processing_job"]);
    await vi.advanceTimersByTimeAsync(249);
    expect(shell.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(250);
    const final = (await done) as { payload: { result: Record<string, unknown> } };
    expect(shell.calls.map((call) => call.name)).toEqual(["create_processing_job", ...Array(3).fill("get_processing_job")]);
    expect(shell.calls[1].args).toEqual({ jobId: "local-1" });
    expect(updates.seen).toHaveLength(4);
    expect(final.payload.result).toMatchObject({ output_url: "asset://localhost/%2Fout%2Fa.png", outputPreviewUrl: "asset://localhost/%2Fout%2Fa.png" });
    expect(shell.listened).toEqual(["vellumo-video-preview"]);
    updates.stop();
  });

  it.each(["invalid", "unavailable", " Blocked ", "skipped"])("stops polling at the shell's final status %j", async (status) => {
    let polls = 0;
    installScriptedShell({ create_processing_job: job("running"), get_processing_job: () => (++polls < 3 ? job("running") : job(status)) });
    const done = bridge().createProcessingJob({ operation: "redact_batch" });
    await vi.advanceTimersByTimeAsync(2000);
    await expect(done).resolves.toMatchObject({ status });
    expect(polls).toBe(3);
  });

  it("runs the page's warm-up, jobs and live start on the worker one after another, and drops one no longer wanted unsent", async () => {
    let warmed: (reply: unknown) => void = () => {};
    let created = 0;
    const polled = new Map<string, number>();
    const shell = installScriptedShell({
      prepare_processing_model: () => new Promise((resolve) => (warmed = resolve)),
      create_processing_job: () => job("running", { jobId: `local-${++created}` }),
      // Each job answers "complete" on its second poll.
      get_processing_job: (args: Record<string, unknown>) => {
        const id = args.jobId as string;
        polled.set(id, (polled.get(id) ?? 0) + 1);
        return job(polled.get(id)! < 2 ? "running" : "complete", { jobId: id });
      },
      start_live_session: { ok: true, jobId: "local-live", operation: "redact_stream", status: "running" },
    });
    const page = bridge();
    let stillWanted = true;
    const warmup = page.prepareProcessingModel({});
    const review = page.createProcessingJob({ operation: "preview_video_frame" });
    const superseded = page.createProcessingJob({ operation: "preview_video_frame" }, () => stillWanted);
    const preview = page.createProcessingJob({ operation: "preview_image" });
    const live = page.startLiveSession({});
    await vi.advanceTimersByTimeAsync(3000);
    expect(shell.calls.map((call) => call.name)).toEqual(["prepare_processing_model"]);

    stillWanted = false;
    warmed({ ok: true, status: "ready", message: "" });
    await vi.advanceTimersByTimeAsync(2000);
    const steps = shell.calls.map((call) => (call.name === "create_processing_job" ? (call.args.request as { operation: string }).operation : call.name));
    expect(steps).toEqual(["prepare_processing_model", "preview_video_frame", "get_processing_job", "get_processing_job",
      "preview_image", "get_processing_job", "get_processing_job", "start_live_session"]);
    await expect(warmup).resolves.toMatchObject({ status: "ready" });
    await expect(review).resolves.toMatchObject({ jobId: "local-1", status: "complete" });
    await expect(superseded).resolves.toBeNull();
    await expect(preview).resolves.toMatchObject({ jobId: "local-2", status: "complete" });
    await expect(live).resolves.toMatchObject({ jobId: "local-live" });
  });

  it.each([
    ["for the moment the claim outlives the last job", 3, "running"],
    ["for 2 s, then answers the refusal", 1000, "blocked"],
  ])("tries a start that met the worker's claim again %s", async (_what, refusals, status) => {
    let left = refusals;
    const shell = installScriptedShell({
      create_processing_job: () =>
        left-- > 0 ? job("blocked", { ok: false, jobId: "local-1", message: "A local processing job is already running." }) : job("running"),
      get_processing_job: job("running"),
    });
    const updates = record("vellumo:processing-job-updated");
    void bridge().createProcessingJob({ operation: "preview_image" });
    await vi.advanceTimersByTimeAsync(2100);
    const starts = shell.calls.filter((call) => call.name === "create_processing_job");
    expect(starts).toHaveLength(Math.min(refusals, 40) + 1);
    // Only the start's last answer is told to the page.
    expect(updates.seen[0]).toMatchObject({ status });
    updates.stop();
  });

  it("returns a refused job at once, with no poll", async () => {
    const shell = installScriptedShell({ create_processing_job: job("blocked", { ok: false }) });
    await expect(bridge().createProcessingJob({ operation: "redact_batch" })).resolves.toMatchObject({ status: "blocked" });
    expect(shell.calls).toHaveLength(1);
  });

  it("adds output URLs to the batch entries that name an output, on a copy", async () => {
    const result = { results: [{ output_path: "/o/1.png" }, { ok: false, message: "failed" }, { output_path: "/o/3.mp4" }] };
    const reply = job("complete", { payload: { result } });
    installScriptedShell({ get_processing_job: reply });
    const got = (await bridge().getProcessingJob("local-1")) as { payload: { result: { results: Record<string, unknown>[] } } };
    expect(got.payload.result.results.map((entry) => entry.output_url)).toEqual(["asset://localhost/%2Fo%2F1.png", undefined, "asset://localhost/%2Fo%2F3.mp4"]);
    expect(result.results[0]).not.toHaveProperty("output_url");
  });

  it("re-dispatches video previews that normalise and drops the others", async () => {
    const shell = installScriptedShell({ create_processing_job: job("complete") });
    const frames = record("vellumo:video-preview");
    await bridge().createProcessingJob({ operation: "redact_batch" });
    shell.emit("vellumo-video-preview", { job_id: "local-1", operation: "redact_batch", preview_data_url: "data:image/jpeg;base64,AA", fps: 12.5, batch_index: 0, timeline_analysis: [] });
    shell.emit("vellumo-video-preview", { jobId: "local-1", operation: "redact_batch" });
    shell.emit("vellumo-video-preview", { jobId: "local-1", operation: "redact_batch", previewDataUrl: "data:x", processingFps: Infinity, totalFrames: 90 });
    expect(frames.seen).toEqual([
      expect.objectContaining({ jobId: "local-1", processingFps: 12.5, batchIndex: 0, timelineAnalysis: null, itemOperation: null, framesWritten: null }),
      expect.objectContaining({ previewDataUrl: "data:x", processingFps: null, totalFrames: 90 }),
    ]);
    frames.stop();
  });

  it("fails the job call when the preview subscription fails, and tries again on the next one", async () => {
    const shell = installScriptedShell({ create_processing_job: job("complete") }, { listenFails: ["vellumo-video-preview"] });
    const subscriptions = newBridgeSubscriptions();
    const first = createBackendBridge({ subscriptions });
    await expect(first.createProcessingJob({ operation: "redact_batch" })).rejects.toThrow("cannot listen");
    expect(shell.calls).toHaveLength(0);
    await expect(createBackendBridge({ subscriptions }).createProcessingJob({ operation: "redact_batch" })).rejects.toThrow();
    expect(shell.listened).toEqual(["vellumo-video-preview", "vellumo-video-preview"]);
  });

  it("passes a rejected command on as a failed call", async () => {
    installScriptedShell({ get_runtime_snapshot: reject("Command get_runtime_snapshot not found") });
    await expect(bridge().getRuntimeSnapshot()).rejects.toBe("Command get_runtime_snapshot not found");
  });

  it("subscribes the live events once, before the first live start", async () => {
    const shell = installScriptedShell({ start_live_session: { ok: true, jobId: "local-9", status: "running" } });
    const subscriptions = newBridgeSubscriptions();
    await createBackendBridge({ subscriptions }).startLiveSession({ sourceType: "webcam" });
    await createBackendBridge({ subscriptions }).startLiveSession({ sourceType: "webcam" });
    expect(shell.listened).toEqual(["vellumo-live-frame", "vellumo-live-status", "vellumo-live-recording", "vellumo-live-virtual-camera"]);
    const frames = record("vellumo:live-frame");
    shell.emit("vellumo-live-frame", { job_id: "local-9", frames_processed: 3 });
    expect(frames.seen).toEqual([{ job_id: "local-9", frames_processed: 3 }]);
    frames.stop();
  });
});

describe("detection reports", () => {
  const report = {
    sourcePath: "/pics/crowd.PNG",
    sourceName: " crowd.PNG ",
    sourceSize: 10485760,
    sourceMimeType: "image/png",
    issueType: "false_negative",
    targetType: "face",
    note: "  the small face  ",
    consent: true,
    consentVersion: "detection-feedback-original-v1",
  };

  it.each([
    ["an unknown issue", { issueType: "wrong" }, "Choose an issue and target, then confirm consent before uploading."],
    ["a note of 2001 characters", { note: "x".repeat(2001) }, "Choose an issue and target, then confirm consent before uploading."],
    ["consent not exactly true", { consent: "yes" }, "Choose an issue and target, then confirm consent before uploading."],
    ["a type that differs from the name's", { sourceMimeType: "image/jpeg" }, "Detection reports accept JPEG, PNG, or WebP images only."],
    ["a GIF", { sourceName: "a.gif", sourceMimeType: "image/gif" }, "Detection reports accept JPEG, PNG, or WebP images only."],
    ["one byte over 10 MiB", { sourceSize: 10485761 }, "The original image must be 10 MiB or smaller."],
    ["an empty file", { sourceSize: 0 }, "The original image must be 10 MiB or smaller."],
    ["a blank path", { sourcePath: " " }, "Choose the original image through Vellumo before sending a report."],
  ])("refuses %s before any call", async (_name, change, message) => {
    const shell = installScriptedShell({ submit_detection_feedback: { ok: true, status: "sent" } });
    await expect(bridge().submitDetectionFeedback({ ...report, ...change })).resolves.toEqual({ ok: false, status: "invalid", message });
    expect(shell.calls).toHaveLength(0);
  });

  it("sends an image of exactly 10 MiB with the path first and the note trimmed", async () => {
    const shell = installScriptedShell({ submit_detection_feedback: { ok: true, status: "sent", reportId: "r1" } });
    await expect(bridge().submitDetectionFeedback(report)).resolves.toMatchObject({ ok: true, reportId: "r1" });
    expect(shell.calls[0].args).toEqual({
      request: { sourcePath: "/pics/crowd.PNG", issueType: "false_negative", targetType: "face", note: "the small face", consent: true, consentVersion: "detection-feedback-original-v1" },
    });
    expect(Object.keys((shell.calls[0].args.request as object))[0]).toBe("sourcePath");
  });
});
