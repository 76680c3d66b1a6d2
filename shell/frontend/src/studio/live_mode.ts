// Live mode: a webcam or RTSP source tested and started as one live session, its processed frames
// in the monitor, the people it tracks (everyone blurred until the user unblurs them), settings
// pushed into the running session, recording and the virtual camera. Replies and events that
// belong to an older request, settings push or tracking epoch are dropped.
import { writeAttribute, writeText } from "../helpers/dom_text";
import { asObject, deepCopy, errorText, finiteNumber, isObject, JsonObject, nonEmptyText, statusWord } from "../helpers/values";
import { desktopRuntimePresent } from "../bridge/native_shell";
import { windowChromePlatform } from "../helpers/workspace_helpers";
import type { SettingsChangedDetail } from "../settings/settings_controller";
import { PlacedBox, placedBox, plainRect } from "./region_geometry";
import type { StudioController } from "./studio_controller";
import type { PictureRect, StudioFeatures } from "./studio_context";

export const LIVE_PREVIEW_FPS = 4;
export const LIVE_SETTINGS_DEBOUNCE_MS = 400;
export const LIVE_PERSON_GRACE_MS = 2000;
const RECORD_TICK_MS = 1000;
const TERMINAL = ["complete", "failed", "cancelled", "blocked", "unavailable", "invalid"];
const TEST_HINT = "Enter URL above and press Test to verify.";

type Rule = "blur" | "unblur";

export interface LivePerson {
  policyKey: string;
  trackId: unknown;
  className: string;
  confidence: number;
  blurred: boolean;
  policy: Rule;
  ordinal: number;
  lastSeenAt: number;
  observedInFrame: boolean;
  normalizedBox: { x: number; y: number; width: number; height: number } | null;
}

interface MarkedPeople {
  mode: string;
  sessionState: string;
  people: Pick<LivePerson, "policyKey" | "ordinal" | "blurred" | "normalizedBox">[];
}

interface RosteredPeople {
  pendingKey: string | null;
  pendingPolicy: Rule | null;
  people: Pick<LivePerson, "policyKey" | "ordinal" | "blurred">[];
}

function sameRostered(a: RosteredPeople | null, b: RosteredPeople): boolean {
  if (!a || a.pendingKey !== b.pendingKey || a.pendingPolicy !== b.pendingPolicy || a.people.length !== b.people.length) return false;
  return a.people.every((person, index) => {
    const other = b.people[index];
    return person.policyKey === other.policyKey && person.ordinal === other.ordinal && person.blurred === other.blurred;
  });
}

const sameBox = (a: LivePerson["normalizedBox"], b: LivePerson["normalizedBox"]) =>
  a === b || (a !== null && b !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

// One marker over the live picture and what it was last given, so that a frame writes only
// what moved.
interface Marker {
  element: HTMLElement;
  label: HTMLElement;
  ordinal: number;
  blurred: boolean | null;
  placed: PlacedBox;
}

interface PendingChange {
  policyKey: string;
  desiredPolicy: Rule;
  previousPolicy: Rule | null;
  hadPrevious: boolean;
  epoch: number;
  settingsApplied: boolean;
}

export function livePolicy(value: unknown): Rule {
  const word = statusWord(value);
  return ["unblur", "visible", "keep", "keep_visible"].includes(word) ? "unblur" : "blur";
}

export function liveBox(value: unknown): LivePerson["normalizedBox"] {
  // Read for every person of every live frame, so without lists.
  const box = asObject(value);
  const x0 = finiteNumber(box.x);
  const y0 = finiteNumber(box.y);
  const w0 = finiteNumber(box.width);
  const h0 = finiteNumber(box.height);
  if (x0 === null || y0 === null || w0 === null || h0 === null) return null;
  const x = Math.min(1, Math.max(0, x0));
  const y = Math.min(1, Math.max(0, y0));
  const width = Math.min(1 - x, Math.max(0, w0));
  const height = Math.min(1 - y, Math.max(0, h0));
  return width > 0 && height > 0 ? { x, y, width, height } : null;
}

const integer = (value: unknown) => (typeof value === "number" && Number.isInteger(value) ? value : null);
const field = (value: JsonObject, snake: string, camel: string) => (value[snake] !== undefined ? value[snake] : value[camel]);
const jobOf = (value: JsonObject) => {
  const id = field(value, "job_id", "jobId");
  return id === undefined || id === null ? null : String(id);
};
const replyText = (reply: unknown, fallback: string) => {
  const value = asObject(reply);
  return nonEmptyText(value.message) ?? nonEmptyText(value.status) ?? fallback;
};

// What the camera hint says: the last failure until the next camera action, else the camera's
// state. On Linux Vellumo Camera is a PipeWire camera, so the hint names what reads one;
// applications that read only V4L2 devices never see it.
export function cameraHintText(
  camera: { virtualCameraEnabled: boolean; virtualCameraActive: boolean; cameraFailure: string | null; sessionState: string },
  linux: boolean,
): string {
  if (camera.cameraFailure !== null) return camera.cameraFailure;
  if (camera.virtualCameraActive) {
    return linux
      ? "Broadcasting processed video as a PipeWire camera: choose Vellumo Camera in Chromium with PipeWire Camera support on, or another app that reads PipeWire cameras."
      : "Broadcasting processed video to OBS, Teams, Zoom, and other camera apps.";
  }
  if (camera.virtualCameraEnabled) {
    return camera.sessionState === "idle" ? "Ready. Vellumo Camera will start with the next live preview." : "Starting Vellumo Camera with processed live frames.";
  }
  return linux
    ? "Enable, then choose Vellumo Camera in an app that reads PipeWire cameras, such as Chromium with PipeWire Camera support on (chrome://flags)."
    : "Enable, then choose Vellumo Camera in OBS, Teams, Zoom, or another camera app.";
}

// The activation's status words: a start refused with one of them, or with the camera's own
// words, was refused for the camera.
const CAMERA_ACTIVATION_WORDS = new Set(["activating", "awaiting_approval", "reboot_required", "wrong_location"]);
const cameraRefusal = (reply: JsonObject) =>
  CAMERA_ACTIVATION_WORDS.has(statusWord(reply.status)) || /Vellumo Camera/.test(nonEmptyText(reply.message) ?? "");

export function startLiveMode(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = (id: string) => doc.getElementById(id);
  const live = {
    step: null as "testing" | "starting" | null,
    requestSeq: 0,
    startupTerminalEvents: new Map<string, JsonObject>(),
    frameCount: 0,
    sourceType: "webcam" as "webcam" | "rtsp",
    sourceUrl: "",
    settingsTimer: null as ReturnType<typeof setTimeout> | null,
    settingsSeq: 0,
    settingsSnapshot: null as SettingsChangedDetail | null,
    trackingEpoch: 0,
    people: new Map<string, LivePerson>(),
    ordinals: new Map<string, number>(),
    nextOrdinal: 1,
    identityPolicy: {} as Record<string, "unblur">,
    pending: null as PendingChange | null,
    notice: "",
    // What the roster's cards show now; null draws them again.
    rostered: null as RosteredPeople | null,
    // What the markers show now; null draws them again.
    marked: null as MarkedPeople | null,
    virtualCameraEnabled: false,
    virtualCameraActive: false,
    // The last camera failure: the hint keeps it until the next camera action.
    cameraFailure: null as string | null,
    recordingFolder: null as string | null,
    recording: false,
    recordTimer: null as ReturnType<typeof setInterval> | null,
    recordSeconds: 0,
  };

  const running = () => state.liveSessionState === "running" && state.liveSessionId !== null;
  const hint = (text: string) => {
    const element = byId("testHint");
    if (element) element.textContent = text;
  };
  const currentSettings = () => win.__VELLUMO_PROCESSING_SETTINGS__ ?? null;
  const cameraAvailable = () => desktopRuntimePresent() && state.runtimeSnapshot.virtualCameraAvailable === true;

  function livePayload(detail: SettingsChangedDetail | null): JsonObject {
    const payload = isObject(detail?.enterprisePayload) ? deepCopy(detail!.enterprisePayload as JsonObject) : {};
    payload.live_track_permissions = true;
    payload.live_tracking_epoch = integer(live.trackingEpoch) ?? 0;
    payload.identity_policy = { ...live.identityPolicy };
    return payload;
  }

  // --- the source panel and its controls -----------------------------------------------------

  function element<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
    const made = doc.createElement(tag);
    if (className) made.className = className;
    if (text) made.textContent = text;
    return made;
  }

  function renderLivePanel(panel: HTMLElement): void {
    const body = element("div", "live-source");
    const label = element("label", "field-label", "Source");
    const select = element("select", "select");
    select.id = "sourceType";
    select.append(new Option("Webcam", "webcam"), new Option("RTSP Stream", "rtsp"));
    select.value = live.sourceType;
    label.htmlFor = "sourceType";
    const row = element("div", "rtsp-row");
    row.id = "rtspRow";
    const url = element("input", "text-input");
    Object.assign(url, { id: "rtspUrl", type: "url", placeholder: "rtsp://camera.local:8554/stream", value: live.sourceUrl, spellcheck: false, autocomplete: "off" });
    url.setAttribute("autocapitalize", "off");
    url.setAttribute("autocorrect", "off");
    const refresh = element("button", "icon-btn", "\u21BB");
    Object.assign(refresh, { id: "refreshBtn", type: "button", title: "Refresh" });
    refresh.setAttribute("aria-label", "Refresh live source");
    row.append(url, refresh);
    row.style.display = live.sourceType === "rtsp" ? "flex" : "none";
    const test = element("button", "btn btn-accent btn-wide");
    Object.assign(test, { id: "testBtn", type: "button" });
    const testHint = element("p", "field-desc", TEST_HINT);
    testHint.id = "testHint";
    const folderLabel = element("div", "field-label", "Recording Folder");
    const folderButton = element("button", "btn btn-wide", "\u{1F4C1} Change Folder");
    Object.assign(folderButton, { id: "recordingFolderBtn", type: "button" });
    const folderPath = element("div", "field-value", live.recordingFolder ?? "Not configured");
    folderPath.id = "recordingFolderPath";
    const folderHint = element("p", "field-desc", live.recordingFolder ? "Processed live recordings will be saved here." : "Choose where processed live recordings are saved.");
    folderHint.id = "recordingFolderHint";
    body.append(label, select, row, test, testHint, element("hr", "divider-line"), folderLabel, folderButton, folderPath, folderHint);
    if (cameraAvailable()) {
      const section = element("div", "virtual-camera");
      section.id = "virtualCameraSection";
      const cameraButton = element("button", "btn btn-wide");
      Object.assign(cameraButton, { id: "virtualCameraBtn", type: "button" });
      const cameraHint = element("p", "field-desc");
      cameraHint.id = "virtualCameraHint";
      section.append(element("div", "field-label", "Vellumo Camera"), cameraButton, cameraHint);
      body.append(section);
      cameraButton.addEventListener("click", () => void cameraClicked());
    }
    panel.append(body);
    select.addEventListener("change", () => {
      live.sourceType = select.value === "rtsp" ? "rtsp" : "webcam";
      row.style.display = live.sourceType === "rtsp" ? "flex" : "none";
      hint(TEST_HINT);
    });
    url.addEventListener("input", () => (live.sourceUrl = url.value));
    refresh.addEventListener("click", () => {
      if (refresh.getAttribute("aria-disabled") !== "true") void testConnection();
    });
    test.addEventListener("click", () => void testConnection());
    folderButton.addEventListener("click", () => void chooseRecordingFolder());
    refreshControls();
  }

  function refreshControls(): void {
    const sessionState = state.liveSessionState;
    const test = byId("testBtn") as HTMLButtonElement | null;
    if (test) {
      test.textContent =
        sessionState === "starting"
          ? live.step === "testing" ? "Testing Source..." : "Starting Live..."
          : sessionState === "running" ? "Stop Live" : sessionState === "stopping" ? "Stopping Live..." : "Test Connection";
      test.disabled = sessionState === "starting" || sessionState === "stopping";
      test.dataset.liveSessionState = sessionState;
    }
    const panel = byId("binPanel");
    if (panel && state.mode === "live") panel.dataset.liveSessionState = sessionState;
    const idle = sessionState === "idle";
    for (const id of ["sourceType", "rtspUrl"]) {
      const control = byId(id) as HTMLInputElement | null;
      if (control) control.disabled = !idle;
    }
    const refresh = byId("refreshBtn");
    if (idle) refresh?.removeAttribute("aria-disabled");
    else refresh?.setAttribute("aria-disabled", "true");
    refreshCamera();
  }

  // --- test, start, stop and idle ------------------------------------------------------------

  async function testConnection(): Promise<void> {
    const select = byId("sourceType") as HTMLSelectElement | null;
    const sourceType = select?.value === "rtsp" ? "rtsp" : "webcam";
    const typed = ((byId("rtspUrl") as HTMLInputElement | null)?.value ?? live.sourceUrl).trim();
    const url = sourceType === "webcam" ? "0" : typed;
    live.sourceType = sourceType;
    if (sourceType === "rtsp") live.sourceUrl = typed;
    if (running()) {
      await stopLiveSession();
      return;
    }
    if (state.liveSessionState !== "idle") {
      studio.setStatus(state.liveSessionState === "stopping" ? "Live preview is already stopping." : "Live preview is already starting.", true);
      return;
    }
    const bridge = studio.bridge();
    if (typeof bridge?.validateLiveSource !== "function") {
      hint("Live source backend is unavailable.");
      studio.setStatus("Live source backend is unavailable.", false);
      studio.logLine("Live source backend bridge is unavailable.", true);
      return;
    }
    let refusal: string | null = null;
    if (sourceType === "rtsp" && url === "") refusal = "Enter an RTSP URL before testing the connection.";
    else if (sourceType === "rtsp" && !/^rtsps?:\/\//i.test(url)) refusal = "RTSP source must start with rtsp:// or rtsps://.";
    if (refusal) {
      hint(refusal);
      studio.setStatus(refusal, false);
      studio.logLine(`Live source test: ${refusal}`, true);
      return;
    }
    live.requestSeq += 1;
    const seq = live.requestSeq;
    live.startupTerminalEvents.clear();
    state.liveSessionState = "starting";
    live.step = "testing";
    refreshControls();
    hint("Checking source...");
    studio.setStatus("Checking live source...", true);
    const stale = () => seq !== live.requestSeq || state.liveSessionState !== "starting";
    try {
      const reply = asObject(await bridge.validateLiveSource({ sourceType, url }));
      if (stale()) return;
      const ok = reply.ok === true;
      const message = replyText(reply, ok ? "Live source is reachable." : "Live source could not be reached.");
      hint(message);
      studio.setStatus(message, false);
      studio.logLine(`Live source test: ${message}`, !ok);
      if (!ok) return returnToIdle(message);
      await start(seq, sourceType, url);
    } catch (error) {
      if (stale()) return;
      const text = errorText(error);
      returnToIdle(text);
      studio.setStatus(`Live source test failed: ${text}`, false);
      studio.logLine(`Live source test failed: ${text}`, true);
    }
  }

  function showWaiting(text: string): void {
    const after = doc.querySelector<HTMLElement>("#compare > .after");
    if (!after) return;
    after.querySelector("#livePreviewImage")?.remove();
    for (const message of after.querySelectorAll(".layer-message")) message.remove();
    after.append(element("div", "layer-message", text));
  }

  async function start(seq: number, sourceType: string, url: string): Promise<void> {
    const bridge = studio.bridge();
    if (typeof bridge?.startLiveSession !== "function") {
      returnToIdle("Live preview backend is unavailable.");
      studio.setStatus("Live preview backend is unavailable.", false);
      studio.logLine("Live preview backend bridge is unavailable.", true);
      return;
    }
    resetRoster(0);
    const detail = currentSettings();
    const settingsSeq = live.settingsSeq;
    live.step = "starting";
    refreshControls();
    if (state.identityReviewActive) features.endReview(false);
    byId("previewPane")?.classList.add("show");
    for (const id of ["transportBar", "timelinePanel"]) byId(id)?.classList.remove("show");
    features.setTab("preview");
    features.renderLayers(null);
    showWaiting("Waiting for live frames from the configured source.");
    features.updateTags();
    clearOverlay();
    byId("liveBadge")?.classList.add("show");
    byId("recordBar")?.classList.add("show");
    studio.setStatus("Starting live preview...", true);
    const stale = () => seq !== live.requestSeq || state.liveSessionState !== "starting";
    const cameraRequested = live.virtualCameraEnabled && cameraAvailable();
    try {
      const reply = asObject(
        await bridge.startLiveSession({
          sourceType,
          url,
          settings: detail?.settings ?? null,
          payload: { enterprisePayload: livePayload(detail), staffGalleryDir: state.staffGalleryPath, previewFps: LIVE_PREVIEW_FPS },
          recordingFolder: live.recordingFolder,
          virtualCameraEnabled: cameraRequested,
        }),
      );
      const jobId = nonEmptyText(reply.jobId);
      if (stale()) {
        if (reply.ok === true && jobId) void Promise.resolve(bridge.stopLiveSession?.(jobId)).catch(() => {});
        return;
      }
      if (reply.ok !== true || !jobId) {
        const message = replyText(reply, "Live preview could not start.");
        if (cameraRequested && cameraRefusal(reply)) live.cameraFailure = message;
        returnToIdle(message);
        studio.setStatus(message, false);
        studio.logLine(`Live preview start failed: ${message}`, true);
        return;
      }
      const ended = live.startupTerminalEvents.get(jobId);
      if (ended) {
        const message = replyText(ended, "Live preview stopped while starting.");
        returnToIdle(message);
        studio.setStatus(message, false);
        studio.logLine(`Live preview: ${message}`, ended.ok === false || statusWord(ended.status) === "failed");
        return;
      }
      state.liveSessionId = jobId;
      state.liveSessionState = "running";
      live.step = null;
      win.__VELLUMO_LIVE_SESSION_ID__ = jobId;
      live.frameCount = 0;
      studio.renderLibrary();
      renderRoster();
      hint("Live preview started.");
      studio.setStatus("Live preview started.", false);
      studio.logLine("Live preview started.");
      if (live.settingsSeq !== settingsSeq && live.settingsSnapshot) schedulePush();
    } catch (error) {
      if (stale()) return;
      const text = errorText(error);
      returnToIdle(text);
      studio.setStatus(`Live preview start failed: ${text}`, false);
      studio.logLine(`Live preview start failed: ${text}`, true);
    }
  }

  async function stopLiveSession(): Promise<boolean> {
    if (!running()) return true;
    const sessionId = state.liveSessionId!;
    live.requestSeq += 1;
    const seq = live.requestSeq;
    state.liveSessionState = "stopping";
    live.step = null;
    refreshControls();
    studio.setStatus("Stopping live preview...", true);
    const gone = () => state.liveSessionId !== sessionId || state.liveSessionState === "idle";
    const backToRunning = (text: string, prefix: string) => {
      state.liveSessionState = "running";
      refreshControls();
      hint(text);
      studio.setStatus(`${prefix}${text}`, false);
      studio.logLine(`${prefix}${text}`, true);
    };
    try {
      const bridge = studio.bridge();
      if (typeof bridge?.stopLiveSession !== "function") throw new Error("Live preview stop backend is unavailable.");
      const reply = asObject(await bridge.stopLiveSession(sessionId));
      if (gone()) return true;
      if (seq !== live.requestSeq || state.liveSessionState !== "stopping") return false;
      if (reply.ok !== true) {
        backToRunning(replyText(reply, "Live preview could not stop."), "Live preview stop failed: ");
        return false;
      }
      resetRoster(0);
      const message = nonEmptyText(reply.message) ?? "Stopping live preview...";
      hint(message);
      studio.setStatus(message, true);
      studio.logLine(message);
      return true;
    } catch (error) {
      if (gone()) return true;
      backToRunning(errorText(error), "Live preview stop failed: ");
      return false;
    }
  }

  function returnToIdle(message: string | null = null): void {
    live.requestSeq += 1;
    state.liveSessionId = null;
    state.liveSessionState = "idle";
    live.step = null;
    live.frameCount = 0;
    live.startupTerminalEvents.clear();
    live.virtualCameraActive = false;
    win.__VELLUMO_LIVE_SESSION_ID__ = null;
    cancelPush();
    resetRoster(0);
    if (state.mode === "live") studio.renderLibrary();
    setRecording(false);
    byId("liveBadge")?.classList.remove("show");
    byId("recordBar")?.classList.remove("show");
    if (state.mode === "live") showWaiting(message ?? "Live preview stopped. Start a source to preview again.");
    else doc.querySelector("#livePreviewImage")?.remove();
    if (message) hint(message);
  }

  // --- frames, people and status -------------------------------------------------------------

  const accepts = (payload: JsonObject, states: string[]) =>
    state.liveSessionId !== null && jobOf(payload) === state.liveSessionId && states.includes(state.liveSessionState);

  function onFrame(payload: JsonObject): void {
    if (!accepts(payload, ["running"])) return;
    if (!updateRoster(payload)) return;
    const source = nonEmptyText(field(payload, "frame_src", "frameSrc"));
    if (source) {
      const after = doc.querySelector<HTMLElement>("#compare > .after");
      for (const message of after?.querySelectorAll(".layer-message") ?? []) message.remove();
      let image = doc.getElementById("livePreviewImage") as HTMLImageElement | null;
      if (!image && after) {
        image = element("img", "media-preview-element");
        image.id = "livePreviewImage";
        image.alt = "Live Vellumo preview";
        image.addEventListener("load", () => renderMarkers(true));
        observePicture(image);
        image.addEventListener("load", () => {
          features.redrawRegionBoxes();
          features.redrawReviewOverlay();
        }, { once: true });
        after.prepend(image);
      }
      // The markers were drawn with the roster just before.
      if (image) image.src = source;
    }
    const shown = studio.helpers()?.liveFramePresentation(payload, live.frameCount);
    if (shown) {
      hint(shown.hintText);
      studio.setStatus(shown.statusText, true);
      live.frameCount = shown.frameCount;
    }
  }

  // False for a frame of an older tracking epoch.
  function updateRoster(frame: JsonObject): boolean {
    const epoch = integer(field(frame, "tracking_epoch", "trackingEpoch"));
    if (epoch !== null && epoch < live.trackingEpoch) return false;
    if (epoch !== null && epoch > live.trackingEpoch) resetRoster(epoch);
    const now = Date.now();
    const next = new Map<string, LivePerson>();
    let added = 0;
    for (const raw of Array.isArray(frame.people) ? frame.people : []) {
      if (!isObject(raw) || raw.track_confirmed === false || raw.trackConfirmed === false) continue;
      const key = nonEmptyText(raw.policy_key);
      if (!key || next.has(key)) continue;
      let ordinal = live.ordinals.get(key);
      if (ordinal === undefined) {
        ordinal = live.nextOrdinal;
        live.nextOrdinal += 1;
        live.ordinals.set(key, ordinal);
        added += 1;
      }
      const policy = livePolicy(raw.policy);
      const confidence = finiteNumber(raw.confidence) ?? 0;
      next.set(key, {
        policyKey: key,
        trackId: field(raw, "track_id", "trackId") ?? null,
        className: nonEmptyText(field(raw, "class_name", "className")) ?? "person",
        confidence,
        blurred: typeof raw.blurred === "boolean" ? raw.blurred : policy !== "unblur",
        policy,
        ordinal,
        lastSeenAt: now,
        observedInFrame: true,
        normalizedBox: liveBox(field(raw, "normalized_bbox", "normalizedBox")),
      });
    }
    let pushNow = false;
    for (const [key, person] of live.people) {
      if (next.has(key)) continue;
      if (now - person.lastSeenAt < LIVE_PERSON_GRACE_MS) {
        next.set(key, { ...person, observedInFrame: false });
        continue;
      }
      live.ordinals.delete(key);
      const hadPolicy = key in live.identityPolicy;
      delete live.identityPolicy[key];
      const hadPending = live.pending?.policyKey === key;
      if (hadPending) live.pending = null;
      if (hadPolicy || hadPending) pushNow = true;
    }
    // Usually already in order: people keep their ordinals and arrive in the same order.
    const listed = [...next.values()];
    const ordered = listed.every((person, index) => index === 0 || listed[index - 1].ordinal <= person.ordinal);
    live.people = ordered ? next : new Map([...next].sort(([, a], [, b]) => a.ordinal - b.ordinal));
    if (added > 0) {
      const total = live.people.size;
      live.notice =
        added === total
          ? `${total} ${total === 1 ? "person" : "people"} detected - blurred by default.`
          : added === 1 ? "New person detected - blurred by default." : `${added} new people detected - blurred by default.`;
    }
    const pending = live.pending;
    if (pending) {
      const person = live.people.get(pending.policyKey);
      if (person && person.blurred === (pending.desiredPolicy === "blur")) {
        live.pending = null;
        live.notice = "";
      } else if (!person && pending.settingsApplied) live.pending = null;
    }
    if (pushNow) pushNowWithCurrent();
    renderRoster();
    renderMarkers(false);
    return true;
  }

  function onStatus(payload: JsonObject): void {
    const word = statusWord(payload.status) || statusWord(payload.event);
    const message = nonEmptyText(payload.message) ?? word;
    const terminal = payload.ok === false || TERMINAL.includes(word);
    const job = jobOf(payload);
    if (state.liveSessionState === "starting") {
      if (terminal && job) live.startupTerminalEvents.set(job, payload);
      return;
    }
    if (!accepts(payload, terminal ? ["running", "stopping"] : ["running"])) return;
    if (message) studio.logLine(`Live preview: ${message}`, payload.ok === false || word === "failed" || word === "settings_failed");
    if (word === "applying_settings" || word === "downloading") {
      hint(message);
      studio.setStatus(message, true);
    } else if (word === "settings_applied") {
      const epoch = integer(field(payload, "tracking_epoch", "trackingEpoch"));
      if (field(payload, "tracking_reset", "trackingReset") === true && epoch !== null && epoch > live.trackingEpoch) {
        resetRoster(epoch, "Tracking restarted after the detection settings changed.");
        showWaiting("Refreshing privacy tracking...");
        clearOverlay();
      } else if (live.pending) {
        live.pending.settingsApplied = true;
        if (!live.people.has(live.pending.policyKey)) live.pending = null;
        renderRoster();
      }
      hint(message);
      studio.setStatus(message, false);
    } else if (word === "settings_failed") {
      revertPending();
      hint(message);
      studio.setStatus(message, false);
    } else if (terminal) {
      const text = nonEmptyText(payload.message) ?? "Live preview stopped.";
      returnToIdle(text);
      studio.setStatus(text, false);
    }
  }

  // --- keep visible and settings pushes ------------------------------------------------------

  function togglePerson(key: string): void {
    const person = live.people.get(key);
    if (!running() || live.pending || !person) return;
    const desired: Rule = person.blurred ? "unblur" : "blur";
    const hadPrevious = key in live.identityPolicy;
    const previous = hadPrevious ? live.identityPolicy[key] : null;
    if (desired === "unblur") live.identityPolicy[key] = "unblur";
    else delete live.identityPolicy[key];
    live.pending = { policyKey: key, desiredPolicy: desired, previousPolicy: previous, hadPrevious, epoch: live.trackingEpoch, settingsApplied: false };
    live.notice = "";
    renderRoster();
    pushNowWithCurrent();
  }

  function revertPending(): void {
    const pending = live.pending;
    if (!pending) return;
    const person = live.people.get(pending.policyKey);
    if (pending.hadPrevious && pending.previousPolicy === "unblur" && person) live.identityPolicy[pending.policyKey] = "unblur";
    else delete live.identityPolicy[pending.policyKey];
    if (person) {
      person.policy = pending.previousPolicy ?? "blur";
      person.blurred = person.policy !== "unblur";
    }
    live.pending = null;
    live.notice = pending.previousPolicy === "unblur" ? "Change was not applied. This person remains visible." : "Change was not applied. This person remains blurred.";
    renderRoster();
  }

  function cancelPush(): void {
    if (live.settingsTimer !== null) clearTimeout(live.settingsTimer);
    live.settingsTimer = null;
    live.settingsSeq += 1;
    live.settingsSnapshot = null;
  }

  function pushNowWithCurrent(): void {
    if (live.settingsTimer !== null) clearTimeout(live.settingsTimer);
    live.settingsTimer = null;
    live.settingsSnapshot = currentSettings();
    live.settingsSeq += 1;
    void push(live.settingsSeq);
  }

  function schedulePush(): void {
    if (live.settingsTimer !== null) clearTimeout(live.settingsTimer);
    const seq = live.settingsSeq;
    live.settingsTimer = setTimeout(() => {
      live.settingsTimer = null;
      void push(seq);
    }, LIVE_SETTINGS_DEBOUNCE_MS);
  }

  function pushLiveSettings(): void {
    const detail = currentSettings();
    if (state.liveSessionState === "starting") {
      live.settingsSnapshot = detail;
      live.settingsSeq += 1;
    } else if (running()) {
      live.settingsSnapshot = detail;
      live.settingsSeq += 1;
      hint("Applying live settings...");
      studio.setStatus("Applying live settings...", true);
      schedulePush();
    }
  }

  async function push(seq: number): Promise<void> {
    if (seq !== live.settingsSeq || !running()) return;
    const bridge = studio.bridge();
    if (typeof bridge?.updateLiveSessionSettings !== "function") return;
    const sessionId = state.liveSessionId!;
    const detail = live.settingsSnapshot ?? currentSettings();
    const stale = () => seq !== live.settingsSeq || state.liveSessionState !== "running" || state.liveSessionId !== sessionId;
    let failure: string | null = null;
    try {
      const reply = asObject(
        await bridge.updateLiveSessionSettings({
          sessionId,
          settings: detail?.settings ?? null,
          payload: { enterprisePayload: livePayload(detail), staffGalleryDir: state.staffGalleryPath },
        }),
      );
      if (stale()) return;
      if (reply.ok !== true) failure = replyText(reply, "Live settings could not be applied.");
    } catch (error) {
      if (stale()) return;
      failure = errorText(error);
    }
    if (failure === null) return;
    hint(failure);
    studio.setStatus(failure, false);
    studio.logLine(`Live settings update failed: ${failure}`, true);
    revertPending();
  }

  // --- roster and markers --------------------------------------------------------------------

  function resetRoster(epoch: number, notice = ""): void {
    live.trackingEpoch = integer(epoch) ?? 0;
    live.people.clear();
    live.ordinals.clear();
    live.identityPolicy = {};
    live.nextOrdinal = 1;
    live.pending = null;
    live.notice = notice;
    live.rostered = null;
    live.marked = null;
    renderRoster();
    renderMarkers(false);
  }

  function renderRoster(): void {
    const roster = byId("livePeopleRoster");
    const list = byId("livePeopleList");
    const count = byId("livePeopleCount");
    const context = byId("livePeopleContext");
    if (!roster || !list || !count || !context) return;
    const people = [...live.people.values()];
    writeText(count, `${people.length} ${people.length === 1 ? "person" : "people"}`);
    writeAttribute(roster, "aria-busy", String(live.pending !== null));
    const sessionState = state.liveSessionState;
    writeText(context,
      sessionState === "starting" ? "Looking for people..."
        : sessionState === "stopping" ? "Live preview is stopping."
          : sessionState === "running"
            ? live.notice || (people.length === 0 ? "No confirmed people yet. New people are blurred automatically." : "Match the P labels on the preview. New people are blurred automatically.")
            : "Start the camera to find people.");
    const rostered: RosteredPeople = {
      pendingKey: live.pending?.policyKey ?? null,
      pendingPolicy: live.pending?.desiredPolicy ?? null,
      people: people.map(({ policyKey, ordinal, blurred }) => ({ policyKey, ordinal, blurred })),
    };
    if (sameRostered(live.rostered, rostered)) return;
    live.rostered = rostered;
    const focusedKey = (doc.activeElement as HTMLElement | null)?.closest?.<HTMLElement>("[data-live-policy-key]")?.dataset.livePolicyKey ?? null;
    list.replaceChildren(...people.map(personCard));
    if (focusedKey) [...list.querySelectorAll<HTMLElement>("[data-live-policy-key]")].find((card) => card.dataset.livePolicyKey === focusedKey)?.querySelector<HTMLButtonElement>(".live-person-toggle")?.focus({ preventScroll: true });
  }

  function personCard(person: LivePerson): HTMLElement {
    const pendingHere = live.pending?.policyKey === person.policyKey;
    const visible = !person.blurred || (pendingHere && live.pending!.desiredPolicy === "unblur");
    const card = element("li", `selection-rule ${visible ? "policy-keep" : "policy-blur"}`);
    card.dataset.livePolicyKey = person.policyKey;
    card.dataset.identityClass = person.className;
    const name = `Person ${person.ordinal}`;
    const thumb = element("button", "rule-thumb", `P${person.ordinal}`);
    thumb.type = "button";
    thumb.disabled = true;
    thumb.setAttribute("aria-label", name);
    thumb.append(element("span", "rule-tag", `PERSON ${person.ordinal}`));
    const title = element("div", "rule-title");
    title.append(element("span", "", name), element("span", "", person.confidence > 0 ? `${Math.round(person.confidence * 100)}%` : "tracked"));
    const line = element("div", "rule-state", pendingHere ? "Applying..." : person.blurred ? "Blurred" : "Visible");
    const toggle = element("button", "btn btn-wide live-person-toggle", pendingHere ? "Applying..." : person.blurred ? "Unblur" : "Reblur");
    toggle.type = "button";
    toggle.setAttribute("aria-label", `${person.blurred ? "Unblur" : "Reblur"} ${name}`);
    toggle.disabled = live.pending !== null && !pendingHere;
    if (pendingHere) toggle.setAttribute("aria-disabled", "true");
    toggle.addEventListener("click", () => togglePerson(person.policyKey));
    card.append(thumb, title, line, toggle);
    return card;
  }

  function clearOverlay(): void {
    byId("detectionOverlay")?.replaceChildren();
    live.marked = null;
  }

  // The compare view's box and the picture's, measured again only when one of them changes size,
  // another picture is shown or its natural size changes: measuring after the last frame's writes
  // forced a layout on every frame. Without ResizeObserver they are measured every time.
  let geometry: { image: HTMLImageElement | null; natural: string; frame: PictureRect; picture: PictureRect } | null = null;
  const sizes = typeof ResizeObserver === "function"
    ? new ResizeObserver(() => {
        geometry = null;
        if (state.mode === "live") renderMarkers(true);
      })
    : null;
  let observedImage: HTMLImageElement | null = null;
  const compareView = byId("compare");
  if (sizes && compareView) sizes.observe(compareView);
  studio.onDispose(() => sizes?.disconnect());

  function observePicture(image: HTMLImageElement): void {
    if (!sizes || image === observedImage) return;
    if (observedImage) sizes.unobserve(observedImage);
    observedImage = image;
    sizes.observe(image);
  }

  function markerGeometry(): { frame: PictureRect; picture: PictureRect } {
    const image = doc.getElementById("livePreviewImage") as HTMLImageElement | null;
    const natural = image ? `${image.naturalWidth}x${image.naturalHeight}` : "";
    if (sizes && geometry && geometry.image === image && geometry.natural === natural) return geometry;
    geometry = { image, natural, frame: plainRect(byId("compare")), picture: features.pictureRect() };
    return geometry;
  }

  // Markers of people still in view are moved, not made again; a frame writes only what changed.
  let markers = new Map<string, Marker>();

  function markedNow(observed: LivePerson[]): MarkedPeople {
    return {
      mode: state.mode,
      sessionState: state.liveSessionState,
      people: observed.map(({ policyKey, ordinal, blurred, normalizedBox }) => ({ policyKey, ordinal, blurred, normalizedBox })),
    };
  }

  function sameMarked(a: MarkedPeople | null, b: MarkedPeople): boolean {
    if (!a || a.mode !== b.mode || a.sessionState !== b.sessionState || a.people.length !== b.people.length) return false;
    return a.people.every((person, index) => {
      const other = b.people[index];
      return person.policyKey === other.policyKey && person.ordinal === other.ordinal && person.blurred === other.blurred && sameBox(person.normalizedBox, other.normalizedBox);
    });
  }

  function newMarker(policyKey: string): Marker {
    const element = doc.createElement("div");
    element.dataset.livePolicyKey = policyKey;
    element.setAttribute("aria-hidden", "true");
    const label = element.appendChild(doc.createElement("span"));
    label.className = "live-person-marker-label";
    return { element, label, ordinal: Number.NaN, blurred: null, placed: { left: Number.NaN, top: Number.NaN, width: Number.NaN, height: Number.NaN } };
  }

  function renderMarkers(forced: boolean): void {
    const observed = [...live.people.values()].filter((person) => person.observedInFrame);
    const marked = markedNow(observed);
    if (!forced && sameMarked(live.marked, marked)) return;
    live.marked = marked;
    const overlay = byId("detectionOverlay");
    if (!overlay) return;
    if (state.mode !== "live" || state.liveSessionState !== "running") {
      overlay.replaceChildren();
      markers.clear();
      return;
    }
    const { frame, picture } = markerGeometry();
    const next = new Map<string, Marker>();
    const shown: HTMLElement[] = [];
    for (const person of observed) {
      if (!person.normalizedBox) continue;
      const marker = markers.get(person.policyKey) ?? newMarker(person.policyKey);
      next.set(person.policyKey, marker);
      if (marker.blurred !== person.blurred) {
        marker.element.className = `live-person-marker ${person.blurred ? "is-blurred" : "is-visible"}`;
        marker.blurred = person.blurred;
      }
      if (marker.ordinal !== person.ordinal) {
        marker.label.textContent = `P${person.ordinal}`;
        marker.ordinal = person.ordinal;
      }
      const placed = placedBox(frame, picture, person.normalizedBox);
      const style = marker.element.style;
      const last = marker.placed;
      if (last.left !== placed.left) style.left = `${(last.left = placed.left)}%`;
      if (last.top !== placed.top) style.top = `${(last.top = placed.top)}%`;
      if (last.width !== placed.width) style.width = `${(last.width = placed.width)}%`;
      if (last.height !== placed.height) style.height = `${(last.height = placed.height)}%`;
      shown.push(marker.element);
    }
    markers = next;
    const children = overlay.children;
    if (children.length !== shown.length || shown.some((element, index) => children[index] !== element)) overlay.replaceChildren(...shown);
  }

  // --- recording, its folder and the virtual camera ------------------------------------------

  function setRecording(on: boolean): void {
    live.recording = on;
    if (live.recordTimer !== null) clearInterval(live.recordTimer);
    live.recordTimer = null;
    const button = byId("recordBtn");
    if (button) {
      button.classList.toggle("recording", on);
      button.replaceChildren(element("span", "rec-dot"), on ? "Stop" : "Record");
    }
    if (!on) return;
    live.recordSeconds = 0;
    const show = () => {
      const elapsed = byId("recordElapsed");
      const two = (value: number) => String(value).padStart(2, "0");
      const s = live.recordSeconds;
      if (elapsed) elapsed.textContent = `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
    };
    show();
    live.recordTimer = setInterval(() => {
      live.recordSeconds += 1;
      show();
    }, RECORD_TICK_MS);
  }

  function recordStatus(text: string, title = text): void {
    const element = byId("recordStatus");
    if (!element) return;
    element.textContent = text;
    element.title = title;
  }

  async function recordClicked(): Promise<void> {
    if (!running()) {
      studio.setStatus("Start a live preview before recording.", false);
      studio.logLine("Live recording requires an active preview.", true);
      return;
    }
    if (!live.recordingFolder) {
      studio.setStatus("Choose a recording folder before recording.", false);
      studio.logLine("Choose a recording folder before recording.", true);
      return;
    }
    const bridge = studio.bridge();
    if (typeof bridge?.startLiveRecording !== "function" || typeof bridge.stopLiveRecording !== "function") {
      studio.setStatus("Live recording backend is unavailable.", false);
      studio.logLine("Live recording backend bridge is unavailable.", true);
      return;
    }
    const sessionId = state.liveSessionId!;
    const button = byId("recordBtn") as HTMLButtonElement | null;
    if (button) button.disabled = true;
    const left = () => state.liveSessionState !== "running" || state.liveSessionId !== sessionId;
    try {
      const stopping = live.recording;
      const reply = asObject(stopping ? await bridge.stopLiveRecording(sessionId) : await bridge.startLiveRecording({ sessionId, recordingFolder: live.recordingFolder }));
      if (left()) return;
      if (reply.ok !== true) {
        const message = replyText(reply, stopping ? "Live recording could not stop." : "Live recording could not start.");
        studio.setStatus(message, false);
        studio.logLine(message, true);
        return;
      }
      setRecording(!stopping);
      recordStatus(stopping ? "Finalizing recording..." : "Starting recording...");
      const message = nonEmptyText(reply.message) ?? (stopping ? "Finalizing live recording..." : "Starting live recording...");
      studio.setStatus(message, true);
      studio.logLine(message);
    } catch (error) {
      recordStatus("Live recording failed.");
      studio.setStatus(`Live recording failed: ${errorText(error)}`, false);
      studio.logLine(`Live recording failed: ${errorText(error)}`, true);
    } finally {
      if (button) button.disabled = false;
    }
  }

  function onRecording(payload: JsonObject): void {
    if (!accepts(payload, ["running", "stopping"])) return;
    const word = statusWord(payload.status);
    if (state.liveSessionState === "stopping" && word === "recording") return;
    const message = nonEmptyText(payload.message) ?? word;
    if (word === "recording") {
      setRecording(true);
      recordStatus(message);
      studio.setStatus(message, true);
      studio.logLine(message);
    } else if (word === "saved") {
      setRecording(false);
      const path = nonEmptyText(field(payload, "output_path", "outputPath"));
      if (path) {
        recordStatus(`Saved: ${path.split(/[\\/]/).pop()}`, path);
        studio.setStatus(`Live recording saved: ${path}`, false);
        studio.logLine(`Live recording saved: ${path}`);
      } else {
        recordStatus("Live recording saved.");
        studio.setStatus(message, false);
        studio.logLine(message);
      }
    } else if (word === "failed") {
      setRecording(false);
      recordStatus(message);
      studio.setStatus(message, false);
      studio.logLine(message, true);
    }
  }

  async function chooseRecordingFolder(): Promise<void> {
    const bridge = studio.bridge();
    const folderHint = (text: string) => {
      const element = byId("recordingFolderHint");
      if (element) element.textContent = text;
    };
    if (!desktopRuntimePresent() || typeof bridge?.selectFolder !== "function") {
      hint("Recording folder picker is unavailable.");
      folderHint("Folder selection requires the native desktop bridge.");
      studio.setStatus("Recording folder picker is unavailable.", false);
      studio.logLine("Recording folder picker is unavailable in this build.", true);
      return;
    }
    studio.setStatus("Choosing recording folder...", true);
    try {
      const chosen = await bridge.selectFolder("Select Vellumo Recording Folder");
      const path = nonEmptyText(chosen);
      if (!path) {
        studio.setStatus("Recording folder unchanged.", false);
        studio.logLine("Recording folder selection cancelled.");
        return;
      }
      live.recordingFolder = path;
      const shown = byId("recordingFolderPath");
      if (shown) shown.textContent = path;
      folderHint("Processed live recordings will be saved here.");
      hint("Recording folder selected.");
      studio.setStatus("Recording folder selected.", false);
      studio.logLine(`Recording folder selected: ${path}`);
    } catch (error) {
      folderHint(errorText(error));
      studio.setStatus(`Recording folder selection failed: ${errorText(error)}`, false);
      studio.logLine(`Recording folder selection failed: ${errorText(error)}`, true);
    }
  }

  function refreshCamera(): void {
    const button = byId("virtualCameraBtn") as HTMLButtonElement | null;
    const cameraHint = byId("virtualCameraHint");
    if (button) {
      writeText(button, live.virtualCameraEnabled ? "Disable Vellumo Camera" : "Enable Vellumo Camera");
      button.disabled = state.liveSessionState === "starting" || state.liveSessionState === "stopping";
    }
    if (cameraHint) {
      cameraHint.textContent = cameraHintText(
        { ...live, sessionState: state.liveSessionState },
        windowChromePlatform(state.runtimeSnapshot) === "linux",
      );
    }
  }

  // A camera failure the user should see until they act on the camera again.
  function cameraFailed(text: string): void {
    live.cameraFailure = text;
    refreshCamera();
  }

  async function cameraClicked(): Promise<void> {
    const desired = !live.virtualCameraEnabled;
    const bridge = studio.bridge();
    const warn = (text: string) => {
      studio.setStatus(text, false);
      studio.logLine(text, true);
      cameraFailed(text);
    };
    if (state.liveSessionState === "starting" || state.liveSessionState === "stopping") {
      studio.setStatus("Wait for the live preview transition to finish before changing Vellumo Camera.", true);
      return;
    }
    live.cameraFailure = null;
    refreshCamera();
    const apply = () => {
      live.virtualCameraEnabled = desired;
      if (!desired) live.virtualCameraActive = false;
      refreshCamera();
    };
    if (running()) {
      if (typeof bridge?.setLiveVirtualCamera !== "function") return warn("Vellumo Camera control is unavailable.");
      const sessionId = state.liveSessionId!;
      try {
        const reply = asObject(await bridge.setLiveVirtualCamera({ sessionId, enabled: desired }));
        if (state.liveSessionState !== "running" || state.liveSessionId !== sessionId) return;
        if (reply.ok !== true) return warn(nonEmptyText(reply.message) ?? "Vellumo Camera could not be changed.");
        apply();
        const message = nonEmptyText(reply.message) ?? (desired ? "Starting Vellumo Camera." : "Stopping Vellumo Camera.");
        studio.setStatus(message, true);
        studio.logLine(message);
      } catch (error) {
        warn(`Vellumo Camera failed: ${errorText(error)}`);
      }
      return;
    }
    if (desired) {
      if (typeof bridge?.prepareLiveVirtualCamera !== "function") return warn("Vellumo Camera setup is unavailable.");
      try {
        const reply = await bridge.prepareLiveVirtualCamera();
        if (!isObject(reply) || reply.ok !== true) return warn(nonEmptyText(asObject(reply).message) ?? "Vellumo Camera could not be prepared.");
        if (nonEmptyText(reply.message)) studio.logLine(nonEmptyText(reply.message)!);
      } catch (error) {
        return warn(`Vellumo Camera setup failed: ${errorText(error)}`);
      }
    }
    apply();
  }

  function onVirtualCamera(payload: JsonObject): void {
    if (!accepts(payload, ["running", "stopping"])) return;
    const word = statusWord(payload.status);
    const message = nonEmptyText(payload.message) ?? word;
    if (word === "broadcasting") {
      [live.virtualCameraEnabled, live.virtualCameraActive, live.cameraFailure] = [true, true, null];
      studio.setStatus(message, false);
      studio.logLine(message);
    } else if (word === "starting") {
      [live.virtualCameraEnabled, live.virtualCameraActive, live.cameraFailure] = [true, false, null];
      studio.setStatus(message, true);
    } else if (word === "stopped" || word === "failed") {
      [live.virtualCameraEnabled, live.virtualCameraActive] = [false, false];
      if (word === "failed") live.cameraFailure = message;
      studio.setStatus(message, false);
      studio.logLine(message, word === "failed");
    }
    refreshCamera();
  }

  // --- wiring --------------------------------------------------------------------------------

  const handle = (handler: (payload: JsonObject) => void) => (event: Event) => {
    const payload = (event as CustomEvent).detail;
    if (isObject(payload)) handler(payload);
  };
  studio.on(win, "vellumo:live-frame", handle(onFrame));
  studio.on(win, "vellumo:live-status", handle(onStatus));
  studio.on(win, "vellumo:live-recording", handle(onRecording));
  studio.on(win, "vellumo:live-virtual-camera", handle(onVirtualCamera));
  studio.on(byId("recordBtn"), "click", () => void recordClicked());
  studio.on(win, "resize", () => {
    if (state.mode === "live") renderMarkers(true);
  });
  studio.onDispose(() => {
    if (live.settingsTimer !== null) clearTimeout(live.settingsTimer);
    if (live.recordTimer !== null) clearInterval(live.recordTimer);
  });

  return { renderLivePanel, stopLiveSession, pushLiveSettings, renderLiveRoster: renderRoster };
}
