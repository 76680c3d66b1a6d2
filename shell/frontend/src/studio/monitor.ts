// The centre monitor: what its before and after layers show for the selected item, the tags and
// tabs, the before/after divider, the zoom, the tool rail and where the picture lies on screen.
import { playableMediaUrl } from "../bridge/native_shell";
import { clamp, containedRect } from "./region_geometry";
import { timeText } from "./job_texts";
import type { StudioController } from "./studio_controller";
import type { PictureRect, StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";

export const MIN_SPLIT_PCT = 4;
export const MAX_SPLIT_PCT = 96;
export const MIN_ZOOM_PCT = 50;
export const MAX_ZOOM_PCT = 200;
const ZOOM_STEP = 25;
const WAITING_STATUSES = ["queued", "running", "cancelling"];
// Well inside any clip's first frame.
const FIRST_LOOK_STEP_SECONDS = 0.001;

interface PictureOptions {
  kind?: "image" | "video";
  className?: string;
  alt?: string;
}

export function clampZoom(value: unknown): number {
  const number = typeof value === "number" && Number.isFinite(value) ? value : 100;
  return clamp(number, MIN_ZOOM_PCT, MAX_ZOOM_PCT);
}

// The style value of a zoom: at most two decimals, no trailing zeros.
export function zoomScaleText(zoomPct: number): string {
  return String(Number((zoomPct / 100).toFixed(2)));
}

export function startMonitor(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = (id: string) => doc.getElementById(id);
  const compare = () => byId("compare");
  const layer = (name: "before" | "after") => compare()?.querySelector<HTMLElement>(`:scope > .${name}`) ?? null;
  const mediaIn = (target: HTMLElement | null) => target?.querySelector<HTMLImageElement | HTMLVideoElement>(".media-preview-element") ?? null;
  let dividerDragging = false;

  const boxOf = (element: Element | null): PictureRect | null => {
    if (!element) return null;
    const box = element.getBoundingClientRect();
    return { left: box.left, top: box.top, width: box.width, height: box.height };
  };

  function naturalSize(element: HTMLImageElement | HTMLVideoElement): [number, number] {
    if (element instanceof HTMLVideoElement) return [element.videoWidth, element.videoHeight];
    return [element.naturalWidth, element.naturalHeight];
  }

  function pictureRect(): PictureRect {
    const candidates = [mediaIn(layer("after")), mediaIn(layer("before"))].filter((element) => element !== null);
    for (const element of candidates) {
      const [width, height] = naturalSize(element);
      if (width > 0 && height > 0) return containedRect(boxOf(element)!, width, height);
    }
    return boxOf(candidates[0] ?? null) ?? boxOf(compare()) ?? { left: 0, top: 0, width: 0, height: 0 };
  }

  const reviewActive = () => state.identityReviewActive;
  const hasFramePreview = (item: MediaItem) => item.type === "video" && Boolean(item.framePreviewResultUrl);

  function rightTagText(item: MediaItem | null): string {
    // The live feed is the processor's blurred stream, whatever the library holds.
    if (state.mode === "live") return "BLURRED";
    if (item && reviewActive()) return item.type === "video" && item.identityReviewPreviewUrl ? "PROCESSED FRAME" : "REVIEW SOURCE";
    if (item && hasFramePreview(item)) return "PROCESSED FRAME";
    // Pending means the saved file lags behind: without one there is nothing to update.
    if (item && item.outputPath && features.changesPending(item)) return "UPDATE PENDING";
    if (item && state.processingActive && item.processingPreviewUrl) return "PROCESSING PREVIEW";
    if (state.activeCanvasTab === "preview") return item?.outputPreviewUrl && !state.processingActive ? "BLURRED" : "SOURCE";
    // While its export runs, a file's after layer holds its own source picture.
    if (item && state.processingActive && WAITING_STATUSES.includes(item.processingStatus)) return "SOURCE";
    return "BLURRED";
  }

  function clipAfter(): void {
    const after = layer("after");
    if (after) {
      const split = state.activeCanvasTab === "compare" ? state.compareSplitPct : 0;
      after.style.clipPath = split ? `inset(0 0 0 ${split}%)` : "";
      // Where the seen part of the after layer starts, for the words it may show there.
      after.style.setProperty("--after-visible-left", `${split}%`);
    }
    const divider = byId("divider");
    if (divider) divider.style.left = `${state.compareSplitPct}%`;
  }

  function updateTags(): void {
    const view = compare();
    if (!view) return;
    view.classList.toggle("preview-mode", state.activeCanvasTab !== "compare");
    clipAfter();
    const left = view.querySelector(".tag.l");
    if (left) left.textContent = "ORIGINAL";
    const right = view.querySelector(".tag.r");
    if (right) right.textContent = rightTagText(studio.selectedItem());
  }

  function clearLayers(keepId: string | null): void {
    for (const name of ["before", "after"] as const) {
      const target = layer(name);
      if (!target) continue;
      for (const child of [...target.children]) {
        const kept =
          child instanceof HTMLImageElement && keepId !== null && child.dataset.mediaId === keepId && child.className === "media-preview-element";
        if (kept) continue;
        if (child instanceof HTMLVideoElement) {
          // A removed player keeps loading until it is collected, and with it one of the shell's
          // few media connections: it lets its file go now.
          try {
            if (!child.paused) child.pause();
            child.removeAttribute("src");
            child.load();
          } catch {
            // a video the web view already dropped
          }
        }
        child.remove();
      }
      target.classList.remove("has-message");
    }
    for (const box of doc.querySelectorAll(".region-box")) box.remove();
    byId("detectionOverlay")?.replaceChildren();
    features.closePersonPopover();
    features.clearRegionInteraction();
    const after = layer("after");
    if (after) after.style.clipPath = "";
  }

  function showMessage(target: HTMLElement | null, text: string): void {
    if (!target) return;
    const message = doc.createElement("div");
    message.className = "layer-message";
    message.textContent = text;
    target.append(message);
    target.classList.add("has-message");
  }

  // An image swap loads the new picture off-screen first, so the old one stays until the new one
  // can be shown; only the latest asked-for picture is shown.
  function swapImage(element: HTMLImageElement, url: string): void {
    if (element.dataset.wantedSrc === url || element.getAttribute("src") === url) return;
    element.dataset.wantedSrc = url;
    const loader = new Image();
    const show = () => {
      if (element.isConnected && element.dataset.wantedSrc === url) element.src = url;
    };
    const failed = () => {
      if (element.isConnected && element.dataset.wantedSrc === url) {
        studio.setStatus("The updated image preview could not be loaded. The previous preview is still shown.", false);
      }
    };
    loader.src = url;
    if (typeof loader.decode === "function") loader.decode().then(show, failed);
    else {
      loader.onload = show;
      loader.onerror = failed;
    }
  }

  function putPicture(target: HTMLElement | null, url: string, item: MediaItem, options: PictureOptions = {}): void {
    if (!target) return;
    const kind = options.kind ?? item.type;
    const present = mediaIn(target);
    if (kind === "image" && !options.className && present instanceof HTMLImageElement && present.dataset.mediaId === item.id && present.className === "media-preview-element") {
      swapImage(present, url);
      return;
    }
    const redrawOverlays = () => {
      features.redrawRegionBoxes();
      features.redrawReviewOverlay();
    };
    const isAfter = target.classList.contains("after");
    if (kind === "video") {
      const video = doc.createElement("video");
      video.className = ["media-preview-element", options.className].filter(Boolean).join(" ");
      video.dataset.mediaId = item.id;
      video.muted = true;
      video.loop = false;
      video.playsInline = true;
      video.autoplay = false;
      video.preload = "metadata";
      video.controls = false;
      video.setAttribute("aria-label", isAfter ? "Blurred video preview" : "Original video preview");
      video.addEventListener("loadeddata", redrawOverlays, { once: true });
      // Hidden until the first look's seek is in; that seek is the monitor's own, not the user's.
      let settling = true;
      const settled = () => {
        settling = false;
        video.style.visibility = "";
      };
      video.style.visibility = "hidden";
      video.addEventListener("seeked", (event) => {
        if (!settling) return;
        settled();
        event.stopImmediatePropagation();
      });
      video.addEventListener("playing", settled, { once: true });
      video.addEventListener("loadedmetadata", () => {
        if (Number.isFinite(video.duration) && video.duration > 0 && video.duration !== item.durationSeconds) {
          item.durationSeconds = video.duration;
          // The ruler and the times were drawn for a duration not known then.
          if (state.selectedMediaId === item.id) {
            features.redrawTimeline(item);
            features.redrawPlayhead(item);
          }
        }
        const wanted = item.playbackTime ?? 0;
        const limit = Number.isFinite(video.duration) && video.duration > 0 ? video.duration : wanted;
        // The web view keeps painting the frame it decoded before it turned the clip upright (a
        // phone clip shows sideways and squashed) until it decodes another, and a seek to where the
        // clip already is decodes none: the first look goes a hair past and shows once it is in.
        let target = clamp(wanted, 0, limit);
        if (target === video.currentTime) target = target + FIRST_LOOK_STEP_SECONDS <= limit ? target + FIRST_LOOK_STEP_SECONDS : target - FIRST_LOOK_STEP_SECONDS;
        try {
          video.currentTime = Math.max(0, target);
        } catch {
          // a video that cannot seek yet starts at 0
          settled();
        }
        redrawOverlays();
      });
      video.addEventListener(
        "error",
        () => {
          // One the monitor took away and let go of has nothing to say.
          if (!video.isConnected) return;
          const wasResult = url === item.outputPreviewUrl;
          video.remove();
          showMessage(target, wasResult ? "The saved result could not be previewed here. Use Open or Show to review the file." : "This video could not be previewed in the monitor.");
          features.pausePlayback();
        },
        { once: true },
      );
      video.src = playableMediaUrl(url);
      target.prepend(video);
      features.videoElementAdded(video, item);
      return;
    }
    const image = doc.createElement("img");
    image.className = ["media-preview-element", options.className].filter(Boolean).join(" ");
    image.dataset.mediaId = item.id;
    image.draggable = false;
    image.alt = options.alt ?? (options.className === "processing-frame" ? "Latest processed video frame" : item.name || "Media preview");
    image.addEventListener("load", redrawOverlays, { once: true });
    image.src = url;
    target.prepend(image);
  }

  function renderLayers(item: MediaItem | null): void {
    const keep = item && item.type === "image" && item.previewUrl && !reviewActive() && !state.processingActive ? item.id : null;
    clearLayers(keep);
    const before = layer("before");
    const after = layer("after");
    const compareTab = state.activeCanvasTab === "compare";
    if (!item || !item.previewUrl) {
      showMessage(after, "Select a local image or video to load it into the monitor.");
      updateTags();
      return;
    }
    const source = item.previewUrl;
    if (reviewActive()) {
      const reviewSource = item.identityReviewSourceUrl ?? null;
      const sourceOptions = (kind: "image" | "video"): PictureOptions => ({ kind, className: "identity-review-source", alt: `Original review frame for ${item.name}` });
      const sourceUrl = reviewSource ?? source;
      const sourceKind = reviewSource ? "image" : item.type;
      if (item.type === "video" && compareTab) putPicture(before, sourceUrl, item, sourceOptions(sourceKind));
      if (item.identityReviewPreviewUrl) {
        putPicture(after, item.identityReviewPreviewUrl, item, { kind: "image", className: "identity-review-preview", alt: `Blurred review frame for ${item.name}` });
      } else {
        putPicture(after, sourceUrl, item, sourceOptions(sourceKind));
      }
      updateTags();
      features.redrawReviewOverlay();
      return;
    }
    if (hasFramePreview(item)) {
      if (compareTab && item.framePreviewSourceUrl) {
        putPicture(before, item.framePreviewSourceUrl, item, { kind: "image", className: "frame-preview-source", alt: `Original frame from ${item.name}` });
      }
      putPicture(after, item.framePreviewResultUrl!, item, { kind: "image", className: "frame-preview-result", alt: `Processed frame preview for ${item.name}` });
      updateTags();
      features.redrawRegionBoxes();
      return;
    }
    if (state.processingActive) {
      if (item.processingPreviewUrl) {
        putPicture(after, item.processingPreviewUrl, item, { kind: "image", className: "processing-frame" });
        updateTags();
        return;
      }
      if (WAITING_STATUSES.includes(item.processingStatus)) {
        putPicture(after, source, item);
        updateTags();
        return;
      }
    }
    if (compareTab) {
      putPicture(before, source, item);
      if (item.outputPreviewUrl) putPicture(after, item.outputPreviewUrl, item);
      else {
        // The original kept from the single view would show beside the message as if blurred.
        mediaIn(after)?.remove();
        showMessage(after, "Process this file to generate the blurred output.");
      }
    } else {
      putPicture(after, item.outputPreviewUrl || source, item);
    }
    updateTags();
    features.redrawRegionBoxes();
    features.redrawReviewOverlay();
  }

  function applyZoom(): void {
    state.canvasZoomPct = clampZoom(state.canvasZoomPct);
    const zoom = state.canvasZoomPct;
    const pane = byId("previewPane");
    if (pane) {
      pane.style.setProperty("--canvas-zoom", zoomScaleText(zoom));
      pane.style.transform = `scale(${zoomScaleText(zoom)})`;
    }
    const label = byId("zoomLabel");
    if (label) label.textContent = `${Math.round(zoom)}%`;
    byId("stage")?.classList.toggle("is-zoomed", zoom !== 100);
    const out = doc.querySelector<HTMLButtonElement>('[data-zoom-action="out"]');
    if (out) out.disabled = zoom <= MIN_ZOOM_PCT;
    const zoomIn = doc.querySelector<HTMLButtonElement>('[data-zoom-action="in"]');
    if (zoomIn) zoomIn.disabled = zoom >= MAX_ZOOM_PCT;
  }

  function zoomBy(step: number): void {
    state.canvasZoomPct = clampZoom(state.canvasZoomPct + step);
    applyZoom();
  }

  function showPanel(id: string, shown: boolean): void {
    const panel = byId(id);
    if (!panel) return;
    panel.classList.toggle("show", shown);
    if (id === "timelinePanel") {
      panel.setAttribute("aria-hidden", String(!shown));
      panel.inert = !shown;
    }
  }

  function refreshMonitor(): void {
    const item = studio.selectedItem();
    features.redrawRosters();
    if (!item) {
      byId("previewPane")?.classList.remove("show");
      showPanel("transportBar", false);
      showPanel("timelinePanel", false);
      clearLayers(null);
      features.redrawRegionBoxes();
    } else {
      byId("previewPane")?.classList.add("show");
      applyZoom();
      byId("liveBadge")?.classList.remove("show");
      renderLayers(item);
      features.redrawRegionBoxes();
      const video = item.type === "video";
      showPanel("transportBar", video);
      showPanel("timelinePanel", video);
      if (video) {
        const set = (id: string, text: string) => {
          const element = byId(id);
          if (element) element.textContent = text;
        };
        set("totalTime", timeText(item.durationSeconds ?? 0));
        set("curTime", timeText(item.playbackTime ?? 0));
        set("clipName", item.name);
        features.redrawTimeline(item);
        features.redrawPlayhead(item);
      }
    }
    features.refreshSavedResult();
    features.refreshFramePreviewButton();
  }

  function setTab(tab: "preview" | "compare"): void {
    state.activeCanvasTab = tab;
    for (const button of doc.querySelectorAll<HTMLElement>(".tabs .tab")) {
      const active = button.dataset.tab === tab;
      button.classList.toggle("active", active);
      button.setAttribute("aria-pressed", String(active));
    }
  }

  function selectTool(name: string): void {
    state.activeTool = name;
    for (const button of doc.querySelectorAll<HTMLElement>(".tool-btn")) button.classList.toggle("active", button.dataset.tool === name);
    byId("stage")?.classList.toggle("zoom-active", name === "zoom");
    features.refreshRegionOptions();
  }

  for (const button of doc.querySelectorAll<HTMLElement>(".tabs .tab")) {
    studio.on(button, "click", () => {
      features.pausePlayback();
      const item = studio.selectedItem();
      if (reviewActive() && item?.type === "image") features.endReview(false);
      setTab(button.dataset.tab === "compare" ? "compare" : "preview");
      renderLayers(studio.selectedItem());
    });
  }

  for (const button of doc.querySelectorAll<HTMLElement>(".tool-btn")) {
    studio.on(button, "click", () => {
      const tool = button.dataset.tool ?? "select";
      if (tool === "people") {
        features.peopleToolClicked();
        return;
      }
      if (reviewActive()) features.endReview(false);
      selectTool(tool);
      if (tool === "region") features.pausePlayback();
      if (tool === "zoom") zoomBy(ZOOM_STEP);
    });
  }

  for (const button of doc.querySelectorAll<HTMLElement>("[data-zoom-action]")) {
    studio.on(button, "click", (event) => {
      event.stopPropagation();
      const action = button.dataset.zoomAction;
      if (action === "fit") state.canvasZoomPct = 100;
      else state.canvasZoomPct = clampZoom(state.canvasZoomPct + (action === "in" ? ZOOM_STEP : -ZOOM_STEP));
      applyZoom();
    });
  }

  studio.on(byId("stage"), "wheel", (event) => {
    if (state.activeTool !== "zoom") return;
    event.preventDefault();
    zoomBy((event as WheelEvent).deltaY < 0 ? ZOOM_STEP : -ZOOM_STEP);
  });
  studio.on(compare(), "click", (event) => {
    if (state.activeTool !== "zoom" || (event.target as Element | null)?.closest?.("#divider")) return;
    zoomBy(ZOOM_STEP);
  });

  studio.on(byId("divider"), "pointerdown", (event) => {
    event.stopPropagation();
    event.preventDefault();
    dividerDragging = true;
  });
  studio.on(win, "pointermove", (event) => {
    if (!dividerDragging) return;
    const box = boxOf(compare());
    if (!box || box.width <= 0) return;
    state.compareSplitPct = clamp((((event as PointerEvent).clientX - box.left) / box.width) * 100, MIN_SPLIT_PCT, MAX_SPLIT_PCT);
    clipAfter();
  });
  studio.on(win, "pointerup", () => {
    dividerDragging = false;
  });

  applyZoom();
  clipAfter();

  return { refreshMonitor, renderLayers, setTab, updateTags, selectTool, pictureRect };
}
