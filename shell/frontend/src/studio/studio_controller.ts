// StudioController: the one controller of the workspace document. This part holds its state, the
// mode switch, the media library of "Photos & videos", the runtime snapshot, the status line and
// the console; the inspector's panels are built through inspector_panels.
import { playableMediaUrl } from "../bridge/native_shell";
import { writeText } from "../helpers/dom_text";
import { isObject, JsonObject, errorText } from "../helpers/values";
import { browserPlatformText, applyChromePlatform } from "../workspace/platform";
import { applyModeScoping, buildInspector } from "./inspector_panels";
import {
  acceptedPickedEntry,
  acceptedWebFile,
  clockText,
  durationText,
  mediaKind,
  mediaStateText,
  plural,
  sizeText,
} from "./media_texts";
import { startExportFlow } from "./export_flow";
import { startManualRegions } from "./manual_regions";
import { startMonitor } from "./monitor";
import { startPreviews } from "./previews";
import { startTransportTimeline } from "./transport_timeline";
import { startPersonReview } from "./person_review";
import { startLiveMode } from "./live_mode";
import { startOnlineServices } from "./online_services";
import { pendingFeatures, StudioContext, StudioFeatures } from "./studio_context";
import { MediaItem, newStudioState, StudioMode, StudioState } from "./studio_state";
import { startWarmupStatus } from "./warmup_status";

const CONSOLE_LIMIT = 80;
const DEFAULT_APP_VERSION = "2.1.10";

interface ConsoleEntry {
  time: string;
  message: string;
  warning: boolean;
}

export interface StudioControllerOptions {
  features?: Partial<StudioFeatures>;
  now?: () => Date;
}

export interface StudioController extends StudioContext {
  selectItem(id: string): void;
  removeItem(id: string): void;
  findItem(id: string): MediaItem | null;
  selectedItem(): MediaItem | null;
  renderLibrary(): void;
  refreshCounters(): void;
  setStatusProgress(visible: boolean, percent?: number): void;
  addWebFiles(files: Iterable<File>): void;
  addPickedEntries(entries: unknown[]): void;
  applyRuntimeSnapshot(snapshot: unknown, fetched: boolean): void;
  fetchRuntimeSnapshot(): Promise<void>;
  // Registers a listener that the controller removes when it is disposed.
  on(target: EventTarget | null, type: string, handler: (event: Event) => void, capture?: boolean): void;
  onDispose(release: () => void): void;
  dispose(): void;
}

export function startStudioController(doc: Document = document, options: StudioControllerOptions = {}): StudioController {
  const win = doc.defaultView ?? window;
  win.__VELLUMO_WORKSPACE_DISPOSE__?.();

  const state: StudioState = newStudioState();
  const features: StudioFeatures = { ...pendingFeatures(), ...options.features };
  const now = options.now ?? (() => new Date());
  const removers: (() => void)[] = [];
  const consoleEntries: ConsoleEntry[] = [];
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  let disposed = false;
  let panelDragHandlers: (() => void) | null = null;

  function on(target: EventTarget | null, type: string, handler: (event: Event) => void, capture = false): void {
    if (!target) return;
    target.addEventListener(type, handler, capture);
    removers.push(() => target.removeEventListener(type, handler, capture));
  }

  // Live frames set the status many times a second; a document-wide query each time walks every
  // timeline interval on the page.
  let statusDot: Element | null = null;
  function setStatus(text: string, active = false): void {
    writeText(byId("statusText"), text);
    if (!statusDot?.isConnected) statusDot = doc.querySelector(".status-dot");
    statusDot?.classList.toggle("active", active);
  }

  function renderConsole(): void {
    const panel = byId("logPanel");
    if (!panel) return;
    panel.replaceChildren(
      ...consoleEntries.map((entry) => {
        const line = doc.createElement("div");
        line.className = entry.warning ? "log-line warn" : "log-line";
        line.textContent = `[${entry.time}] ${entry.message}`;
        return line;
      }),
    );
    panel.scrollTop = panel.scrollHeight;
  }

  function logLine(message: string, warning = false): void {
    consoleEntries.push({ time: clockText(now()), message, warning });
    if (consoleEntries.length > CONSOLE_LIMIT) consoleEntries.splice(0, consoleEntries.length - CONSOLE_LIMIT);
    renderConsole();
  }

  function setStatusProgress(visible: boolean, percent = 0): void {
    byId("progressTrack")?.classList.toggle("show", visible);
    const fill = byId("progressFill");
    if (fill) fill.style.width = `${visible ? percent : 0}%`;
  }

  const context: StudioContext = {
    doc,
    win,
    state,
    features,
    setStatus,
    logLine,
    bridge: () => win.__VELLUMO_BACKEND__,
    helpers: () => win.__VELLUMO_WORKSPACE_HELPERS__,
  };

  const findItem = (id: string) => state.media.find((item) => item.id === id) ?? null;
  const selectedItem = () => (state.selectedMediaId ? findItem(state.selectedMediaId) : null);

  // --- runtime snapshot -------------------------------------------------------------------

  function fallbackSnapshot(): JsonObject {
    return {
      runtime: "web",
      platform: browserPlatformText() || "browser",
      appVersion: DEFAULT_APP_VERSION,
      canUseNativeProcessing: false,
      selfUpdateMode: "none",
      backendMode: "web",
    };
  }

  function applyRuntimeSnapshot(snapshot: unknown, fetched: boolean): void {
    const value = isObject(snapshot) ? snapshot : fallbackSnapshot();
    state.runtimeSnapshot = value;
    const helpers = context.helpers();
    // The defaults shown before the first answer leave the mount step's platform alone.
    if (fetched && helpers) applyChromePlatform(doc, helpers.windowChromePlatform(value));
    fillAboutRows(value);
    features.refreshUpdatePill();
    if (state.mode === "live") renderLibrary();
  }

  function fillAboutRows(snapshot: JsonObject): void {
    const version = typeof snapshot.appVersion === "string" && snapshot.appVersion.trim() !== "" ? snapshot.appVersion.trim() : DEFAULT_APP_VERSION;
    const about = (id: string, text: string) => {
      const row = byId(id);
      if (!row) return;
      row.textContent = text;
      row.removeAttribute("title");
    };
    about("aboutVersion", /^v/i.test(version) ? version : `v${version}`);
    about("aboutApp", typeof snapshot.runtime === "string" && snapshot.runtime.trim().toLowerCase() === "webshell" ? "Desktop" : "Web");
    const settled = ["ready", "failed", "unavailable"].includes(state.warmupStatus ?? "");
    const device = isObject(snapshot.processingDevice) ? snapshot.processingDevice : null;
    about("aboutProcessingDevice", !device && settled ? "Unavailable" : context.helpers()?.processingDeviceLabel(snapshot) ?? "Unavailable");
    const platform = typeof snapshot.platform === "string" && snapshot.platform !== "" ? snapshot.platform : browserPlatformText() || "browser";
    about("aboutPlatform", platform);
  }

  async function fetchRuntimeSnapshot(): Promise<void> {
    let snapshot: unknown = null;
    try {
      snapshot = await context.bridge()?.getRuntimeSnapshot();
    } catch {
      snapshot = null;
    }
    if (disposed) return;
    const empty = !isObject(snapshot) || Object.keys(snapshot).length === 0;
    applyRuntimeSnapshot(empty ? fallbackSnapshot() : snapshot, true);
  }

  // --- library ------------------------------------------------------------------------------

  function refreshCounters(): void {
    const count = state.media.length;
    const badge = byId("binMediaCount");
    if (badge) badge.textContent = String(count);
    const summary = byId("binQueueSummary");
    if (summary) summary.textContent = count === 0 ? "Add files to get started" : `${plural(count, "file")} in queue`;
    const counter = byId("queueCounter");
    if (counter) counter.textContent = `${plural(count, "file")} queued`;
    const button = byId<HTMLButtonElement>("processQueueBtn");
    if (button) {
      if (state.processingActive) {
        writeText(button, "Cancel");
        button.classList.add("btn-danger");
        button.classList.remove("btn-accent");
        button.title = "Cancel processing";
        button.disabled = false;
      } else {
        writeText(button, "Blur & save");
        button.classList.add("btn-accent");
        button.classList.remove("btn-danger");
        button.title = state.videoFramePreviewBusy ? "Wait for the frame preview to finish" : "Blur your files and save the results";
        button.disabled = count === 0 || state.videoFramePreviewBusy;
      }
    }
    features.refreshFramePreviewButton();
  }

  function detachPanelDrag(): void {
    panelDragHandlers?.();
    panelDragHandlers = null;
    byId("binPanel")?.classList.remove("studio-library-drag");
  }

  function attachPanelDrag(panel: HTMLElement): void {
    if (panelDragHandlers) return;
    const mark = (on: boolean) => {
      byId("dropzone")?.classList.toggle("drag", on);
      panel.classList.toggle("studio-library-drag", on);
    };
    const over = (event: Event) => {
      event.preventDefault();
      mark(true);
    };
    const leave = (event: Event) => {
      const next = (event as DragEvent).relatedTarget;
      if (!(next instanceof Node) || !panel.contains(next)) mark(false);
    };
    const drop = (event: Event) => {
      event.preventDefault();
      mark(false);
      const files = (event as DragEvent).dataTransfer?.files;
      addWebFiles(files ? [...files] : []);
    };
    panel.addEventListener("dragover", over);
    panel.addEventListener("dragleave", leave);
    panel.addEventListener("drop", drop);
    panelDragHandlers = () => {
      panel.removeEventListener("dragover", over);
      panel.removeEventListener("dragleave", leave);
      panel.removeEventListener("drop", drop);
    };
  }

  function element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, textContent?: string): HTMLElementTagNameMap[K] {
    const made = doc.createElement(tag);
    if (className) made.className = className;
    if (textContent !== undefined) made.textContent = textContent;
    return made;
  }

  // The library's header, drop zone and footer are made once and stay in place while its list is
  // redrawn: a press on one of their buttons that spans a redraw (a file's length or picture
  // coming in) still ends in its click, which a button made anew would never get.
  let frame: { header: HTMLElement; add: HTMLButtonElement; dropzone: HTMLElement; footer: HTMLElement } | null = null;
  function batchFrame(): NonNullable<typeof frame> {
    if (frame) return frame;
    const header = element("div", "bin-header");
    header.append(element("span", "bin-title", "Your files"));
    const badge = element("span", "bin-count", String(state.media.length));
    badge.id = "binMediaCount";
    badge.setAttribute("aria-label", "Files to blur");
    const add = element("button", "bin-add", "+");
    add.type = "button";
    add.id = "binAddBtn";
    add.setAttribute("aria-label", "Add files");
    add.title = "Add files";
    add.addEventListener("click", () => void addFiles());
    header.append(badge, add);

    const dropzone = element("button", "dropzone");
    dropzone.type = "button";
    dropzone.id = "dropzone";
    dropzone.setAttribute("aria-label", "Choose photos or videos");
    dropzone.append(element("span", "dropzone-title", "Add photos or videos"), element("span", "dropzone-sub", "Drop files here"));
    dropzone.addEventListener("click", () => void addFiles());

    const footer = element("div", "bin-footer");
    const summary = element("span", "bin-summary");
    summary.id = "binQueueSummary";
    const process = element("button", "btn btn-accent", "Blur & save");
    process.type = "button";
    process.id = "processQueueBtn";
    process.addEventListener("click", () => features.processButtonClick());
    footer.append(summary, process);
    frame = { header, add, dropzone, footer };
    return frame;
  }

  function renderBatchPanel(panel: HTMLElement): void {
    const focused = doc.activeElement instanceof HTMLElement && byId("binScroll")?.contains(doc.activeElement) ? doc.activeElement : null;
    const focusedEntry = focused?.closest<HTMLElement>(".media-item");
    const focusKind = focused?.classList.contains("media-remove") ? "media-remove" : "media-open";
    const focusId = focusedEntry?.dataset.mediaId ?? null;
    const focusIndex = focusedEntry ? [...(focusedEntry.parentElement?.children ?? [])].indexOf(focusedEntry) : -1;

    const { header, add, dropzone, footer } = batchFrame();
    const list = element("div", "bin-scroll");
    list.id = "binScroll";
    if (state.media.length === 0) {
      list.append(element("div", "bin-empty", "Your photos and videos will appear here."));
    }
    const changes = (item: MediaItem) => features.changesPending(item);
    for (const item of state.media) {
      const selected = item.id === state.selectedMediaId;
      const stateLabel = mediaStateText(item, changes(item));
      const entry = element("div", selected ? "media-item selected" : "media-item");
      entry.dataset.mediaId = item.id;
      entry.title = [item.name, stateLabel, item.outputWarning].filter(Boolean).join(" · ");
      const open = element("button", "media-open");
      open.type = "button";
      open.setAttribute("aria-label", `Preview ${item.name}`);
      open.setAttribute("aria-pressed", String(selected));
      const thumb = element("span", "media-thumb");
      if (item.type === "image" && item.previewUrl) {
        const image = element("img");
        image.loading = "lazy";
        image.alt = "";
        image.src = item.previewUrl;
        thumb.append(image);
      } else {
        thumb.append(element("span", "video-glyph", "▶"));
      }
      const details = element("span", "media-details");
      details.append(element("span", "media-name", item.name), element("span", "media-state", stateLabel));
      if (item.outputWarning) details.append(element("span", "media-warning", item.outputWarning));
      open.append(thumb, element("span", "media-badge", item.type === "video" ? "VID" : "IMG"), details);
      open.addEventListener("click", () => selectItem(item.id));
      const remove = element("button", "media-remove", "×");
      remove.type = "button";
      remove.setAttribute("aria-label", `Remove ${item.name}`);
      remove.title = "Remove from queue";
      remove.addEventListener("click", (event) => {
        event.stopPropagation();
        removeItem(item.id);
      });
      entry.append(open, remove);
      list.append(entry);
    }

    const drawn = byId("binScroll");
    if (drawn && drawn.parentElement === panel && header.parentElement === panel) drawn.replaceWith(list);
    else panel.replaceChildren(header, dropzone, list, footer);
    attachPanelDrag(panel);

    if (focused) {
      const entries = [...list.querySelectorAll<HTMLElement>(".media-item")];
      const target =
        entries.find((entry) => entry.dataset.mediaId === focusId) ??
        (entries.length > 0 ? entries[Math.min(Math.max(focusIndex, 0), entries.length - 1)] : null);
      const control = target?.querySelector<HTMLElement>(`.${focusKind}`) ?? (target ? null : add);
      control?.focus({ preventScroll: true });
    }
  }

  function renderLivePanel(panel: HTMLElement): void {
    detachPanelDrag();
    const header = element("div", "bin-header");
    header.append(element("span", "bin-title", "Live Source"));
    panel.replaceChildren(header);
    features.renderLivePanel(panel);
  }

  function renderLibrary(): void {
    const panel = byId("binPanel");
    if (!panel) return;
    if (state.mode === "live") renderLivePanel(panel);
    else renderBatchPanel(panel);
    refreshCounters();
  }

  function probeDuration(item: MediaItem): void {
    if (item.type !== "video" || !item.previewUrl) return;
    const video = doc.createElement("video");
    video.preload = "metadata";
    // Once it has answered, the probe lets its file go: a player left holding its answer would
    // keep one of the shell's few media connections for every video added.
    const release = () => {
      video.removeAttribute("src");
      video.load();
    };
    video.addEventListener(
      "loadedmetadata",
      () => {
        const seconds = video.duration;
        release();
        if (disposed) return;
        item.durationSeconds = Number.isFinite(seconds) ? seconds : null;
        item.duration = durationText(item.durationSeconds);
        renderLibrary();
        features.refreshMonitor();
      },
      { once: true },
    );
    video.addEventListener("error", release, { once: true });
    video.src = playableMediaUrl(item.previewUrl);
  }

  function addEntries(entries: { name: string; kind?: unknown; size: number | null; path: string | null; file: File | null; mimeType: string | null; previewUrl: string | null }[], picked: boolean): void {
    if (entries.length === 0) {
      setStatus("No supported image or video files were selected.", false);
      logLine("No supported media files were selected.", true);
      return;
    }
    const added: MediaItem[] = [];
    for (const entry of entries) {
      state.fileCount += 1;
      const item: MediaItem = {
        id: `m${state.fileCount}`,
        name: entry.name,
        type: mediaKind(entry.kind, entry.mimeType, entry.name),
        duration: null,
        durationSeconds: null,
        size: entry.size,
        sizeLabel: sizeText(entry.size),
        source: "local",
        path: entry.path,
        file: entry.file,
        mimeType: entry.mimeType,
        previewUrl: entry.previewUrl,
        timelineAnalysis: null,
        timelineAnalysisSignature: null,
        processingStatus: "queued",
      };
      state.media.push(item);
      added.push(item);
      probeDuration(item);
    }
    renderLibrary();
    selectItem(added[0].id);
    const count = added.length;
    setStatus(count === 1 ? "1 file queued." : `${count} files queued.`, false);
    logLine(picked ? `${plural(count, "media file")} selected from disk.` : `${plural(count, "media file")} queued for processing.`);
  }

  function addWebFiles(files: Iterable<File>): void {
    const accepted = [...files].filter((file) => acceptedWebFile(file));
    addEntries(
      accepted.map((file) => {
        let previewUrl: string | null = null;
        try {
          previewUrl = typeof URL.createObjectURL === "function" ? URL.createObjectURL(file) : null;
        } catch {
          previewUrl = null;
        }
        return { name: file.name, size: file.size, path: null, file, mimeType: file.type || null, previewUrl };
      }),
      false,
    );
  }

  function addPickedEntries(entries: unknown[]): void {
    const accepted = entries.filter((entry): entry is JsonObject => isObject(entry) && acceptedPickedEntry(entry));
    addEntries(
      accepted.map((entry) => {
        const path = typeof entry.path === "string" && entry.path !== "" ? entry.path : null;
        const name = typeof entry.name === "string" && entry.name !== "" ? entry.name : path ?? "Untitled media";
        return {
          name,
          kind: entry.kind,
          size: typeof entry.size === "number" && Number.isFinite(entry.size) ? entry.size : null,
          path,
          file: null,
          mimeType: typeof entry.mimeType === "string" ? entry.mimeType : null,
          previewUrl: typeof entry.previewUrl === "string" ? entry.previewUrl : null,
        };
      }),
      true,
    );
  }

  function openBrowserInput(): void {
    if (!state.fileInput || !state.fileInput.isConnected) {
      const input = doc.createElement("input");
      input.type = "file";
      input.multiple = true;
      input.accept = "image/*,video/*";
      input.style.display = "none";
      input.addEventListener("change", () => {
        addWebFiles(input.files ? [...input.files] : []);
        input.value = "";
      });
      doc.body.append(input);
      state.fileInput = input;
    }
    state.fileInput.click();
  }

  async function addFiles(): Promise<void> {
    const bridge = context.bridge();
    if (bridge?.selectMediaFiles) {
      try {
        const picked = await bridge.selectMediaFiles();
        if (Array.isArray(picked)) {
          if (picked.length > 0) addPickedEntries(picked);
          return;
        }
      } catch (error) {
        logLine(`Native media picker failed: ${errorText(error)}`, true);
        setStatus("Native media picker failed; using browser picker.", false);
      }
    }
    openBrowserInput();
  }

  function selectItem(id: string): void {
    if (state.identityReviewActive && state.selectedMediaId !== id) features.endReview(false);
    features.closeDetectionReportUnlessFor(id);
    features.pausePlayback();
    state.selectedMediaId = id;
    state.activeManualRegionId = null;
    features.clearRegionInteraction();
    features.hideResultCardUnless(id);
    renderLibrary();
    features.refreshMonitor();
    features.scheduleAutomaticPreview("selected");
  }

  function removeItem(id: string): void {
    const item = findItem(id);
    if (!item) return;
    if (state.identityReviewActive && state.selectedMediaId === id) features.endReview(false);
    features.closeDetectionReportOf(id);
    if (item.previewUrl && item.file && typeof URL.revokeObjectURL === "function") {
      try {
        URL.revokeObjectURL(item.previewUrl);
      } catch {
        // an object URL the web view no longer knows
      }
    }
    state.manualRegionsByMedia.delete(id);
    if (state.selectedMediaId === id || state.activeManualRegionId !== null) {
      state.activeManualRegionId = null;
      features.clearRegionInteraction();
    }
    state.media = state.media.filter((entry) => entry.id !== id);
    if (state.selectedMediaId === id) state.selectedMediaId = state.media[0]?.id ?? null;
    renderLibrary();
    features.refreshMonitor();
  }

  // --- mode switch ---------------------------------------------------------------------------

  async function switchMode(mode: StudioMode, button: HTMLElement): Promise<void> {
    if (mode === state.mode) return;
    if (state.liveSessionState === "starting" || state.liveSessionState === "stopping") {
      setStatus(
        state.liveSessionState === "starting" ? "Wait for the live preview to finish starting." : "Wait for the live preview to finish stopping.",
        true,
      );
      return;
    }
    if (state.identityReviewActive) features.endReview(false);
    if (state.mode === "live" && state.liveSessionState === "running") {
      const stopped = await features.stopLiveSession();
      if (!stopped || disposed) return;
    }
    if (mode === "live") features.pausePlayback();
    for (const option of doc.querySelectorAll<HTMLElement>(".mode-opt")) {
      const active = option === button;
      option.classList.toggle("active", active);
      option.setAttribute("aria-pressed", String(active));
    }
    state.mode = mode;
    features.selectTool("select");
    features.clearRegionInteraction();
    applyModeScoping(doc, mode);
    features.redrawRosters();
    win.dispatchEvent(new CustomEvent("vellumo:processing-context-changed", { detail: { mode, mediaCount: state.media.length } }));
    const hint = byId("modeHint");
    if (hint) {
      hint.textContent = mode === "batch" ? "Import files and process them in a queue." : "Stream a live blurred feed from a webcam or RTSP source.";
    }
    renderLibrary();
    for (const id of ["previewPane", "transportBar", "timelinePanel", "recordBar", "liveBadge"]) byId(id)?.classList.remove("show");
    const timeline = byId("timelinePanel");
    if (timeline) {
      timeline.setAttribute("aria-hidden", "true");
      timeline.inert = true;
    }
    const title = byId("emptyTitle");
    const description = byId("emptyDesc");
    if (mode === "batch") {
      if (title) title.textContent = "Add a photo or video";
      if (description) description.textContent = "Drop files on the left, then choose one to preview.";
      features.refreshMonitor();
    } else {
      if (title) title.textContent = "Connect a live source";
      if (description) {
        description.textContent = "Choose Webcam or enter an RTSP URL in the Live Source panel, then press Test Connection.";
      }
    }
    features.redrawRegionBoxes();
  }

  function dispose(): void {
    if (disposed) return;
    disposed = true;
    for (const remove of removers.reverse()) {
      try {
        remove();
      } catch {
        // a listener whose target is already gone
      }
    }
    detachPanelDrag();
    if (state.autoProcessTimer !== null) clearTimeout(state.autoProcessTimer);
    if (state.identityReviewTimer !== null) clearTimeout(state.identityReviewTimer);
    if (win.__VELLUMO_WORKSPACE_DISPOSE__ === dispose) delete win.__VELLUMO_WORKSPACE_DISPOSE__;
  }

  const controller: StudioController = {
    ...context,
    selectItem,
    removeItem,
    findItem,
    selectedItem,
    renderLibrary,
    refreshCounters,
    setStatusProgress,
    addWebFiles,
    addPickedEntries,
    applyRuntimeSnapshot,
    fetchRuntimeSnapshot,
    on,
    onDispose: (release: () => void) => void removers.push(release),
    dispose,
  };

  // The controller's parts; a test may put its own operations in their place.
  Object.assign(
    features,
    startMonitor(controller),
    startManualRegions(controller),
    startExportFlow(controller),
    startPreviews(controller),
    startTransportTimeline(controller),
    startPersonReview(controller),
    startLiveMode(controller),
    startOnlineServices(controller),
    options.features,
  );
  startWarmupStatus(controller);

  // --- start ---------------------------------------------------------------------------------

  win.__VELLUMO_WORKSPACE_DISPOSE__ = dispose;
  win.__VELLUMO_LIVE_SESSION_ID__ = null;
  applyRuntimeSnapshot(fallbackSnapshot(), false);
  void fetchRuntimeSnapshot();
  renderLibrary();
  buildInspector(context);
  logLine("Vellumo UI initialized.");
  for (const option of doc.querySelectorAll<HTMLElement>(".mode-opt")) {
    on(option, "click", () => {
      const mode = option.dataset.mode === "live" ? "live" : "batch";
      void switchMode(mode, option);
    });
  }
  on(win, "vellumo:preset-notice", (event) => {
    const detail = (event as CustomEvent).detail;
    if (isObject(detail) && typeof detail.message === "string" && detail.message !== "") logLine(detail.message, detail.error === true);
    features.recheckPendingMarks();
  });
  on(byId("consoleToggle"), "click", () => byId("consoleDrawer")?.classList.toggle("show"));
  on(byId("consoleClose"), "click", () => byId("consoleDrawer")?.classList.remove("show"));
  on(win, "vellumo:settings-changed", (event) => features.settingsChanged((event as CustomEvent).detail));
  // Files dropped on the desktop window come admitted by the shell, with their real paths, and
  // join the library as picked ones; the live source panel has no library to join.
  context.bridge()?.listenFilesDropped((files) => {
    if (!disposed && state.mode !== "live") addPickedEntries(files);
  }).then(
    (unlisten) => (disposed ? unlisten() : removers.push(unlisten)),
    // As with the live events: a shell that cannot listen has no drops to hand over.
    () => undefined,
  );
  const counter = byId("queueCounter");
  if (counter) counter.textContent = `${plural(state.media.length, "file")} queued`;

  return controller;
}
