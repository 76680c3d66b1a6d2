import { describe, expect, it, vi } from "vitest";
import { confidenceText, describeInterval, intervalBox, rulerSteps } from "../src/studio/transport_timeline";
import { installScriptedShell } from "./support/scripted_shell";
import { fakeClockPerTest, mountUnderFakeTimers, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };
const VIDEO = { path: "/media/b.mp4", name: "b.mp4", kind: "video", size: 2048, mimeType: "video/mp4" };
const running = (extra: Record<string, unknown> = {}) => ({ ok: true, jobId: "local-1", operation: "redact_batch", status: "running", mediaId: "batch", progress: 0, ...extra });
const exported = (analysis: unknown) => ({
  ...running(), status: "complete", progress: 100,
  payload: { result: { ok: true, status: "complete", results: [{ ok: true, status: "complete", media_id: "m1", output_path: "/out/b_blurred.mp4", timeline_analysis: analysis }] } },
});
const ANALYSIS = {
  duration_ms: 20000, sampled_frames: 120, truncated: false,
  detections: [
    { start_ms: 2000, end_ms: 6000, class_name: "head", peak_count: 2, min_confidence: 0.61, max_confidence: 0.93 },
    "not an interval",
    { start_ms: 10000, end_ms: 12000, class_name: "plate" },
  ],
  staff: [{ start_ms: 4000, end_ms: 8000, staff_label: "Ana", min_confidence: 0.8, max_confidence: 0.8 }],
  review: [],
};

// The monitor's videos under a fake clock: a shared duration, their own times, play and pause.
function fakeVideos(duration: number) {
  const times = new WeakMap<HTMLMediaElement, number>();
  const paused = new WeakMap<HTMLMediaElement, boolean>();
  vi.spyOn(HTMLMediaElement.prototype, "duration", "get").mockReturnValue(duration);
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "get").mockImplementation(function (this: HTMLMediaElement) { return times.get(this) ?? 0; });
  vi.spyOn(HTMLMediaElement.prototype, "currentTime", "set").mockImplementation(function (this: HTMLMediaElement, value: number) { times.set(this, value); });
  vi.spyOn(HTMLMediaElement.prototype, "paused", "get").mockImplementation(function (this: HTMLMediaElement) { return paused.get(this) ?? true; });
  vi.spyOn(HTMLMediaElement.prototype, "ended", "get").mockReturnValue(false);
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    paused.set(this, false);
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    paused.set(this, true);
  });
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
  return { times, videos: () => [...document.querySelectorAll<HTMLVideoElement>("#compare video.media-preview-element")] };
}

let workspace: Workspace | null = null;
let job: unknown;

async function start(answers: Record<string, unknown> = {}): Promise<Workspace> {
  installScriptedShell({
    get_runtime_snapshot: LINUX,
    select_media_files: [VIDEO],
    prepare_processing_model: { ok: true, status: "ready", message: "" },
    create_processing_job: () => running(),
    get_processing_job: () => job,
    cancel_processing_job: () => ({ ...running(), status: "cancelling" }),
    ...answers,
  });
  workspace = await mountUnderFakeTimers();
  workspace.click("#binAddBtn");
  await vi.advanceTimersByTimeAsync(300);
  return workspace;
}

async function exportWith(analysis: unknown): Promise<void> {
  job = running();
  workspace!.click("#processQueueBtn");
  await vi.advanceTimersByTimeAsync(0);
  job = exported(analysis);
  await vi.advanceTimersByTimeAsync(250);
}

const events = (lane: string) => [...document.querySelectorAll<HTMLButtonElement>(`#${lane} .timeline-event`)];
const laneText = (lane: string) => document.getElementById(lane)!.textContent;

fakeClockPerTest();

describe("timeline arithmetic", () => {
  it.each([
    ["5 ms in 10 minutes keeps the minimum width", 60000, 60005, 600000, 10, 0.35],
    ["one starting at 99.9 % keeps it too", 599400, 600000, 600000, 99.9, 0.35],
    ["90 % to 100 % is 10 % wide", 540000, 600000, 600000, 90, 10],
    ["an end before the start has no length", 300000, 100000, 600000, 50, 0.35],
    ["a missing start is 0 and a missing end the start", undefined, undefined, 1000, 0, 0.35],
    ["it stays within the timeline", -500, 5000, 1000, 0, 100],
  ])("%s", (_name, start, end, duration, left, width) => {
    expect(intervalBox(start, end, duration)).toMatchObject({ left, width });
  });

  it.each([[200, 24], [50, 6], [100, 12], [60, 7]])("the ruler at zoom %i has %i steps", (zoom, steps) => expect(rulerSteps(zoom)).toBe(steps));

  it.each([
    [0.42, 0.58, "42-58% confidence"], [0.5, 0.5, "50% confidence"], [null, 0.7, "70% confidence"], [1.4, undefined, "100% confidence"], [undefined, null, ""],
  ])("confidence %j to %j reads %j", (min, max, text) => expect(confidenceText(min, max)).toBe(text));

  it("describes a review flag with its range, threshold and reason", () => {
    const entry = { class_name: "face", min_confidence: 0.42, max_confidence: 0.58, threshold: 0.5 };
    expect(describeInterval("review", entry, 0, 1000, 3000)).toEqual({
      lane: "review", className: "seg review", kind: "face", reason: "near_threshold", band: 0,
      description: "Review Face from 00:01 to 00:03, 42-58% confidence, minimum threshold 50%, near the detection threshold",
    });
    expect(describeInterval("review", { class_name: "body", reason: "low_track_quality" }, 0, 0, 1000)?.description).toBe("Review Body from 00:00 to 00:01, low track quality");
  });
});

describe("the timeline of an exported video", () => {
  it("draws the export's lanes, seeks to a clicked interval and shows nothing before an analysis", async () => {
    fakeVideos(20);
    await start();
    expect(workspace!.text("timelineAnalysisStatus")).toBe("Not analyzed");
    expect(laneText("detectionsLane")).toBe("Not analyzed");
    await exportWith(ANALYSIS);

    expect(workspace!.text("timelineAnalysisStatus")).toBe("120 samples");
    expect(workspace!.byId("timelinePanel").dataset).toMatchObject({ sampledFrames: "120", analysisDurationMs: "20000", analysisTruncated: "false" });
    const [face, plate] = events("detectionsLane");
    expect(face.className).toBe("timeline-event mark face");
    expect([face.style.left, face.style.width, face.dataset.startMs, face.dataset.endMs]).toEqual(["10%", "20%", "2000", "6000"]);
    expect(face.getAttribute("aria-label")).toBe("Face detected from 00:02 to 00:06, up to 2 at once, 61-93% confidence. Seek to 00:02.");
    expect(plate.title).toBe("Plate detected from 00:10 to 00:12, up to 1 at once");
    expect(workspace!.byId("detectionsLane").getAttribute("aria-label")).toBe("Detections, 2 intervals");
    const [staff] = events("staffLane");
    expect([staff.title, staff.dataset.label, staff.style.getPropertyValue("--timeline-event-band-top")]).toEqual(["Staff Ana tracked from 00:04 to 00:08, 80% detection confidence", "Ana", "1px"]);
    expect(laneText("reviewLane")).toBe("No review flags");
    expect(workspace!.byId("reviewLane").getAttribute("aria-label")).toBe("Review needed, 0 intervals");
    expect([...document.querySelectorAll("#ruler .tick")].map((tick) => tick.textContent)).toHaveLength(13);

    plate.click();
    expect(workspace!.text("curTime")).toBe("00:10");
    expect(workspace!.byId<HTMLInputElement>("transportSeek").value).toBe("500");
    expect(workspace!.byId("playhead").style.left).toBe("50%");
    staff.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    expect(workspace!.text("curTime")).toBe("00:04");

    workspace!.slide("timelineZoom", 250);
    expect([workspace!.text("timelineZoomValue"), workspace!.byId("timelineContent").style.width, document.querySelectorAll("#ruler .tick").length]).toEqual(["200%", "200%", 25]);
  });

  it("redraws the ruler and the times once the video's duration is known", async () => {
    await start();
    const ticks = () => [...document.querySelectorAll("#ruler .tick")].map((tick) => tick.textContent);
    expect(new Set(ticks())).toEqual(new Set(["00:00"]));
    fakeVideos(6);
    document.querySelector<HTMLVideoElement>("#compare video.media-preview-element")!.dispatchEvent(new Event("loadedmetadata"));
    // Twelve steps over six seconds, each time rounded to whole seconds.
    expect(ticks()).toEqual(["00:00", "00:01", "00:01", "00:02", "00:02", "00:03", "00:03", "00:04", "00:04", "00:05", "00:05", "00:06", "00:06"]);
    expect(workspace!.text("totalTime")).toBe("00:06");
  });

  it("learns a video's duration from a probe that lets its file go once it has answered", async () => {
    const created: HTMLVideoElement[] = [];
    const make = document.createElement.bind(document);
    vi.spyOn(document, "createElement").mockImplementation((tag: string, options?: ElementCreationOptions) => {
      const element = make(tag, options);
      if (element instanceof HTMLVideoElement) created.push(element);
      return element;
    });
    await start();
    const probe = created.find((video) => !video.isConnected && video.hasAttribute("src"))!;
    expect(probe).toBeDefined();
    fakeVideos(6);
    probe.dispatchEvent(new Event("loadedmetadata"));
    expect(probe.hasAttribute("src")).toBe(false);
    expect(workspace!.text("totalTime")).toBe("00:06");
  });

  it("lets the monitor's videos go when it shows others, so none keeps a media connection", async () => {
    const { videos } = fakeVideos(6);
    await start();
    const shown = videos();
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.every((video) => video.hasAttribute("src"))).toBe(true);
    await exportWith(ANALYSIS);
    const gone = shown.filter((video) => !video.isConnected);
    expect(gone.length).toBeGreaterThan(0);
    expect(gone.some((video) => video.hasAttribute("src"))).toBe(false);
    expect(videos().every((video) => video.hasAttribute("src"))).toBe(true);
    // A player let go of may still report its aborted load; the monitor's layers do not hear it.
    for (const video of gone) video.dispatchEvent(new Event("error"));
    expect(document.querySelectorAll("#compare .layer-message")).toHaveLength(0);
    expect(videos().length).toBeGreaterThan(0);
  });

  it("names the omitted intervals of a truncated analysis", async () => {
    await start();
    await exportWith({ ...ANALYSIS, truncated: true, dropped_intervals: { detections: 3, review: 2, staff: -4 } });
    const status = workspace!.byId("timelineAnalysisStatus");
    expect([status.textContent, status.classList.contains("warning"), status.title]).toEqual([
      "Partial - 120 samples", true, "5 additional timeline intervals were omitted after reaching the bounded analysis limit.",
    ]);
  });

  it("drops the analysis when a detection setting changes, for good, and restores it after a cancelled export", async () => {
    await start();
    await exportWith(ANALYSIS);
    job = running();
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(workspace!.text("timelineAnalysisStatus")).toBe("Not analyzed");
    job = { ...running(), ok: false, status: "cancelled", message: "Processing cancelled." };
    await vi.advanceTimersByTimeAsync(250);
    expect(workspace!.text("statusText")).toBe("Processing cancelled.");
    expect(workspace!.text("timelineAnalysisStatus")).toBe("120 samples");
    expect(events("detectionsLane")).toHaveLength(2);

    const accuracy = () => document.querySelector<HTMLElement>('[data-model="ultra"]')!;
    accuracy().click();
    expect(workspace!.text("timelineAnalysisStatus")).toBe("Not analyzed");
    document.querySelector<HTMLElement>('[data-model="standard"]')!.click();
    expect(workspace!.text("timelineAnalysisStatus")).toBe("Not analyzed");
  });
});

describe("the transport", () => {
  it("plays from 0 at the end, skips within the video and keeps the other video in step", async () => {
    const { times, videos } = fakeVideos(20);
    await start();
    const [main] = videos();
    expect(main).toBeDefined();

    workspace!.slide("transportSeek", 1000);
    expect([workspace!.text("curTime"), workspace!.text("totalTime")]).toEqual(["00:20", "00:20"]);
    workspace!.click("#playBtn");
    expect(times.get(main)).toBe(0);
    expect(workspace!.byId("playBtn").getAttribute("aria-label")).toBe("Pause video");
    workspace!.click("#playBtn");
    expect(workspace!.byId("playBtn").getAttribute("aria-label")).toBe("Play video");

    workspace!.slide("transportSeek", 150);
    expect(workspace!.text("curTime")).toBe("00:03");
    workspace!.click("#skipBackBtn");
    expect(workspace!.text("curTime")).toBe("00:00");
    workspace!.slide("transportSeek", 900);
    workspace!.click("#skipFwdBtn");
    expect([workspace!.text("curTime"), workspace!.byId<HTMLInputElement>("transportSeek").value]).toEqual(["00:20", "1000"]);

    // Compared with its saved result, the after video leads and the before video follows it.
    await exportWith(null);
    workspace!.click('.tab[data-tab="compare"]');
    const after = document.querySelector<HTMLVideoElement>("#compare > .after video.media-preview-element")!;
    const before = document.querySelector<HTMLVideoElement>("#compare > .before video.media-preview-element")!;
    times.set(before, 7.1);
    times.set(after, 7.2);
    after.dispatchEvent(new Event("timeupdate"));
    expect([times.get(before), workspace!.text("curTime")]).toEqual([7.1, "00:07"]);
    times.set(after, 7.3);
    after.dispatchEvent(new Event("timeupdate"));
    expect(times.get(before)).toBe(7.3);
    times.set(before, 15);
    before.dispatchEvent(new Event("timeupdate"));
    expect(workspace!.text("curTime")).toBe("00:07");

    // The after video's end is the end of both, wherever the before video stood.
    workspace!.click("#playBtn");
    times.set(before, 0);
    times.set(after, 20);
    after.dispatchEvent(new Event("ended"));
    expect([times.get(before), before.paused, after.paused, workspace!.text("curTime")]).toEqual([20, true, true, "00:20"]);
  });
});
