// Previews that save nothing: the selected image is re-rendered automatically whenever something
// that changes its result changes (reusing its detections when only the look changed), and one
// frame of a video can be rendered at the playhead. Stale replies are dropped by sequence numbers
// and signatures, never by cancelling the shell's work.
import { writeAttribute, writeText } from "../helpers/dom_text";
import { asObject, errorText, finiteNumber, JsonObject, nonEmptyText, statusWord } from "../helpers/values";
import { timeText } from "./job_texts";
import {
  chosenOutputFolder,
  itemSignatures,
  policyCopy,
  regionsCopy,
  requestEnterprisePayload,
  requestSettings,
  settingsSnapshot,
  videoFrameRequest,
} from "./job_requests";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";
import { warmupRunning } from "./warmup_status";

export const SELECTED_PREVIEW_DELAY_MS = 120;
export const CHANGED_PREVIEW_DELAY_MS = 150;

export function startPreviews(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;

  // --- automatic image preview ---------------------------------------------------------------

  function eligibleItem(): MediaItem | null {
    const item = studio.selectedItem();
    return state.mode === "batch" && item?.type === "image" && item.path ? item : null;
  }

  function scheduleAutomaticPreview(reason: string): void {
    if (!eligibleItem()) return;
    if (state.autoProcessTimer !== null) clearTimeout(state.autoProcessTimer);
    state.autoProcessTimer = setTimeout(
      () => {
        state.autoProcessTimer = null;
        void runAutomaticPreview();
      },
      reason === "selected" ? SELECTED_PREVIEW_DELAY_MS : CHANGED_PREVIEW_DELAY_MS,
    );
  }

  function runPendingAutomaticPreview(): void {
    if (!state.autoProcessPending) return;
    state.autoProcessPending = false;
    scheduleAutomaticPreview("pending");
  }

  const hasPreviewOutput = (result: JsonObject) =>
    [result.output_url, result.outputPreviewUrl, result.output_path, result.preview_data_url].some((value) => typeof value === "string" && value !== "");

  async function runAutomaticPreview(): Promise<void> {
    const item = eligibleItem();
    const bridge = studio.bridge();
    if (!item || typeof bridge?.createProcessingJob !== "function") return;
    const snapshot = settingsSnapshot(win);
    let signatures = itemSignatures(studio, item, snapshot);
    if (item.autoProcessDetectionSignature && item.autoProcessDetectionSignature !== signatures.detectionSignature) {
      const removed = features.resetDetectionOnlyRules(item);
      if (removed > 0) {
        signatures = itemSignatures(studio, item, snapshot);
        features.redrawRosters();
        studio.logLine(`Reset ${removed} detection-only Selective Blur ${removed === 1 ? "rule" : "rules"} after detection settings changed.`);
      }
    }
    const reviewSatisfied = !state.identityReviewActive || (Array.isArray(item.detections) && item.detections.length > 0);
    if (item.autoProcessContentSignature === signatures.contentSignature && item.outputPreviewUrl && reviewSatisfied) return;
    // A model warm-up holds the one worker as an export does: the shell would refuse the preview,
    // so it waits and runs once the warm-up has answered.
    if (state.processingActive || state.autoProcessingActive || warmupRunning(state.warmupStatus)) {
      state.autoProcessPending = true;
      return;
    }
    state.autoProcessSeq += 1;
    const seq = state.autoProcessSeq;
    const cached = item.autoProcessDetectionSignature === signatures.detectionSignature;
    state.autoProcessingActive = true;
    features.redrawRosters();
    item.processingStatus = "running";
    studio.renderLibrary();
    if (!cached) studio.setStatusProgress(true, 18);
    studio.setStatus(cached ? "Updating image blur with cached detections..." : "Detecting and blurring image...", true);

    const folder = chosenOutputFolder(studio);
    try {
      const reply = asObject(
        await bridge.createProcessingJob({
          operation: "preview_image",
          mediaId: item.id,
          settings: requestSettings(snapshot, folder),
          payload: {
            input_path: item.path,
            media_kind: "image",
            file_name: item.name,
            name: item.name,
            preset_id: snapshot.presetId,
            preset_label: snapshot.presetLabel,
            enterprise_payload: requestEnterprisePayload(snapshot, folder, state.staffGalleryPath),
            staff_gallery_dir: state.staffGalleryPath,
            identity_policy: policyCopy(item),
            preview_detection_signature: signatures.detectionSignature,
            preview_content_signature: signatures.contentSignature,
            manual_regions: regionsCopy(studio, item),
          },
        }),
      );
      if (!studio.findItem(item.id) || seq !== state.autoProcessSeq) return;
      if (itemSignatures(studio, item).contentSignature !== signatures.contentSignature) {
        studio.logLine(`Ignored stale automatic image result for ${item.name}.`);
        return;
      }
      const result = asObject(asObject(reply.payload).result);
      if (reply.ok === true && hasPreviewOutput(result)) {
        item.processingStatus = statusWord(reply.status) || "complete";
        item.jobId = nonEmptyText(reply.jobId);
        item.previewOutputPath = nonEmptyText(result.output_path);
        item.outputPreviewUrl = nonEmptyText(result.preview_data_url) ?? studio.helpers()?.previewUrlFromResult(result, reply, item.outputPreviewUrl) ?? null;
        features.takeOverDetections(item, result);
        features.reviewPreviewDone(item, null);
        item.regionsProcessed = finiteNumber(result.regions_processed);
        item.processedAt = new Date().toISOString();
        item.autoProcessContentSignature = signatures.contentSignature;
        item.autoProcessDetectionSignature = signatures.detectionSignature;
        studio.renderLibrary();
        features.refreshMonitor();
        studio.setStatus("Image blur preview updated automatically.", false);
        studio.logLine(cached ? `Auto-processed ${item.name} using cached detections.` : `Auto-processed ${item.name}.`);
      } else {
        const message = nonEmptyText(reply.message) ?? nonEmptyText(result.message) ?? "Automatic image processing failed.";
        item.processingStatus = statusWord(reply.status) || "failed";
        studio.renderLibrary();
        studio.setStatus(message, false);
        studio.logLine(message, true);
        features.reviewPreviewDone(item, message);
      }
    } catch (error) {
      const message = `Automatic image processing failed: ${errorText(error)}`;
      studio.setStatus(message, false);
      studio.logLine(message, true);
      features.reviewPreviewDone(item, errorText(error));
    } finally {
      if (seq === state.autoProcessSeq) {
        studio.setStatusProgress(false);
        state.autoProcessingActive = false;
        features.redrawRosters();
        runPendingAutomaticPreview();
      }
    }
  }

  // --- single-frame video preview ------------------------------------------------------------

  function refreshFramePreviewButton(): void {
    const button = byId<HTMLButtonElement>("previewVideoFrameBtn");
    if (!button) return;
    const item = studio.selectedItem();
    const video = item?.type === "video" ? item : null;
    writeText(button, state.videoFramePreviewBusy && video && state.videoFramePreviewMediaId === video.id ? "Previewing..." : "Single-frame preview");
    const disabled = !(video?.path && !state.processingActive && !state.videoFramePreviewBusy);
    if (button.disabled !== disabled) button.disabled = disabled;
    writeAttribute(
      button,
      "title",
      !video ? "Select a video to preview the processed frame at the playhead"
        : !video.path ? "Frame preview requires a video selected from disk in the desktop app"
          : state.processingActive ? "Wait for the current export to finish"
            : state.videoFramePreviewBusy ? "A frame preview is already being processed"
              : "Process one frame at the playhead. This approximation does not use full-video temporal tracking.",
    );
  }

  function mainVideo(): HTMLVideoElement | null {
    for (const name of ["after", "before"]) {
      const video = doc.querySelector<HTMLVideoElement>(`#compare > .${name} video.media-preview-element`);
      if (video) return video;
    }
    return null;
  }

  function clearFramePreview(item: MediaItem, redraw: boolean): void {
    if (item.type !== "video") return;
    if (state.videoFramePreviewBusy && state.videoFramePreviewMediaId === item.id) state.videoFramePreviewSeq += 1;
    const had = Boolean(item.framePreviewResultUrl || item.framePreviewSourceUrl);
    item.framePreviewSourceUrl = null;
    item.framePreviewResultUrl = null;
    item.framePreviewTimestampMs = null;
    if (had && redraw && item.id === state.selectedMediaId && !state.identityReviewActive) {
      features.setTab("preview");
      features.renderLayers(item);
    }
    refreshFramePreviewButton();
  }

  function clearAllFramePreviews(): void {
    if (state.videoFramePreviewBusy) state.videoFramePreviewSeq += 1;
    const selected = studio.selectedItem();
    const selectedHad = Boolean(selected?.framePreviewResultUrl || selected?.framePreviewSourceUrl);
    for (const item of state.media) {
      if (item.type !== "video") continue;
      item.framePreviewSourceUrl = null;
      item.framePreviewResultUrl = null;
      item.framePreviewTimestampMs = null;
    }
    if (selectedHad) features.renderLayers(selected);
    refreshFramePreviewButton();
  }

  async function previewVideoFrame(): Promise<void> {
    const item = studio.selectedItem();
    const bridge = studio.bridge();
    if (!item || item.type !== "video") {
      studio.setStatus("Select a video before previewing a processed frame.", false);
      return;
    }
    if (!item.path) {
      studio.setStatus("Frame preview requires a video selected from disk in the desktop app.", false);
      studio.logLine("Frame preview is unavailable because the selected video has no local path.", true);
      return;
    }
    if (state.processingActive) {
      studio.setStatus("Wait for the current export to finish before previewing a frame.", true);
      return;
    }
    if (state.videoFramePreviewBusy) return;
    if (typeof bridge?.createProcessingJob !== "function") {
      studio.setStatus("Video frame preview backend is unavailable.", false);
      studio.logLine("Video frame preview backend bridge is unavailable.", true);
      return;
    }
    if (state.identityReviewActive) features.endReview(false);
    features.pausePlayback();
    features.hideResultCard();
    const playing = mainVideo()?.currentTime;
    item.playbackTime = Math.max(0, Number.isFinite(playing) ? (playing as number) : item.playbackTime ?? 0);
    clearFramePreview(item, false);
    features.setTab("preview");
    features.renderLayers(item);

    state.videoFramePreviewSeq += 1;
    const seq = state.videoFramePreviewSeq;
    state.videoFramePreviewBusy = true;
    state.videoFramePreviewMediaId = item.id;
    studio.refreshCounters();
    const at = timeText(item.playbackTime);
    const workingText = `Processing the frame at ${at}...`;
    studio.setStatus(workingText, true);
    studio.logLine(`Previewing one processed frame from ${item.name} at ${at}.`);

    const stale = () => seq !== state.videoFramePreviewSeq || state.selectedMediaId !== item.id;
    try {
      const request = videoFrameRequest(studio, item, settingsSnapshot(win), Math.round(item.playbackTime * 1000), false);
      const reply = asObject(await bridge.createProcessingJob(request, () => !stale()));
      if (stale()) return;
      const result = asObject(asObject(reply.payload).result);
      const source = nonEmptyText(result.source_data_url);
      const processed = nonEmptyText(result.preview_data_url);
      if (reply.ok !== true || !source || !processed) {
        throw new Error(nonEmptyText(reply.message) ?? "The selected video frame could not be previewed.");
      }
      item.framePreviewSourceUrl = source;
      item.framePreviewResultUrl = processed;
      const timestamp = finiteNumber(result.timestamp_ms);
      item.framePreviewTimestampMs = timestamp;
      if (timestamp !== null) item.playbackTime = Math.max(0, timestamp / 1000);
      const duration = finiteNumber(result.duration_ms);
      if (duration !== null && duration > 0) item.durationSeconds = duration / 1000;
      features.setTab("compare");
      features.renderLayers(item);
      features.redrawPlayhead(item);
      studio.setStatus(`Single-frame preview ready at ${timeText(item.playbackTime)}. It is an approximation; Blur & save uses temporal tracking.`, false);
      studio.logLine(`Processed frame preview ready for ${item.name}.`);
    } catch (error) {
      if (stale()) return;
      const message = `Video frame preview failed: ${errorText(error)}`;
      studio.setStatus(message, false);
      studio.logLine(message, true);
    } finally {
      if (state.videoFramePreviewMediaId === item.id) {
        state.videoFramePreviewBusy = false;
        state.videoFramePreviewMediaId = null;
        studio.refreshCounters();
        if (stale() && byId("statusText")?.textContent === workingText) studio.setStatus("Outdated frame preview discarded.", false);
      }
    }
  }

  studio.on(byId("previewVideoFrameBtn"), "click", () => void previewVideoFrame());

  return {
    scheduleAutomaticPreview,
    runPendingAutomaticPreview,
    clearFramePreview,
    clearAllFramePreviews,
    refreshFramePreviewButton,
  };
}
