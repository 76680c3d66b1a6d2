// Video transport and the analysis timeline: play, pause, skip and seek the monitor's videos (the
// before and after videos kept in step), the playhead, the ruler and zoom, and the three lanes of
// intervals from an export's analysis. An analysis is held while its video exports and is shown
// only under the settings it was made with.
import { writeText } from "../helpers/dom_text";
import { deepCopy, finiteNumber, firstPresent, isObject, JsonObject } from "../helpers/values";
import { settingsSnapshot, SettingsSnapshot } from "./job_requests";
import { countText, timeText } from "./job_texts";
import { durationText } from "./media_texts";
import { clamp } from "./region_geometry";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";

export const SKIP_SECONDS = 5;
// Further apart than this, the other video is moved to the main one.
export const IN_STEP_SECONDS = 0.16;
// Play within this of the end starts again from 0.
const AT_END_SECONDS = 0.05;
const MIN_EVENT_WIDTH_PCT = 0.35;
export const MIN_TIMELINE_ZOOM = 50;
export const MAX_TIMELINE_ZOOM = 200;

type Lane = "detections" | "staff" | "review";
const LANES: Lane[] = ["detections", "staff", "review"];
const LANE_ELEMENTS: Record<Lane, string> = { detections: "detectionsLane", staff: "staffLane", review: "reviewLane" };
const LANE_NAMES: Record<Lane, string> = { detections: "Detections", staff: "Staff tracking", review: "Review needed" };
const EMPTY_LANE: Record<Lane, string> = { detections: "No detections", staff: "No staff matches", review: "No review flags" };

const round4 = (value: number) => Math.round(value * 10000) / 10000;
const capitalised = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);
const seconds = (ms: number) => timeText(ms / 1000);

// Where an interval stands on a timeline of `durationMs`, in percent of its width. Short ones keep
// a visible minimum, even at the right end.
export function intervalBox(startMs: unknown, endMs: unknown, durationMs: number): { start: number; end: number; left: number; width: number } {
  const start = clamp(finiteNumber(startMs) ?? 0, 0, durationMs);
  const end = clamp(finiteNumber(endMs) ?? start, start, durationMs);
  const left = (start / durationMs) * 100;
  const width = Math.max(MIN_EVENT_WIDTH_PCT, Math.min(100 - left, ((end - start) / durationMs) * 100));
  return { start, end, left: round4(left), width: round4(width) };
}

export function confidenceText(min: unknown, max: unknown): string {
  const percent = (value: unknown) => {
    const number = finiteNumber(value);
    return number === null ? null : clamp(Math.round(number * 100), 0, 100);
  };
  let low = percent(min);
  let high = percent(max);
  if (low === null && high === null) return "";
  low ??= high;
  high ??= low;
  return low === high ? `${low}% confidence` : `${low}-${high}% confidence`;
}

// Heads and anything unknown are drawn as faces.
export function intervalClass(interval: JsonObject): string {
  const named = firstPresent(interval.class_name, interval.className, interval.kind);
  const word = typeof named === "string" ? named.toLowerCase() : "";
  return word === "body" || word === "plate" ? word : "face";
}

export function rulerSteps(zoomPct: number): number {
  return Math.max(6, Math.round((12 * zoomPct) / 100));
}

export function clampTimelineZoom(value: unknown): number {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : Number.NaN;
  return Number.isFinite(number) ? clamp(number, MIN_TIMELINE_ZOOM, MAX_TIMELINE_ZOOM) : 100;
}

// The stored copy of an analysis: its duration a positive number or null, and all three lists.
export function analysisCopy(analysis: JsonObject): JsonObject {
  const copy = deepCopy(analysis);
  const duration = finiteNumber(firstPresent(analysis.duration_ms, analysis.durationMs));
  copy.duration_ms = duration !== null && duration > 0 ? duration : null;
  for (const lane of LANES) copy[lane] = Array.isArray(analysis[lane]) ? deepCopy(analysis[lane]) : [];
  return copy;
}

export interface TimelineEvent {
  lane: Lane;
  className: string;
  description: string;
  kind?: string;
  label?: string;
  reason?: string;
  band?: number;
}

// The first of the names the entry has a value for; it runs several times for each of thousands
// of intervals, so it makes no lists of its own.
function interval(entry: JsonObject, ...names: string[]): unknown {
  for (const name of names) {
    const value = entry[name];
    if (value !== undefined && value !== null) return value;
  }
  return undefined;
}

// What one interval of a lane reads as; null for an entry that is not an interval.
export function describeInterval(lane: Lane, entry: unknown, index: number, startMs: number, endMs: number): TimelineEvent | null {
  if (!isObject(entry)) return null;
  const span = `from ${seconds(startMs)} to ${seconds(endMs)}`;
  const confidence = confidenceText(interval(entry, "min_confidence", "minConfidence"), interval(entry, "max_confidence", "maxConfidence"));
  const kind = intervalClass(entry);
  if (lane === "detections") {
    const peak = Math.max(1, Math.round(finiteNumber(interval(entry, "peak_count", "peakCount", "max_count", "maxCount")) ?? 1));
    const description = `${capitalised(kind)} detected ${span}, up to ${peak} at once${confidence ? `, ${confidence}` : ""}`;
    return { lane, className: `mark ${kind}`, description, kind };
  }
  if (lane === "staff") {
    const named = interval(entry, "staff_label", "staffLabel", "label");
    const label = typeof named === "string" && named !== "" ? named : "Recognized staff";
    const detection = confidence ? `, ${confidence.replace(/confidence$/, "detection confidence")}` : "";
    return { lane, className: "seg staff", description: `Staff ${label} tracked ${span}${detection}`, label, band: index % 3 };
  }
  const reason = typeof entry.reason === "string" && entry.reason !== "" ? entry.reason : "near_threshold";
  const threshold = finiteNumber(entry.threshold);
  const words = reason === "near_threshold" ? "near the detection threshold" : reason.replace(/_/g, " ");
  const description = [
    `Review ${capitalised(kind)} ${span}`,
    confidence,
    threshold === null ? "" : `minimum threshold ${clamp(Math.round(threshold * 100), 0, 100)}%`,
    words,
  ].filter((part) => part !== "").join(", ");
  return { lane, className: "seg review", description, kind, reason, band: kind === "face" ? 0 : kind === "body" ? 1 : 2 };
}

export function startTransportTimeline(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = (id: string) => doc.getElementById(id);
  let draggingPlayhead = false;

  const monitorVideos = () => [...doc.querySelectorAll<HTMLVideoElement>("#compare video.media-preview-element")];
  function mainVideo(): HTMLVideoElement | null {
    for (const name of ["after", "before"]) {
      const video = doc.querySelector<HTMLVideoElement>(`#compare > .${name} video.media-preview-element`);
      if (video) return video;
    }
    return null;
  }
  const selectedVideo = () => {
    const item = studio.selectedItem();
    return item?.type === "video" ? item : null;
  };
  const positive = (value: unknown) => {
    const number = finiteNumber(value);
    return number !== null && number > 0 ? number : null;
  };

  function videoDuration(item: MediaItem): number {
    return positive(mainVideo()?.duration) ?? positive(item.durationSeconds) ?? 0;
  }

  function timelineDurationMs(item: MediaItem): number {
    const analysis = isObject(item.timelineAnalysis) ? item.timelineAnalysis : {};
    return positive(analysis.duration_ms) ?? (positive(item.durationSeconds) ?? 0) * 1000;
  }

  // --- playhead and playback -----------------------------------------------------------------

  function updatePlayhead(time: number, duration: number): void {
    const d = duration > 0 ? duration : 0;
    const t = d > 0 ? clamp(time, 0, d) : Math.max(0, time);
    const percent = d > 0 ? clamp((t / d) * 100, 0, 100) : 0;
    const set = (id: string, value: string) => {
      const element = byId(id);
      if (element) element.textContent = value;
    };
    set("curTime", timeText(t));
    set("totalTime", timeText(d));
    const seek = byId("transportSeek") as HTMLInputElement | null;
    if (seek) seek.value = String(Math.round(percent * 10));
    const playhead = byId("playhead");
    if (playhead) playhead.style.left = `${percent}%`;
  }

  function redrawPlayhead(item: MediaItem): void {
    updatePlayhead(item.playbackTime ?? 0, videoDuration(item));
  }

  function showPlaying(playing: boolean): void {
    const button = byId("playBtn");
    if (!button) return;
    button.setAttribute("aria-label", playing ? "Pause video" : "Play video");
    writeText(button, playing ? "\u23F8" : "\u25B6");
  }

  function pausePlayback(): void {
    for (const video of monitorVideos()) {
      try {
        video.pause();
      } catch {
        // a video that cannot pause is left as it is
      }
    }
    state.playing = false;
    showPlaying(false);
  }

  function seek(to: number): void {
    const item = selectedVideo();
    if (!item) return;
    const d = videoDuration(item);
    const t = d > 0 ? clamp(to, 0, d) : Math.max(0, to);
    item.playbackTime = t;
    features.clearFramePreview(item, true);
    for (const video of monitorVideos()) {
      try {
        video.currentTime = t;
      } catch {
        // not seekable yet; its metadata handler puts it at the playhead
      }
    }
    updatePlayhead(t, d);
    if (state.identityReviewActive && !state.playing) features.reviewFrameAfterSeek(item);
  }

  function seekToPercent(percent: number): void {
    const item = selectedVideo();
    if (!item) return;
    seek((videoDuration(item) * clamp(percent, 0, 100)) / 100);
  }

  const currentTime = (item: MediaItem) => finiteNumber(mainVideo()?.currentTime) ?? item.playbackTime ?? 0;

  function play(): void {
    const item = selectedVideo();
    if (!item || state.processingActive || state.videoFramePreviewBusy) return;
    if (state.identityReviewActive) features.endReview(true);
    features.clearFramePreview(item, true);
    const main = mainVideo();
    if (!main) return;
    const d = videoDuration(item);
    if (d > 0 && (main.ended || d - main.currentTime <= AT_END_SECONDS)) seek(0);
    const at = currentTime(item);
    for (const video of monitorVideos()) {
      try {
        if (video !== main) video.currentTime = at;
      } catch {
        // keeps its own time until it can seek
      }
    }
    state.playing = true;
    showPlaying(true);
    const refused = () => {
      state.playing = false;
      showPlaying(false);
    };
    for (const video of monitorVideos()) {
      try {
        void Promise.resolve(video.play()).catch(refused);
      } catch {
        refused();
      }
    }
  }

  function keepInStep(main: HTMLVideoElement): void {
    for (const video of monitorVideos()) {
      if (video === main) continue;
      try {
        if (Math.abs(video.currentTime - main.currentTime) > IN_STEP_SECONDS) video.currentTime = main.currentTime;
        if (state.playing && video.paused) void Promise.resolve(video.play()).catch(() => {});
      } catch {
        // a video that refuses is left behind until the next update
      }
    }
  }

  function videoElementAdded(video: HTMLVideoElement, item: MediaItem): void {
    const isMain = () => mainVideo() === video && state.selectedMediaId === item.id;
    video.addEventListener("timeupdate", () => {
      if (!isMain()) return;
      item.playbackTime = video.currentTime;
      keepInStep(video);
      updatePlayhead(video.currentTime, videoDuration(item));
    });
    video.addEventListener("seeked", () => {
      if (!isMain() || !state.identityReviewActive || state.playing) return;
      item.playbackTime = video.currentTime;
      features.reviewFrameAfterSeek(item);
    });
    video.addEventListener("play", () => {
      if (!isMain()) return;
      state.playing = true;
      showPlaying(true);
    });
    video.addEventListener("pause", () => {
      if (!isMain() || video.ended) return;
      state.playing = false;
      showPlaying(false);
    });
    video.addEventListener("ended", () => {
      if (!isMain()) return;
      const d = videoDuration(item);
      item.playbackTime = d;
      pausePlayback();
      // The other layer ends here too, whether it ran out first (WebKit then may read its time as
      // 0) or lagged behind: the two stand in step at the end.
      for (const other of monitorVideos()) {
        if (other === video) continue;
        try {
          other.currentTime = d;
        } catch {
          // not seekable; it keeps its own time
        }
      }
      updatePlayhead(d, d);
    });
  }

  // --- ruler, status and lanes ---------------------------------------------------------------

  function redrawRuler(item: MediaItem | null): void {
    const ruler = byId("ruler");
    if (!ruler) return;
    const steps = rulerSteps(state.timelineZoomPct);
    const durationSeconds = item ? timelineDurationMs(item) / 1000 : 0;
    const ticks: HTMLElement[] = [];
    for (let i = 0; i <= steps; i += 1) {
      const tick = doc.createElement("span");
      tick.className = "tick";
      tick.style.left = `${(i / steps) * 100}%`;
      tick.textContent = durationSeconds > 0 ? timeText((i / steps) * durationSeconds, "00:00") : "00:00";
      ticks.push(tick);
    }
    ruler.replaceChildren(...ticks);
  }

  // Thousands of these are drawn at once, and the lanes listen for them. Each is a copy of a
  // button that already has what it shares with others of its kind (type, class, data, band),
  // then gets its own place and words: single style properties, not a cssText parsed as a whole.
  function drawEvent(event: TimelineEvent, box: ReturnType<typeof intervalBox>, kinds: Map<string, HTMLButtonElement>): HTMLButtonElement {
    const band = event.band === undefined ? "" : `${1 + (Math.max(0, Math.round(event.band)) % 3) * 7}px`;
    const shared = `${event.className}|${event.kind ?? ""}|${event.label ?? ""}|${event.reason ?? ""}|${band}`;
    let model = kinds.get(shared);
    if (!model) {
      model = doc.createElement("button");
      model.type = "button";
      model.className = `timeline-event ${event.className}`;
      if (band) model.style.setProperty("--timeline-event-band-top", band);
      if (event.kind) model.setAttribute("data-kind", event.kind);
      if (event.label) model.setAttribute("data-label", event.label);
      if (event.reason) model.setAttribute("data-reason", event.reason);
      kinds.set(shared, model);
    }
    const button = model.cloneNode(false) as HTMLButtonElement;
    button.style.left = `${box.left}%`;
    button.style.width = `${box.width}%`;
    button.setAttribute("data-start-ms", String(Math.round(box.start)));
    button.setAttribute("data-end-ms", String(Math.round(box.end)));
    button.title = event.description;
    button.setAttribute("aria-label", `${event.description}. Seek to ${seconds(box.start)}.`);
    return button;
  }

  // A click, Enter or Space on an interval seeks to its start and goes no further.
  function eventSeek(domEvent: Event): void {
    const button = (domEvent.target as Element | null)?.closest?.<HTMLElement>(".timeline-event");
    if (!button) return;
    if (domEvent instanceof KeyboardEvent) {
      if (domEvent.key !== "Enter" && domEvent.key !== " ") return;
      domEvent.preventDefault();
    }
    domEvent.stopPropagation();
    seek(Number(button.dataset.startMs) / 1000);
  }

  function redrawStatus(analysis: JsonObject | null, item: MediaItem): void {
    const panel = byId("timelinePanel");
    const status = byId("timelineAnalysisStatus");
    const names = ["sampledFrames", "analysisDurationMs", "analysisTruncated"];
    if (!analysis) {
      if (panel) for (const name of names) delete panel.dataset[name];
      if (status) {
        status.textContent = "Not analyzed";
        status.classList.remove("warning");
        status.title = "";
      }
      return;
    }
    const samples = Math.max(0, Math.round(finiteNumber(firstPresent(analysis.sampled_frames, analysis.sampledFrames)) ?? 0));
    const dropped = isObject(analysis.dropped_intervals)
      ? Object.values(analysis.dropped_intervals).reduce<number>((sum, value) => sum + Math.max(0, Math.round(finiteNumber(value) ?? 0)), 0)
      : 0;
    const truncated = analysis.truncated === true;
    if (panel) {
      panel.dataset.sampledFrames = String(samples);
      panel.dataset.analysisDurationMs = String(Math.round(timelineDurationMs(item)));
      panel.dataset.analysisTruncated = String(truncated);
    }
    if (!status) return;
    status.textContent = truncated ? `Partial - ${countText(samples)} samples` : `${countText(samples)} samples`;
    status.classList.toggle("warning", truncated);
    if (!truncated) status.title = "";
    else if (dropped === 1) status.title = "1 additional timeline interval was omitted after reaching the bounded analysis limit.";
    else if (dropped > 0) status.title = `${countText(dropped)} additional timeline intervals were omitted after reaching the bounded analysis limit.`;
    else status.title = "Additional intervals were omitted after reaching the bounded analysis limit.";
  }

  function redrawLanes(analysis: JsonObject | null, item: MediaItem): void {
    const duration = timelineDurationMs(item);
    const kinds = new Map<string, HTMLButtonElement>();
    for (const lane of LANES) {
      const element = byId(LANE_ELEMENTS[lane]);
      if (!element) continue;
      const entries = analysis && Array.isArray(analysis[lane]) ? (analysis[lane] as unknown[]) : [];
      const drawn: HTMLElement[] = [];
      entries.forEach((entry, index) => {
        if (!isObject(entry) || duration <= 0) return;
        const box = intervalBox(interval(entry, "start_ms", "startMs"), interval(entry, "end_ms", "endMs"), duration);
        const event = describeInterval(lane, entry, index, box.start, box.end);
        if (event) drawn.push(drawEvent(event, box, kinds));
      });
      const count = entries.filter(isObject).length;
      element.setAttribute("aria-label", `${LANE_NAMES[lane]}, ${count} ${count === 1 ? "interval" : "intervals"}`);
      if (!analysis || count === 0) {
        const empty = doc.createElement("span");
        empty.className = "lane-empty";
        empty.textContent = analysis ? EMPTY_LANE[lane] : "Not analyzed";
        drawn.push(empty);
      }
      element.replaceChildren(...drawn);
    }
  }

  function redrawTimeline(item: MediaItem): void {
    const analysis = isObject(item.timelineAnalysis) ? item.timelineAnalysis : null;
    redrawRuler(item);
    redrawStatus(analysis, item);
    redrawLanes(analysis, item);
  }

  function applyTimelineZoom(value: unknown): void {
    state.timelineZoomPct = clampTimelineZoom(value);
    const shown = Math.round(state.timelineZoomPct);
    const range = byId("timelineZoom") as HTMLInputElement | null;
    if (range) range.value = String(shown);
    const label = byId("timelineZoomValue");
    if (label) label.textContent = `${shown}%`;
    const content = byId("timelineContent");
    if (content) content.style.width = `${state.timelineZoomPct}%`;
    redrawRuler(selectedVideo());
  }

  // --- analyses across an export -------------------------------------------------------------

  function timelineSignature(item: MediaItem, snapshot: SettingsSnapshot = settingsSnapshot(win)): string {
    const detection = isObject(snapshot.settings?.detection) ? snapshot.settings.detection : snapshot.enterprisePayload ?? null;
    return JSON.stringify({
      inputPath: item.path ?? null,
      detection,
      staffGalleryPath: state.staffGalleryPath ?? null,
      identityPolicy: item.identityPolicy ?? {},
    });
  }

  function rememberTimeline(item: MediaItem): void {
    if (item.type !== "video") return;
    item.previousTimelineAnalysis = item.timelineAnalysis;
    item.previousTimelineAnalysisSignature = item.timelineAnalysisSignature;
    item.pendingTimelineAnalysisSignature = timelineSignature(item);
    item.timelineAnalysis = null;
  }

  function takeOver(item: MediaItem, analysis: JsonObject, signature: string | null): void {
    const copy = analysisCopy(analysis);
    item.timelineAnalysis = copy;
    item.timelineAnalysisSignature = signature ?? item.pendingTimelineAnalysisSignature ?? timelineSignature(item);
    const duration = positive(copy.duration_ms);
    if (duration !== null && positive(item.durationSeconds) === null) {
      item.durationSeconds = duration / 1000;
      item.duration = durationText(item.durationSeconds);
    }
  }

  function takeOverPreviewTimeline(item: MediaItem, analysis: JsonObject): boolean {
    const pending = item.pendingTimelineAnalysisSignature;
    if (!pending || pending !== timelineSignature(item)) return false;
    takeOver(item, analysis, pending);
    return true;
  }

  // Once per export: a second call finds nothing held and leaves the item alone.
  function settleTimeline(item: MediaItem, analysis: unknown): void {
    if (item.type !== "video" || !("pendingTimelineAnalysisSignature" in item)) return;
    const current = timelineSignature(item);
    if (isObject(analysis) && item.pendingTimelineAnalysisSignature === current) {
      takeOver(item, analysis, current);
    } else if (item.previousTimelineAnalysisSignature === current && isObject(item.previousTimelineAnalysis)) {
      item.timelineAnalysis = item.previousTimelineAnalysis;
      item.timelineAnalysisSignature = current;
    } else {
      item.timelineAnalysis = null;
      item.timelineAnalysisSignature = null;
    }
    delete item.previousTimelineAnalysis;
    delete item.previousTimelineAnalysisSignature;
    delete item.pendingTimelineAnalysisSignature;
  }

  function invalidateTimelines(): void {
    let selectedLost = false;
    for (const item of state.media) {
      if (item.type !== "video" || !isObject(item.timelineAnalysis)) continue;
      if (item.timelineAnalysisSignature === timelineSignature(item)) continue;
      item.timelineAnalysis = null;
      item.timelineAnalysisSignature = null;
      if (item.id === state.selectedMediaId) selectedLost = true;
    }
    const selected = selectedVideo();
    if (selectedLost && selected) redrawTimeline(selected);
  }

  // --- wiring --------------------------------------------------------------------------------

  studio.on(byId("playBtn"), "click", () => (state.playing ? pausePlayback() : play()));
  for (const [id, step] of [["skipBackBtn", -SKIP_SECONDS], ["skipFwdBtn", SKIP_SECONDS]] as const) {
    studio.on(byId(id), "click", () => {
      const item = selectedVideo();
      if (item) seek(currentTime(item) + step);
    });
  }
  studio.on(byId("transportSeek"), "input", (event) => seekToPercent(Number((event.target as HTMLInputElement).value) / 10));
  studio.on(byId("timelineZoom"), "input", (event) => applyTimelineZoom((event.target as HTMLInputElement).value));

  const trackPercent = (clientX: number) => {
    const box = byId("track")?.getBoundingClientRect();
    return box && box.width > 0 ? ((clientX - box.left) / box.width) * 100 : 0;
  };
  studio.on(byId("playhead"), "pointerdown", (event) => {
    event.preventDefault();
    event.stopPropagation();
    draggingPlayhead = true;
  });
  studio.on(doc, "pointermove", (event) => {
    if (draggingPlayhead) seekToPercent(trackPercent((event as PointerEvent).clientX));
  });
  studio.on(doc, "pointerup", () => {
    draggingPlayhead = false;
  });
  for (const lane of Object.values(LANE_ELEMENTS)) {
    studio.on(byId(lane), "click", eventSeek);
    studio.on(byId(lane), "keydown", eventSeek);
  }
  studio.on(byId("track"), "click", (event) => {
    const target = event.target as Element | null;
    if (target?.closest("#playhead, .timeline-event")) return;
    seekToPercent(trackPercent((event as MouseEvent).clientX));
  });

  return {
    pausePlayback,
    videoElementAdded,
    redrawTimeline,
    redrawPlayhead,
    rememberTimeline,
    settleTimeline,
    takeOverPreviewTimeline,
    invalidateTimelines,
  };
}
