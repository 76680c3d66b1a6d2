// Person review: the people found in a preview or a review frame, outlined on the monitor, each
// with a rule (keep visible, always blur, or the default) kept per file and sent with every job.
// A video's review frames must come from the detections of its finished export.
import { asObject, errorText, finiteNumber, isObject, JsonObject, nonEmptyText } from "../helpers/values";
import { itemSignatures, settingsSnapshot, videoFrameRequest } from "./job_requests";
import { writeAttribute, writeText } from "../helpers/dom_text";
import { plural } from "./media_texts";
import { clamp, placedBox, plainRect } from "./region_geometry";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";

export const REVIEW_SEEK_DELAY_MS = 160;
const MIN_BOX_SIDE = 0.001;
const POPOVER_GAP = 10;

export type Rule = "unblur" | "blur";
export type Scope = "identity" | "track" | "detection";

export interface NormalizedBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ReviewEntry {
  id: string;
  class_name: "face" | "body" | "plate";
  bbox: number[] | null;
  normalizedBox: NormalizedBox;
  confidence: number;
  track_id: unknown;
  identity_id: string | null;
  policy_key: string | null;
  staff_label: string | null;
  cropDataUrl: string | null;
  policy: Rule;
  defaultPolicy: Rule;
  blurred: boolean;
  selectable: boolean;
  selection_scope: Scope | null;
  disabled_reason: string | null;
  displayIndex: number;
  label: string;
}

export interface RuleRecord {
  label: string;
  class_name: string;
  confidence: number;
  crop_data_url?: string;
  selection_scope: Scope;
  track_id: unknown;
  identity_id: string | null;
  policy: Rule | null;
  timestamp_ms: number | null;
}

const capitalised = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);
const textOrNull = (value: unknown) => (typeof value === "string" ? value : null);
const unit = (value: unknown) => clamp(finiteNumber(value) ?? 0, 0, 1);
const SCOPES = ["identity", "track", "detection"];

export function identityKey(record: unknown): string | null {
  const value = asObject(record);
  return nonEmptyText(value.identity_id) ?? nonEmptyText(value.policy_key);
}

function entryClass(value: unknown): ReviewEntry["class_name"] {
  return value === "body" || value === "plate" ? value : "face";
}

// Review entries of one frame, largest box first; records without a usable box are left out.
export function reviewEntries(detections: unknown, frameWidth: number, frameHeight: number): ReviewEntry[] {
  if (!Array.isArray(detections)) return [];
  const counts = new Map<string, number>();
  const entries: ReviewEntry[] = [];
  detections.forEach((raw, position) => {
    if (!isObject(raw)) return;
    const className = entryClass(raw.class_name);
    const bbox = Array.isArray(raw.bbox) && raw.bbox.length >= 4 ? raw.bbox.slice(0, 4).map((value) => finiteNumber(value) ?? 0) : null;
    let corners: number[] | null = null;
    if (Array.isArray(raw.normalized_bbox)) corners = raw.normalized_bbox.slice(0, 4).map(unit);
    else if (bbox && frameWidth > 0 && frameHeight > 0) corners = [bbox[0] / frameWidth, bbox[1] / frameHeight, bbox[2] / frameWidth, bbox[3] / frameHeight].map(unit);
    if (!corners) return;
    const [x1, y1, x2, y2] = [0, 1, 2, 3].map((index) => corners![index] ?? 0);
    const box = { x: Math.min(x1, x2), y: Math.min(y1, y2), width: Math.abs(x2 - x1), height: Math.abs(y2 - y1) };
    if (box.width < MIN_BOX_SIDE || box.height < MIN_BOX_SIDE) return;
    const displayIndex = (counts.get(className) ?? 0) + 1;
    counts.set(className, displayIndex);
    const scope = typeof raw.selection_scope === "string" && SCOPES.includes(raw.selection_scope) ? (raw.selection_scope as Scope) : null;
    entries.push({
      id: raw.id !== undefined && raw.id !== null ? String(raw.id) : `${className}:${position}`,
      class_name: className,
      bbox,
      normalizedBox: box,
      confidence: finiteNumber(raw.confidence) ?? 0,
      track_id: raw.track_id ?? null,
      identity_id: textOrNull(raw.identity_id),
      policy_key: textOrNull(raw.policy_key),
      staff_label: textOrNull(raw.staff_label),
      cropDataUrl: textOrNull(raw.crop_data_url),
      policy: raw.policy === "unblur" ? "unblur" : "blur",
      defaultPolicy: raw.default_policy === "unblur" ? "unblur" : "blur",
      blurred: raw.blurred !== false,
      selectable: raw.selectable !== false,
      selection_scope: scope,
      disabled_reason: textOrNull(raw.disabled_reason),
      displayIndex,
      label: `${capitalised(className)} ${displayIndex}`,
    });
  });
  const area = (entry: ReviewEntry) => entry.normalizedBox.width * entry.normalizedBox.height;
  return entries.sort((a, b) => area(b) - area(a));
}

export function isSelectable(entry: ReviewEntry, target: string): boolean {
  return entry.class_name !== "plate" && entry.class_name === target && entry.selectable && identityKey(entry) !== null;
}

export function reasonText(entry: ReviewEntry | null, target: string): string {
  if (!entry) return "This detection is unavailable.";
  if (entry.class_name === "plate") return "License plates stay blurred for privacy.";
  if (entry.class_name === target) return entry.disabled_reason ?? "No stable identity was found. Choose a clearer frame.";
  return `Identity matching is currently set to ${target === "body" ? "Body" : "Face"}.`;
}

export function ruleScope(entry: { selection_scope?: Scope | null } | null, record: RuleRecord | null, key: string | null): Scope {
  const given = entry?.selection_scope ?? record?.selection_scope ?? null;
  if (given) return given;
  if (key?.startsWith("track:")) return "track";
  return key ? "identity" : "detection";
}

const SHORT_SCOPE: Record<Scope, string> = { track: "tracked appearance", identity: "same person", detection: "this frame" };

export function startPersonReview(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = (id: string) => doc.getElementById(id);
  let activeEntry: ReviewEntry | null = null;
  let popoverButton: HTMLElement | null = null;

  // Read in place: the rosters are redrawn on every settings input.
  const detection = () => asObject(asObject(win.__VELLUMO_PROCESSING_SETTINGS__?.settings).detection);
  const target = () => (detection().selectiveBlurTarget === "body" ? "body" : "face");
  const selectiveOn = () => detection().selectiveBlur === true;
  const entriesOf = (item: MediaItem | null) => (item && Array.isArray(item.detections) ? (item.detections as ReviewEntry[]) : []);
  const policyOf = (item: MediaItem) => (item.identityPolicy ??= {}) as Record<string, Rule>;
  const metaOf = (item: MediaItem) => (item.identityRuleMeta ??= {}) as Record<string, RuleRecord>;
  const playheadMs = (item: MediaItem) => Math.max(0, Math.round((item.playbackTime ?? 0) * 1000));
  const mainVideo = () => doc.querySelector<HTMLVideoElement>("#compare > .after video.media-preview-element, #compare > .before video.media-preview-element");

  function recordFrom(item: MediaItem, entry: ReviewEntry, key: string, rule: Rule | null): RuleRecord {
    const previous = metaOf(item)[key];
    const record: RuleRecord = {
      label: entry.label,
      class_name: entry.class_name,
      confidence: entry.confidence,
      selection_scope: entry.selection_scope ?? (entry.track_id !== null ? "track" : entry.identity_id ? "identity" : "detection"),
      track_id: entry.track_id,
      identity_id: entry.identity_id,
      policy: rule,
      timestamp_ms: item.type === "video" ? playheadMs(item) : previous?.timestamp_ms ?? null,
    };
    if (entry.cropDataUrl) record.crop_data_url = entry.cropDataUrl;
    return record;
  }

  // --- entries, availability and explanations ------------------------------------------------

  function takeOverDetections(item: MediaItem, result: JsonObject): void {
    const width = finiteNumber(result.source_width) ?? item.identitySourceWidth ?? 0;
    const height = finiteNumber(result.source_height) ?? item.identitySourceHeight ?? 0;
    item.identitySourceWidth = width;
    item.identitySourceHeight = height;
    const entries = reviewEntries(result.detections, width, height);
    item.detections = entries;
    const policy = policyOf(item);
    for (const entry of entries) {
      const key = identityKey(entry);
      if (key && policy[key]) metaOf(item)[key] = recordFrom(item, entry, key, policy[key]);
    }
    if (item.id === state.selectedMediaId && selectiveOn() && entries.length > 0 && !item.identityRosterSeen) {
      item.identityRosterSeen = true;
      setTimeout(() => openPeopleSection(true), 0);
    }
  }

  function resetDetectionOnlyRules(item: MediaItem): number {
    const policy = policyOf(item);
    let removed = 0;
    for (const entry of entriesOf(item)) {
      const key = identityKey(entry);
      if (entry.selection_scope !== "detection" || !key || !policy[key]) continue;
      delete policy[key];
      delete metaOf(item)[key];
      removed += 1;
    }
    if (removed > 0) {
      item.identityPolicyDirty = true;
      features.recheckPendingMarks();
    }
    return removed;
  }

  const exported = (item: MediaItem) => Boolean(item.processedAt && item.outputPath);
  const currentDetectionSignature = (item: MediaItem) => itemSignatures(studio, item).detectionSignature;
  const ruleCount = (item: MediaItem) => Object.keys(policyOf(item)).length;

  function reviewAvailable(item: MediaItem): boolean {
    return (
      exported(item) &&
      !["queued", "running", "cancelling"].includes(item.processingStatus) &&
      item.videoDetectionCacheAvailable === true &&
      Boolean(item.videoDetectionSignature) &&
      item.videoDetectionSignature === currentDetectionSignature(item)
    );
  }

  function reviewExplanation(item: MediaItem): string {
    const rules = ruleCount(item);
    const saved = plural(rules, "saved rule");
    if (!exported(item)) return "Blur & save this video first; person review reuses its completed detections.";
    if (item.videoDetectionCacheAvailable !== true || !item.videoDetectionSignature) {
      return rules > 0
        ? `The completed detection cache is unavailable. Reset the ${saved} before processing this video again to rebuild the cache.`
        : "The completed detection cache is unavailable. Process this video again to rebuild it.";
    }
    if (item.videoDetectionSignature === currentDetectionSignature(item)) return "Finish processing this video before reviewing people.";
    return rules > 0
      ? `Detection settings changed. Reset the ${saved} before processing this video again to align new detections.`
      : "Detection settings changed. Process this video again to align new detections.";
  }

  // --- review on and off ---------------------------------------------------------------------

  function startReview(): void {
    const item = studio.selectedItem();
    if (!item) return studio.setStatus("Select an image or video before reviewing people.", false);
    if (!item.path) return studio.setStatus("Selective Blur review requires media selected from disk.", false);
    if (!selectiveOn()) {
      studio.setStatus("Turn on Selective Blur before reviewing people.", false);
      studio.logLine("Selective Blur review is unavailable while Selective Blur is off.", true);
      return;
    }
    if (item.type === "video" && !reviewAvailable(item)) {
      const text = reviewExplanation(item);
      studio.setStatus(text, false);
      studio.logLine(text);
      return;
    }
    openPeopleSection(true);
    features.pausePlayback();
    features.clearFramePreview(item, false);
    features.hideResultCard();
    state.identityReviewPreviousTab = state.activeCanvasTab;
    state.identityReviewActive = true;
    state.identityReviewError = null;
    state.activeDetectionId = null;
    state.activeManualRegionId = null;
    features.selectTool("people");
    features.setTab("preview");
    features.renderLayers(item);
    updateReviewBar();
    if (item.type === "video") requestReviewFrame(false);
    else if (entriesOf(item).length > 0) redrawReviewOverlay();
    else {
      state.identityReviewBusy = true;
      updateReviewBar();
      features.scheduleAutomaticPreview("identity-review");
    }
    studio.setStatus("Selective Blur review ready.", false);
  }

  function endReview(redraw: boolean): void {
    if (!state.identityReviewActive) return;
    if (state.identityReviewTimer !== null) clearTimeout(state.identityReviewTimer);
    state.identityReviewTimer = null;
    state.identityReviewSeq += 1;
    state.identityReviewActive = false;
    state.identityReviewBusy = false;
    state.identityReviewError = null;
    closePersonPopover();
    byId("detectionOverlay")?.replaceChildren();
    features.selectTool("select");
    features.setTab(state.identityReviewPreviousTab === "compare" ? "compare" : "preview");
    updateReviewBar();
    if (redraw === false) return;
    const item = studio.selectedItem();
    features.renderLayers(item);
    if (item?.type === "video" && features.changesPending(item)) {
      features.refreshSavedResult();
      studio.renderLibrary();
      win.dispatchEvent(new CustomEvent("vellumo:inspector-section", { detail: { section: "output" } }));
      studio.setStatus("Review complete. Changes are pending; choose Export updated video to update only this file.", false);
    }
  }

  function peopleToolClicked(): void {
    if (state.identityReviewActive) endReview(true);
    else startReview();
  }

  function reviewPreviewDone(item: MediaItem, error: string | null): void {
    if (!state.identityReviewActive || item.id !== state.selectedMediaId) return;
    state.identityReviewBusy = false;
    state.identityReviewError = error;
    redrawReviewOverlay();
  }

  // --- video review frames -------------------------------------------------------------------

  function requestReviewFrame(delayed: boolean): void {
    if (state.identityReviewTimer !== null) clearTimeout(state.identityReviewTimer);
    state.identityReviewTimer = null;
    if (!state.identityReviewActive) return;
    const item = studio.selectedItem();
    if (item?.type !== "video") return;
    state.identityReviewSeq += 1;
    const dropped = Boolean(item.identityReviewSourceUrl || item.identityReviewPreviewUrl || entriesOf(item).length);
    item.identityReviewSourceUrl = null;
    item.identityReviewPreviewUrl = null;
    item.detections = [];
    closePersonPopover();
    byId("detectionOverlay")?.replaceChildren();
    state.identityReviewBusy = true;
    // What the last frame's failure said is not said of the next one.
    state.identityReviewError = null;
    if (dropped) features.renderLayers(item);
    updateReviewBar();
    state.identityReviewTimer = setTimeout(() => {
      state.identityReviewTimer = null;
      void fetchReviewFrame();
    }, delayed ? REVIEW_SEEK_DELAY_MS : 0);
  }

  const CACHE_WORDS = ["completed detection cache", "detection signature", "detection settings"];

  async function fetchReviewFrame(): Promise<void> {
    const item = studio.selectedItem();
    if (!state.identityReviewActive || item?.type !== "video" || !item.path) return;
    const bridge = studio.bridge();
    if (typeof bridge?.createProcessingJob !== "function") {
      state.identityReviewBusy = false;
      state.identityReviewError = "Video frame review backend is unavailable.";
      updateReviewBar();
      return;
    }
    state.identityReviewSeq += 1;
    const seq = state.identityReviewSeq;
    const playing = finiteNumber(mainVideo()?.currentTime);
    const at = Math.max(0, playing ?? item.playbackTime ?? 0);
    const snapshot = settingsSnapshot(win);
    const signature = itemSignatures(studio, item, snapshot).detectionSignature;
    state.identityReviewBusy = true;
    updateReviewBar();
    const stale = () => seq !== state.identityReviewSeq || !state.identityReviewActive || state.selectedMediaId !== item.id;
    let message: string;
    try {
      const reply = asObject(await bridge.createProcessingJob(videoFrameRequest(studio, item, snapshot, Math.round(at * 1000), true), () => !stale()));
      if (stale()) return;
      const result = asObject(reply.payload).result;
      if (reply.ok === true && isObject(result)) {
        takeOverDetections(item, result);
        item.identityReviewSourceUrl = nonEmptyText(result.source_data_url) ?? item.identityReviewSourceUrl ?? null;
        item.identityReviewPreviewUrl = nonEmptyText(result.preview_data_url);
        const timestamp = finiteNumber(result.timestamp_ms);
        if (timestamp !== null) item.playbackTime = Math.max(0, timestamp / 1000);
        const duration = finiteNumber(result.duration_ms);
        if (!(item.durationSeconds && item.durationSeconds > 0) && duration !== null && duration > 0) item.durationSeconds = duration / 1000;
        features.redrawPlayhead(item);
        state.identityReviewBusy = false;
        state.identityReviewError = null;
        features.renderLayers(item);
        redrawReviewOverlay();
        const pending = features.changesPending(item);
        studio.setStatus(
          pending
            ? `Reviewed frame aligned. ${ruleSummary(item) || "Selective Blur changes"} pending; export updated video to save this file.`
            : "Video frame ready for Selective Blur review.",
          false,
        );
        return;
      }
      message = nonEmptyText(reply.message) ?? "The selected video frame could not be reviewed.";
    } catch (error) {
      if (stale()) return;
      message = errorText(error);
    }
    const lower = message.toLowerCase();
    if (CACHE_WORDS.some((words) => lower.includes(words))) {
      if (signature === item.videoDetectionSignature && (lower.includes("no longer available") || lower.includes("does not contain"))) {
        item.videoDetectionCacheAvailable = false;
      }
      endReview(false);
      message = reviewExplanation(item);
    }
    state.identityReviewBusy = false;
    state.identityReviewError = message;
    byId("detectionOverlay")?.replaceChildren();
    updateReviewBar();
    studio.setStatus(`Video frame review failed: ${message}`, false);
    studio.logLine(`Video frame review failed: ${message}`, true);
  }

  // --- overlay and review bar ----------------------------------------------------------------

  function ruleOf(item: MediaItem, entry: ReviewEntry): Rule | null {
    const key = identityKey(entry);
    return key ? policyOf(item)[key] ?? null : null;
  }

  function redrawReviewOverlay(): void {
    // In live mode the overlay holds the live people's markers.
    if (state.mode === "live") return;
    const overlay = byId("detectionOverlay");
    overlay?.replaceChildren();
    const item = studio.selectedItem();
    if (!overlay || !state.identityReviewActive || !item || state.playing) return updateReviewBar();
    const picture = features.pictureRect();
    const frame = plainRect(byId("compare"));
    for (const entry of entriesOf(item)) {
      const selectable = isSelectable(entry, target());
      const rule = ruleOf(item, entry);
      const button = doc.createElement("button");
      button.type = "button";
      button.className = [
        "selective-detection",
        `target-${entry.class_name}`,
        rule === "unblur" ? "policy-keep" : rule === "blur" ? "policy-blur" : "",
        entry.id === state.activeDetectionId ? "is-focused" : "",
        selectable ? "" : "is-locked",
      ].filter(Boolean).join(" ");
      button.dataset.detectionId = entry.id;
      const placed = placedBox(frame, picture, entry.normalizedBox);
      button.style.left = `${placed.left}%`;
      button.style.top = `${placed.top}%`;
      button.style.width = `${placed.width}%`;
      button.style.height = `${placed.height}%`;
      if (!selectable) button.setAttribute("aria-disabled", "true");
      const shown = rule ?? (entry.defaultPolicy === "unblur" ? "default visible" : "default blur");
      const stateWords = shown === "unblur" ? "keep visible" : shown === "blur" ? "always blur" : shown;
      const percent = Math.round(entry.confidence * 100);
      button.setAttribute(
        "aria-label",
        `${entry.label}, ${stateWords}${entry.confidence > 0 ? `, confidence ${percent} percent` : ""}${selectable ? "" : ", unavailable for selection"}`,
      );
      button.title = selectable ? `Set a selective blur rule for ${entry.label}` : reasonText(entry, target());
      const label = doc.createElement("span");
      label.className = "detection-label";
      label.textContent = `${entry.label} · ${rule === "unblur" ? "Visible" : rule === "blur" ? "Blur" : selectable ? "Default" : "Locked"}`;
      button.append(label);
      button.addEventListener("click", (event) => {
        event.stopPropagation();
        openPopover(entry, button);
      });
      overlay.append(button);
    }
    updateReviewBar();
  }

  function updateReviewBar(): void {
    const bar = byId("identityReviewBar");
    const item = studio.selectedItem();
    const active = state.identityReviewActive;
    bar?.classList.toggle("show", active);
    bar?.classList.toggle("is-busy", active && state.identityReviewBusy);
    writeAttribute(bar, "aria-busy", String(active && state.identityReviewBusy));
    const copy = byId("identityReviewCopy");
    if (copy) {
      const [title, rest] = state.identityReviewError
        ? [null, state.identityReviewError]
        : state.identityReviewBusy
          ? ["Preparing review frame", ` · Aligning cached ${target()} detections.`]
          : [`Reviewing ${target() === "body" ? "bodies" : "faces"}`, " · Click a person to set a rule."];
      const strong = copy.firstChild;
      const same = title === null
        ? copy.childNodes.length === 1 && copy.firstChild?.nodeType === Node.TEXT_NODE && copy.textContent === rest
        : copy.childNodes.length === 2 && strong instanceof HTMLElement && strong.tagName === "STRONG" && strong.textContent === title && copy.lastChild?.textContent === rest;
      if (!same) {
        if (title === null) copy.replaceChildren(rest);
        else copy.replaceChildren(Object.assign(doc.createElement("strong"), { textContent: title }), rest);
      }
    }
    const entries = entriesOf(item);
    const selectable = entries.filter((entry) => isSelectable(entry, target())).length;
    const meta = byId("identityReviewMeta");
    writeText(meta, `${entries.length} detected${entries.length > 0 ? ` · ${selectable} selectable` : ""}`);
    const refresh = byId("refreshIdentityFrameBtn") as HTMLButtonElement | null;
    if (refresh) {
      if (refresh.hidden !== (item?.type !== "video")) refresh.hidden = item?.type !== "video";
      if (refresh.disabled !== state.identityReviewBusy) refresh.disabled = state.identityReviewBusy;
    }
    const done = byId("finishIdentityReviewBtn") as HTMLButtonElement | null;
    if (done) done.disabled = state.identityReviewBusy;
    byId("canvasHint")?.classList.toggle("show", active);
    redrawRosters();
  }

  // --- popover and rules ---------------------------------------------------------------------

  function openPopover(entry: ReviewEntry, button: HTMLElement): void {
    const item = studio.selectedItem();
    const popover = byId("identityPopover");
    const stage = popover?.parentElement;
    if (!item || !popover || !stage) return;
    activeEntry = entry;
    popoverButton = button;
    state.activeDetectionId = entry.id;
    state.activeDetectionButton = button;
    for (const other of doc.querySelectorAll(".selective-detection")) other.classList.toggle("is-focused", other === button);
    const set = (id: string, text: string) => {
      const element = byId(id);
      if (element) element.textContent = text;
    };
    set("identityPopoverTitle", entry.label);
    set(
      "identityPopoverScope",
      item.type === "video"
        ? entry.selection_scope === "track"
          ? "Rule applies to this tracked appearance in the cached video."
          : "Rule applies to this person throughout the video."
        : "Rule applies to this image.",
    );
    const selectable = isSelectable(entry, target());
    const actions = byId("identityPolicyActions");
    const note = byId("identityPopoverNote");
    if (actions) actions.hidden = !selectable;
    if (note) {
      note.hidden = selectable;
      note.textContent = selectable ? "" : reasonText(entry, target());
    }
    popover.classList.add("show");
    const width = popover.offsetWidth || 286;
    const height = popover.offsetHeight || 180;
    const area = stage.getBoundingClientRect();
    const box = button.getBoundingClientRect();
    let left = box.right - area.left + POPOVER_GAP;
    if (left + width > area.width - POPOVER_GAP) left = box.left - area.left - width - POPOVER_GAP;
    left = Math.max(POPOVER_GAP, Math.min(left, area.width - width - POPOVER_GAP));
    const top = Math.max(POPOVER_GAP, Math.min(box.top - area.top, area.height - height - POPOVER_GAP));
    popover.style.left = `${left}px`;
    popover.style.top = `${top}px`;
    const focus = selectable ? actions?.querySelector<HTMLElement>("[data-identity-policy]") : byId("identityPopoverClose");
    focus?.focus({ preventScroll: true });
  }

  function closePersonPopover(returnFocus = false): void {
    const popover = byId("identityPopover");
    if (!popover?.classList.contains("show")) return;
    popover.classList.remove("show");
    if (returnFocus && popoverButton?.isConnected) popoverButton.focus({ preventScroll: true });
  }

  function setRule(item: MediaItem, key: string, choice: Rule | "default", entry: ReviewEntry | null): void {
    const policy = policyOf(item);
    const before = policy[key] ?? null;
    let changed = false;
    if (choice === "default") {
      if (before) {
        delete policy[key];
        delete metaOf(item)[key];
        changed = true;
      }
    } else {
      policy[key] = choice;
      if (entry) metaOf(item)[key] = recordFrom(item, entry, key, choice);
      changed = before !== choice;
    }
    if (changed) {
      item.identityPolicyDirty = true;
      features.recheckPendingMarks();
    }
    afterRuleChange(item);
    const scope = ruleScope(entry, metaOf(item)[key] ?? null, key);
    let message: string;
    if (choice === "default") {
      if (item.type === "video") {
        message = features.changesPending(item)
          ? "Rule reset. Other changes are still pending; export the updated video when ready."
          : "Rule reset. The saved video is up to date.";
      } else message = "Selective Blur rule reset to default.";
    } else {
      const becomes = choice === "unblur" ? "remain visible" : "always be blurred";
      if (item.type === "video") {
        message = `${scope === "track" ? "This tracked appearance" : "This person"} will ${becomes} in the updated video. Export updated video to save this change.`;
      } else message = `This person will ${becomes} in this image.`;
    }
    features.refreshSavedResult();
    studio.renderLibrary();
    studio.setStatus(message, false);
  }

  function afterRuleChange(item: MediaItem): void {
    redrawRosters();
    redrawReviewOverlay();
    if (item.type === "image") {
      item.autoProcessContentSignature = null;
      features.scheduleAutomaticPreview("identity-policy");
    } else {
      features.clearFramePreview(item, true);
      features.invalidateTimelines();
      if (state.identityReviewActive) requestReviewFrame(false);
    }
  }

  function clearRules(): void {
    const item = studio.selectedItem();
    if (!item) return;
    const had = ruleCount(item) > 0;
    item.identityPolicy = {};
    item.identityRuleMeta = {};
    if (had) {
      item.identityPolicyDirty = true;
      features.recheckPendingMarks();
    }
    afterRuleChange(item);
    features.refreshSavedResult();
    studio.renderLibrary();
    studio.setStatus(
      item.type === "video" && features.changesPending(item)
        ? "Selective Blur rules cleared. Other changes are still pending export."
        : "Selective Blur rules cleared for this file.",
      false,
    );
  }

  // --- roster --------------------------------------------------------------------------------

  interface RosterEntry {
    key: string;
    detection: ReviewEntry | null;
    record: RuleRecord | null;
    saved: boolean;
  }

  function rosterEntries(item: MediaItem): RosterEntry[] {
    const policy = policyOf(item);
    const seen = new Set<string>();
    const present: RosterEntry[] = [];
    for (const entry of entriesOf(item)) {
      if (entry.class_name !== target()) continue;
      const keyed = identityKey(entry);
      const key = keyed ?? `detection:${entry.id}`;
      if (seen.has(key)) continue;
      seen.add(key);
      present.push({ key, detection: entry, record: keyed ? metaOf(item)[keyed] ?? null : null, saved: false });
    }
    present.sort((a, b) => {
      const ruled = Number(Boolean(policy[b.key])) - Number(Boolean(policy[a.key]));
      if (ruled !== 0) return ruled;
      const [boxA, boxB] = [a.detection!.normalizedBox, b.detection!.normalizedBox];
      return Math.abs(boxA.y - boxB.y) > 0.04 ? boxA.y - boxB.y : boxA.x - boxB.x;
    });
    const saved = Object.keys(policy)
      .filter((key) => !seen.has(key))
      .map((key) => ({ key, detection: null, record: metaOf(item)[key] ?? null, saved: true }));
    return [...present, ...saved];
  }

  function ruleSummary(item: MediaItem): string {
    const policy = policyOf(item);
    let people = 0;
    let tracked = 0;
    for (const entry of rosterEntries(item)) {
      if (!policy[entry.key]) continue;
      if (ruleScope(entry.detection, entry.record, entry.key) === "track") tracked += 1;
      else people += 1;
    }
    return [people > 0 ? plural(people, "person rule") : "", tracked > 0 ? plural(tracked, "tracked-appearance rule") : ""].filter(Boolean).join(" · ");
  }

  function frameTime(seconds: number): string {
    const minutes = Math.floor(seconds / 60);
    const rest = seconds - minutes * 60;
    return `${String(minutes).padStart(2, "0")}:${rest.toFixed(1).padStart(4, "0")}`;
  }

  let shownList: { list: HTMLElement; key: string } | null = null;

  function redrawRosters(): void {
    features.renderLiveRoster();
    const item = studio.selectedItem();
    const roster = byId("selectionRoster");
    const on = selectiveOn();
    const busy = state.identityReviewBusy || (item?.type === "image" && state.autoProcessingActive);
    const locked = state.identityReviewBusy || state.processingActive;
    const unavailable = item?.type === "video" && !reviewAvailable(item);
    writeAttribute(roster, "aria-hidden", String(!on));
    writeAttribute(roster, "aria-busy", String(busy));
    roster?.classList.toggle("is-busy", busy);
    const targets = target() === "body" ? "bodies" : "faces";
    const entries = item ? rosterEntries(item) : [];
    const rules = item ? ruleCount(item) : 0;
    const count = byId("selectionRuleCount");
    if (count) {
      const present = entries.filter((entry) => !entry.saved).length;
      writeText(count, item ? `${plural(present, target(), targets)}${rules > 0 ? ` · ${plural(rules, "rule")}` : ""}` : "No media");
    }
    const context = byId("selectionRosterContext");
    if (context) {
      const pending = item ? features.changesPending(item) : false;
      let text: string;
      if (!on) text = "Turn on Selective Blur to review people.";
      else if (!item) text = "Choose a photo or video to find people.";
      else if (busy) text = item.type === "video" ? "Finding people in this frame..." : "Preparing people for review...";
      else if (unavailable) text = reviewExplanation(item);
      else if (item.type === "video" && item.identityReviewSourceUrl) {
        text = `Frame ${frameTime(item.playbackTime ?? 0)} · ${ruleSummary(item) || "choose a person or tracked appearance"}${pending ? " · changes pending export" : ""}`;
      } else if (item.type === "video") text = pending ? "Changes pending export. Pause on a clear frame to review rules before exporting." : "Pause on a clear frame, then review it.";
      else text = "Source crops · rules apply to this image";
      writeText(context, text);
    }
    const clear = byId("clearIdentityRulesBtn") as HTMLButtonElement | null;
    if (clear) {
      if (clear.hidden !== (rules === 0)) clear.hidden = rules === 0;
      if (clear.disabled !== (rules === 0 || locked)) clear.disabled = rules === 0 || locked;
    }
    const review = byId("reviewPeopleBtn") as HTMLButtonElement | null;
    if (review) {
      const reviewing = state.identityReviewActive;
      writeText(
        review,
        item?.type === "video"
          ? unavailable
            ? exported(item) ? "Process again to review people" : "Process video to review people"
            : reviewing ? "Refresh current frame" : "Review people in processed video"
          : reviewing ? "People shown on canvas" : "Review people on canvas",
      );
      const disabled = !item || busy || state.processingActive || unavailable || (reviewing && item?.type === "image");
      if (review.disabled !== disabled) review.disabled = disabled;
    }
    const list = byId("selectionRuleList");
    if (!list) return;
    // A message or the placeholders already on show are left as they are; cards are always redrawn.
    const shownKey = !on ? "off"
      : !item ? "no-media"
        : entries.length > 0 ? null
          : busy ? "busy"
            : JSON.stringify([state.identityReviewError, item.type, Boolean(item.identityReviewSourceUrl), targets]);
    if (shownKey !== null && shownList?.list === list && shownList.key === shownKey) return;
    shownList = shownKey === null ? null : { list, key: shownKey };
    const focusedKey = (doc.activeElement as HTMLElement | null)?.closest?.<HTMLElement>(".selection-rule")?.dataset.rosterKey ?? null;
    list.replaceChildren();
    if (!on) return;
    const message = (title: string, body: string, role?: string) => {
      const line = doc.createElement("li");
      line.className = "roster-message";
      if (role) line.setAttribute("role", role);
      const strong = doc.createElement("strong");
      strong.textContent = title;
      line.append(strong, doc.createElement("br"), body);
      list.append(line);
    };
    if (!item) return message("No media selected", "Choose an image or video to review detected faces or bodies.");
    if (entries.length === 0) {
      if (busy) {
        for (let i = 0; i < 2; i += 1) list.append(Object.assign(doc.createElement("li"), { className: "selection-rule is-placeholder" }));
      } else if (state.identityReviewError) message("Could not review this frame", state.identityReviewError, "alert");
      else if (item.type === "video" && !item.identityReviewSourceUrl) message("Review a paused frame", "Pause on a clear face or body, then choose Review current frame.");
      else message(`No ${targets} found`, item.type === "video" ? "Scrub to another frame and refresh the review." : "Try a lower confidence threshold or another detection model.");
      return;
    }
    for (const entry of entries) list.append(rosterCard(item, entry, locked, targets));
    const refocus = [...list.querySelectorAll<HTMLElement>(".selection-rule")].find((card) => card.dataset.rosterKey === focusedKey);
    const selector = refocus?.querySelector<HTMLSelectElement>("select");
    if (focusedKey && selector && !selector.disabled) selector.focus({ preventScroll: true });
  }

  function rosterCard(item: MediaItem, entry: RosterEntry, locked: boolean, targets: string): HTMLElement {
    const rule = policyOf(item)[entry.key] ?? null;
    const detection = entry.detection;
    const selectable = detection ? isSelectable(detection, target()) : false;
    const scope = ruleScope(detection, entry.record, entry.key);
    let stateValue: Rule | "default" = "default";
    let stateLabel: string;
    let stateClass: string;
    if (rule === "unblur") [stateValue, stateLabel, stateClass] = ["unblur", "Keep visible", "policy-keep"];
    else if (rule === "blur") [stateValue, stateLabel, stateClass] = ["blur", "Always blur", "policy-blur"];
    else if (detection && !selectable) [stateLabel, stateClass] = [reasonText(detection, target()), "is-locked"];
    else [stateLabel, stateClass] = [detection?.defaultPolicy === "unblur" ? "Default · visible" : "Default · blurred", "policy-default"];
    const card = doc.createElement("li");
    card.className = ["selection-rule", stateClass, entry.saved ? "is-saved" : "", detection && detection.id === state.activeDetectionId ? "is-focused" : ""].filter(Boolean).join(" ");
    card.dataset.rosterKey = entry.key;
    card.dataset.scope = scope;
    card.dataset.class = detection?.class_name ?? entry.record?.class_name ?? target();
    if (detection) card.dataset.detectionId = detection.id;
    const label = detection?.label ?? entry.record?.label ?? (target() === "body" ? "Saved body" : "Saved face");

    const thumb = doc.createElement("button");
    thumb.type = "button";
    thumb.className = "rule-thumb";
    thumb.disabled = !detection || state.processingActive;
    thumb.setAttribute("aria-label", detection ? `Locate ${label} in the preview` : `${label} is not in the current frame`);
    thumb.title = detection ? "Locate in preview" : "Saved from another reviewed frame";
    thumb.textContent = card.dataset.class === "body" ? "B" : "F";
    const crop = detection?.cropDataUrl ?? entry.record?.crop_data_url ?? null;
    if (crop) {
      const image = doc.createElement("img");
      image.alt = "";
      image.addEventListener("error", () => (image.hidden = true));
      image.src = crop;
      thumb.append(image);
    }
    const tag = doc.createElement("span");
    tag.className = "rule-tag";
    tag.textContent = card.dataset.class === "body" ? "BODY" : "FACE";
    thumb.append(tag);
    thumb.addEventListener("click", () => detection && locate(detection.id));

    const title = doc.createElement("div");
    title.className = "rule-title";
    const name = doc.createElement("span");
    name.textContent = label;
    const confidence = doc.createElement("span");
    const value = detection?.confidence ?? entry.record?.confidence ?? 0;
    confidence.textContent = value > 0 ? `${Math.round(value * 100)}%` : "saved";
    title.append(name, confidence);

    const line = doc.createElement("div");
    line.className = "rule-state";
    let words = `${stateLabel} · ${SHORT_SCOPE[scope]}`;
    if (entry.saved) words += ` · ${entry.record && entry.record.class_name !== target() ? `inactive while identifying ${targets}` : "saved from another frame"}`;
    line.textContent = words;

    const select = doc.createElement("select");
    select.setAttribute("aria-label", `Rule for ${label}`);
    const options: [string, string][] = [
      ["default", entry.saved ? "Use default" : detection?.defaultPolicy === "unblur" ? "Default (visible)" : "Default (blurred)"],
      ["unblur", "Keep visible"],
      ["blur", "Always blur"],
    ];
    for (const [optionValue, optionText] of options) select.append(new Option(optionText, optionValue));
    select.value = stateValue;
    select.disabled = locked || (detection !== null && !selectable) || (entry.saved && !rule);
    if (detection && !selectable) select.title = reasonText(detection, target());
    select.addEventListener("change", () => {
      if (!selectable && !rule) return;
      setRule(item, entry.key, select.value as Rule | "default", detection);
    });
    select.addEventListener("focus", () => {
      if (detection) state.activeDetectionId = detection.id;
    });
    card.append(thumb, title, line, select);
    return card;
  }

  function locate(id: string): void {
    const item = studio.selectedItem();
    const entry = entriesOf(item).find((candidate) => candidate.id === id);
    if (!item || !entry || state.processingActive) return;
    openPeopleSection(false);
    if (!state.identityReviewActive) startReview();
    state.activeDetectionId = entry.id;
    redrawReviewOverlay();
    studio.setStatus(`Located ${entry.label} in the source preview.`, false);
  }

  function openPeopleSection(scroll: boolean): void {
    const section = byId("studio-section-people")?.closest<HTMLElement>(".accordion");
    section?.classList.add("open");
    section?.querySelector(".accordion-header")?.setAttribute("aria-expanded", "true");
    win.dispatchEvent(new CustomEvent("vellumo:inspector-section", { detail: { section: "people" } }));
    if (scroll) section?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }

  // --- settings, staff gallery and seeks -----------------------------------------------------

  // The review frames of a video come from its export's detections: new detection settings end
  // the review, any other change asks for the frame again.
  function reviewSettingsChanged(_detail: unknown): void {
    if (!state.identityReviewActive) return;
    const item = studio.selectedItem();
    if (!selectiveOn()) return endReview(true);
    if (item?.type !== "video") return;
    if (item.videoDetectionSignature !== currentDetectionSignature(item)) return endReview(true);
    requestReviewFrame(true);
  }

  function reviewStaffGalleryChanged(): void {
    if (state.identityReviewActive && studio.selectedItem()?.type === "video") requestReviewFrame(false);
  }

  // --- wiring --------------------------------------------------------------------------------

  studio.on(byId("finishIdentityReviewBtn"), "click", () => endReview(true));
  studio.on(byId("refreshIdentityFrameBtn"), "click", () => requestReviewFrame(false));
  studio.on(byId("identityPopoverClose"), "click", () => closePersonPopover(true));
  for (const action of doc.querySelectorAll<HTMLElement>("#identityPolicyActions [data-identity-policy]")) {
    studio.on(action, "click", () => {
      const item = studio.selectedItem();
      const entry = activeEntry;
      closePersonPopover(false);
      if (!item || !entry || !isSelectable(entry, target())) return;
      setRule(item, identityKey(entry)!, action.dataset.identityPolicy as Rule | "default", entry);
    });
  }
  studio.on(doc, "keydown", (event) => {
    if ((event as KeyboardEvent).key !== "Escape" || !byId("identityPopover")?.classList.contains("show")) return;
    event.preventDefault();
    closePersonPopover(true);
  });
  // The People section is built after this part starts, so its buttons are found by delegation.
  function reviewButtonClicked(): void {
    const item = studio.selectedItem();
    if (!state.identityReviewActive) return startReview();
    if (item?.type === "video") requestReviewFrame(false);
    else redrawReviewOverlay();
  }
  studio.on(doc, "click", (event) => {
    const target = event.target as Element | null;
    const button = target?.closest?.<HTMLButtonElement>("#clearIdentityRulesBtn, #reviewPeopleBtn");
    if (button && !button.disabled) {
      if (button.id === "clearIdentityRulesBtn") clearRules();
      else reviewButtonClicked();
    }
    if (target?.closest?.("#identityPopover, .selective-detection")) return;
    closePersonPopover(false);
  });
  studio.on(win, "resize", () => redrawReviewOverlay());

  return {
    peopleToolClicked,
    endReview,
    redrawRosters,
    redrawReviewOverlay,
    closePersonPopover: () => closePersonPopover(false),
    reviewSettingsChanged,
    reviewStaffGalleryChanged,
    resetDetectionOnlyRules,
    takeOverDetections,
    reviewPreviewDone,
    reviewExplanation,
    openPeopleSection: () => openPeopleSection(true),
    reviewFrameAfterSeek: () => requestReviewFrame(true),
  };
}
