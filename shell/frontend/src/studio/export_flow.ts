// The export flow: "Blur & save" (and "Export updated video") as one batch job, its progress in
// the processing card and status bar, frames of a running export in the monitor, the outcome in
// the result card and the Output section's "Saved Result" block, the changes-pending marks,
// cancelling, and opening, revealing or copying a saved output.
import { asObject, errorText, finiteNumber, firstPresent, isObject, JsonObject, nonEmptyText, statusWord, text } from "../helpers/values";
import { plural } from "./media_texts";
import { countText, fpsText, jobPercent, outputFileName, remainingSeconds, timeText } from "./job_texts";
import {
  chosenOutputFolder,
  itemSignatures,
  policyCopy,
  regionsCopy,
  requestEnterprisePayload,
  requestSettings,
  settingsSnapshot,
} from "./job_requests";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";
import { writeText } from "../helpers/dom_text";

// Every final status of the shell; "invalid" and "unavailable" end a run as surely as the rest.
export const FINAL_STATUS_WORDS = ["complete", "failed", "cancelled", "skipped", "blocked", "invalid", "unavailable"];

export const isFinalStatus = (status: unknown) => {
  const word = statusWord(status);
  return FINAL_STATUS_WORDS.some((final) => word.includes(final));
};

const OUTPUT_BUTTONS = ["openOutputBtn", "revealOutputBtn", "saveOutputAsBtn", "saveResultCopyBtn", "showResultBtn"];

type OutputAction = "open" | "reveal" | "saveAs";

const pickFrom = (source: JsonObject, ...names: string[]) => firstPresent(...names.map((name) => source[name]));
const numberFrom = (source: JsonObject, ...names: string[]) => finiteNumber(pickFrom(source, ...names));
const textFrom = (source: JsonObject, ...names: string[]) => nonEmptyText(pickFrom(source, ...names));

function hasRules(item: MediaItem): boolean {
  return isObject(item.identityPolicy) && Object.keys(item.identityPolicy).length > 0;
}

export function startExportFlow(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  const setText = (id: string, value: string) => writeText(byId(id), value);

  // --- changes pending -----------------------------------------------------------------------

  function changesPending(item: MediaItem | null): boolean {
    if (!item) return false;
    const reference = (item.type === "video" ? item.exportedVideoContentSignature : null) ?? item.exportedContentSignature ?? null;
    if (!item.outputPath || !reference) return item.identityPolicyDirty === true;
    item.identityPolicyDirty = itemSignatures(studio, item).contentSignature !== reference;
    return item.identityPolicyDirty;
  }

  function markExported(item: MediaItem, signature?: string | null): void {
    const exported = signature ?? item.pendingOutputContentSignature ?? itemSignatures(studio, item).contentSignature;
    item.exportedContentSignature = exported;
    if (item.type === "video") item.exportedVideoContentSignature = exported;
    item.pendingOutputContentSignature = null;
    item.pendingVideoContentSignature = null;
    item.pendingVideoDetectionSignature = null;
    item.identityPolicyDirty = false;
  }

  function recheckPendingMarks(): void {
    let changed = false;
    for (const item of state.media) {
      if (item.type !== "video" || !(item.exportedVideoContentSignature ?? item.exportedContentSignature)) continue;
      const before = item.identityPolicyDirty === true;
      if (changesPending(item) !== before) changed = true;
    }
    if (!changed) return;
    studio.renderLibrary();
    refreshSavedResult();
    features.redrawRosters();
    features.updateTags();
  }

  // --- "Saved Result" ------------------------------------------------------------------------

  function refreshSavedResult(): void {
    const item = studio.selectedItem();
    const output = item?.outputPath ?? null;
    const pending = item ? changesPending(item) : false;
    let pathText: string;
    if (!item) pathText = "Choose a file to see its saved result.";
    else if (!output) pathText = "No saved output for the selected file.";
    else if (pending) {
      pathText =
        item.type === "video"
          ? `Changes pending - saved file is still the previous export: ${output}`
          : `Changes pending - choose Blur & save to update this image: ${output}`;
    } else pathText = output;
    setText("outputResultPath", pathText);

    const updated = byId<HTMLButtonElement>("exportUpdatedVideoBtn");
    if (updated) {
      const video = item?.type === "video";
      updated.hidden = !(video && output && pending);
      updated.disabled = state.processingActive || (state.identityReviewActive && state.identityReviewBusy);
      writeText(updated, state.processingActive ? "Exporting updated video..." : "Export updated video");
      updated.title = !video
        ? ""
        : pending
          ? "Apply pending changes and replace the saved result for only this selected video"
          : "The selected video output is up to date";
    }
    for (const id of OUTPUT_BUTTONS) {
      const button = byId<HTMLButtonElement>(id);
      if (button) button.disabled = !output;
    }
  }

  // --- result card ---------------------------------------------------------------------------

  function hideResultCard(): void {
    byId("resultReviewCard")?.classList.remove("show");
    state.resultReviewMediaId = null;
  }

  function showResultCard(item: MediaItem): void {
    if (!item.outputPath) return;
    const parts: string[] = [];
    if (typeof item.regionsProcessed === "number") parts.push(`${countText(item.regionsProcessed)} ${item.regionsProcessed === 1 ? "region" : "regions"}`);
    if (typeof item.processingTimeSeconds === "number") parts.push(`${timeText(item.processingTimeSeconds)} processing`);
    if (typeof item.processingFps === "number" && item.processingFps > 0) parts.push(`${item.processingFps.toFixed(1)} fps`);
    setText("resultReviewTitle", `${item.type === "video" ? "Video" : "Image"} ready - ${item.name}`);
    setText("resultReviewMeta", parts.length > 0 ? parts.join(" - ") : outputFileName(item.outputPath));
    const destination = byId("resultReviewDestination");
    if (destination) {
      destination.textContent = `Saved to ${item.outputPath}`;
      destination.title = item.outputPath;
    }
    features.refreshDetectionReportButton(item);
    state.resultReviewMediaId = item.id;
    byId("resultReviewCard")?.classList.add("show");
  }

  function hideResultCardUnless(itemId: string | null): void {
    if (state.resultReviewMediaId !== null && state.resultReviewMediaId !== itemId) hideResultCard();
  }

  // --- processing card -----------------------------------------------------------------------

  // The file a snapshot is about: the batch's current item, else the job's own. A batch that has
  // not named its current item is about none of its files, whichever one is selected.
  function snapshotItem(job: JsonObject): MediaItem | null {
    const current = textFrom(job, "currentMediaId", "current_media_id", "batchMediaId", "batch_media_id");
    if (current) return studio.findItem(current);
    const mediaId = text(job.mediaId);
    if (mediaId === "batch") return null;
    return mediaId ? studio.findItem(mediaId) : studio.selectedItem();
  }

  // Marks the one file the run is on. The file before it has ended, though only the run's answer
  // tells what became of it: until then it says nothing of itself.
  function markRunning(item: MediaItem): void {
    if (item.processingStatus === "running") return;
    for (const other of state.media) {
      if (other !== item && other.processingStatus === "running") other.processingStatus = "ended";
    }
    item.processingStatus = "running";
    studio.renderLibrary();
  }

  function updateProcessingCard(job: JsonObject): void {
    state.activeProcessingJob = job;
    const item = snapshotItem(job);
    const percent = jobPercent(job.progress);
    const batchIndex = finiteNumber(job.batchIndex);
    const batchTotal = finiteNumber(job.batchTotal);
    const position = batchIndex !== null ? Math.max(1, batchIndex + 1) : null;
    const operation = textFrom(job, "itemOperation", "item_operation", "operation") ?? "processing";
    const video = operation.includes("video") || item?.type === "video";
    const count = position !== null && batchTotal !== null && batchTotal > 0 ? ` - ${position} of ${batchTotal}` : "";
    setText("processingKicker", `${video ? "Processing video" : "Processing media"}${count}`);
    setText("processingTitle", textFrom(job, "currentItemName", "current_item_name", "batchMediaName", "batch_media_name") ?? item?.name ?? "Processing queue");
    setText("processingPhase", nonEmptyText(job.message) ?? (video ? "Processing video frames" : "Processing media"));

    const started = state.processingStartedAt;
    const elapsed = numberFrom(job, "elapsedSeconds", "elapsed_seconds", "elapsed_sec") ?? (started !== null ? (Date.now() - started) / 1000 : null);
    const done = numberFrom(job, "framesWritten", "frames_written") ?? numberFrom(job, "framesProcessed", "frames_processed");
    const total = numberFrom(job, "totalFrames", "total_frames");
    const fps = numberFrom(job, "processingFps", "processing_fps", "fps");
    const remaining = remainingSeconds({
      remaining: numberFrom(job, "remainingSeconds", "remaining_seconds", "remaining_sec"),
      done,
      total,
      fps,
      elapsed,
      percent,
    });
    setText("processingPercent", `${percent}%`);
    setText("processingRemaining", remaining !== null ? timeText(remaining, "Estimating...") : "Estimating...");
    setText("processingFps", fpsText(fps));
    setText("processingElapsed", timeText(elapsed ?? 0));
    setText("processingFrames", total !== null && total > 0 ? `${countText(done)} / ${countText(total)}` : "-- / --");
    const hint = byId("processingPreviewHint");
    if (hint) hint.hidden = !video;
    const fill = byId("processingProgressFill");
    if (fill) fill.style.width = `${percent}%`;
    byId("processingProgress")?.setAttribute("aria-valuenow", String(percent));
    const cancel = byId<HTMLButtonElement>("processingCancelBtn");
    if (cancel) {
      const cancelling = statusWord(job.status) === "cancelling";
      cancel.disabled = cancelling;
      writeText(cancel, cancelling ? "Cancelling..." : "Cancel");
    }
  }

  function showProcessingCard(job: JsonObject): void {
    hideResultCard();
    byId("stage")?.classList.add("processing-active");
    byId("processingCard")?.classList.add("show");
    updateProcessingCard(job);
  }

  function hideProcessingCard(): void {
    byId("processingCard")?.classList.remove("show");
    byId("stage")?.classList.remove("processing-active");
    state.activeProcessingJob = null;
    state.processingStartedAt = null;
  }

  // --- cancel --------------------------------------------------------------------------------

  async function requestCancellation(): Promise<void> {
    const bridge = studio.bridge();
    if (typeof bridge?.cancelProcessingJob !== "function") return;
    const ids = [...state.activeJobIds];
    studio.setStatus("Cancelling processing...", true);
    studio.logLine(`Cancellation requested for ${plural(ids.length, "active job")}.`);
    for (const id of ids) {
      try {
        await bridge.cancelProcessingJob(id);
      } catch (error) {
        studio.logLine(`Cancel failed for job ${id}: ${errorText(error)}`, true);
      }
    }
  }

  function cancel(): void {
    if (typeof studio.bridge()?.cancelProcessingJob !== "function") {
      studio.setStatus("Processing cancellation is unavailable.", false);
      studio.logLine("Cancel requested, but backend cancellation is unavailable.", true);
      return;
    }
    if (state.activeJobIds.length === 0) {
      studio.setStatus("Cancellation will apply when the active job is registered.", true);
      studio.logLine("Cancel requested before backend returned a job id.");
      state.cancelRequested = true;
      return;
    }
    void requestCancellation();
  }

  // --- "Blur & save" -------------------------------------------------------------------------

  // The common ending of every path out of a run: nothing may leave processingActive set.
  function endRun(): void {
    state.processingActive = false;
    state.cancelRequested = false;
    state.activeJobIds = [];
    features.redrawRosters();
    refreshSavedResult();
  }

  function currentDetectionSignature(item: MediaItem): string {
    return itemSignatures(studio, item).detectionSignature;
  }

  function unverifiableItem(items: MediaItem[]): MediaItem | null {
    return (
      items.find(
        (item) =>
          item.type === "video" &&
          item.outputPath &&
          hasRules(item) &&
          (!item.videoDetectionCacheAvailable || !item.videoDetectionSignature || item.videoDetectionSignature !== currentDetectionSignature(item)),
      ) ?? null
    );
  }

  async function blurAndSave(single: boolean): Promise<void> {
    if (state.processingActive) {
      cancel();
      return;
    }
    if (state.videoFramePreviewBusy) {
      studio.setStatus("Wait for the current frame preview to finish before exporting.", true);
      return;
    }
    const selected = studio.selectedItem();
    const items = single ? (selected?.type === "video" ? [selected] : []) : [...state.media];
    if (items.length === 0) {
      studio.setStatus(single ? "Select a video with pending changes before exporting." : "Add media before processing.", false);
      studio.logLine(single ? "Updated export ignored because the selected media is unavailable." : "Processing command ignored because the queue is empty.", true);
      return;
    }
    const unverifiable = unverifiableItem(items);
    if (unverifiable) {
      studio.selectItem(unverifiable.id);
      studio.setStatus(features.reviewExplanation(unverifiable), false);
      studio.logLine(`Processing paused for ${unverifiable.name}: reset unverifiable Selective Blur rules first.`, true);
      features.openPeopleSection();
      features.redrawRosters();
      return;
    }
    if (state.identityReviewActive && state.identityReviewBusy) {
      studio.setStatus("Wait for the current review frame to finish before processing.", true);
      studio.logLine("Processing is waiting for Selective Blur frame analysis to finish.");
      return;
    }
    if (state.identityReviewActive) features.endReview(false);
    const bridge = studio.bridge();
    if (typeof bridge?.createProcessingJob !== "function") {
      studio.setStatus("Processing backend is unavailable.", false);
      studio.logLine("Processing backend bridge is unavailable.", true);
      return;
    }

    const snapshot = settingsSnapshot(win);
    const folder = chosenOutputFolder(studio);
    const staffGallery = state.staffGalleryPath;
    const settings = requestSettings(snapshot, folder);
    const enterprisePayload = requestEnterprisePayload(snapshot, folder, staffGallery);
    features.pausePlayback();
    hideResultCard();
    state.processingStartedAt = Date.now();

    for (const item of items) {
      features.clearFramePreview(item, false);
      item.processingStatus = "queued";
      item.processingPreviewUrl = null;
      item.outputWarning = null;
      features.rememberTimeline(item);
    }

    state.processingActive = true;
    state.cancelRequested = false;
    refreshSavedResult();
    features.redrawRosters();
    state.activeJobIds = [];
    studio.renderLibrary();
    studio.setStatusProgress(true, 0);
    studio.setStatus(single ? `Preparing an updated export for ${items[0].name}...` : `Submitting ${plural(items.length, "processing job")}...`, true);
    showProcessingCard({
      operation: items.length === 1 && items[0].type === "video" ? "redact_video" : "redact_batch",
      status: "queued",
      progress: 0,
      currentItemName: items.length === 1 ? items[0].name : "Processing queue",
      batchIndex: 0,
      batchTotal: items.length,
      currentMediaId: items[0].id,
      message: "Preparing the local processor",
    });
    const shown = studio.selectedItem();
    features.renderLayers(shown);
    if (shown?.type === "video") features.redrawTimeline(shown);

    try {
      const selectiveBlur = asObject(asObject(snapshot.settings).detection).selectiveBlur === true;
      const entries = items.map((item) => {
        const signatures = itemSignatures(studio, item, snapshot);
        item.pendingOutputContentSignature = signatures.contentSignature;
        if (item.type === "video") {
          item.pendingVideoDetectionSignature = signatures.detectionSignature;
          item.pendingVideoContentSignature = signatures.contentSignature;
        }
        const pending = changesPending(item);
        const entry: JsonObject = {
          media_id: item.id,
          input_path: item.path,
          file_name: item.name,
          name: item.name,
          media_kind: item.type,
          size_bytes: item.size,
          source: "local",
          manual_regions: regionsCopy(studio, item),
          identity_policy: policyCopy(item),
          preview_detection_signature: signatures.detectionSignature,
        };
        const staleCache = item.type === "video" && Boolean(item.outputPath) && selectiveBlur && (!item.videoDetectionCacheAvailable || !item.videoDetectionSignature);
        if (pending || single || staleCache) entry.force_reprocess = true;
        return entry;
      });
      const reply = await bridge.createProcessingJob({
        operation: "redact_batch",
        mediaId: "batch",
        settings,
        payload: {
          items: entries,
          preset_id: snapshot.presetId,
          preset_label: snapshot.presetLabel,
          enterprise_payload: enterprisePayload,
          staff_gallery_dir: staffGallery,
          identity_policy: items.length === 1 ? policyCopy(items[0]) : null,
        },
      });
      finishRun(asObject(reply), items, single);
    } catch (error) {
      const message = `Processing job failed to submit: ${errorText(error)}`;
      studio.logLine(message, true);
      studio.setStatus(message, false);
      studio.setStatusProgress(false);
      endRun();
      for (const item of items) {
        item.processingPreviewUrl = null;
        features.settleTimeline(item, null);
        if (item.processingStatus === "queued" || item.processingStatus === "running") item.processingStatus = "failed";
      }
      hideProcessingCard();
      studio.renderLibrary();
      features.refreshMonitor();
      features.runPendingAutomaticPreview();
    }
  }

  // One item's result: a saved result is taken over whole, a failure is logged. Whether the
  // item succeeded.
  function applyResult(entry: JsonObject, item: MediaItem, job: JsonObject, singleResult: boolean): boolean {
    const status = statusWord(job.status);
    const jobId = text(job.jobId);
    const entryStatus = statusWord(entry.status);
    item.processingStatus = entryStatus || status;
    item.jobId = jobId;
    const ok = singleResult ? job.ok === true : entry.ok === true;
    if (!ok) {
      const message = nonEmptyText(entry.message) ?? (singleResult ? nonEmptyText(job.message) : null) ?? "Processing failed.";
      noteLostDetectionCache(item, message);
      studio.logLine(`${message} File: ${item.name}`, true);
      return false;
    }
    if (item.type === "video") {
      item.videoDetectionSignature = nonEmptyText(entry.preview_detection_signature) ?? item.pendingVideoDetectionSignature ?? null;
      item.videoDetectionCacheAvailable = asObject(entry.detection_cache).available === true;
    }
    const skipped = entryStatus === "skipped" || (singleResult && status === "skipped");
    if (!skipped) markExported(item, item.type === "video" ? item.pendingVideoContentSignature : item.pendingOutputContentSignature);
    item.outputPath = nonEmptyText(entry.output_path);
    item.outputPreviewUrl = studio.helpers()?.previewUrlFromResult(entry, job, item.outputPreviewUrl) ?? item.outputPreviewUrl ?? null;
    item.regionsProcessed = finiteNumber(entry.regions_processed);
    item.processingTimeSeconds = finiteNumber(entry.processing_time_sec);
    item.processingFps = finiteNumber(entry.processing_fps);
    item.sourceFps = finiteNumber(entry.source_fps);
    item.framesWritten = finiteNumber(entry.frames_written);
    item.totalFrames = finiteNumber(entry.total_frames);
    features.settleTimeline(item, firstPresent(entry.timeline_analysis, entry.analysis_timeline) ?? null);
    item.processingPreviewUrl = null;
    item.processedAt = new Date().toISOString();
    studio.logLine(`Processed ${item.name} as job ${jobId}${item.outputPath ? ` -> ${item.outputPath}` : ""}.`);
    // A saved result may still carry a word about it, such as a source that ended early.
    item.outputWarning = skipped ? null : nonEmptyText(entry.message);
    if (item.outputWarning) studio.logLine(`${item.outputWarning} File: ${item.name}`, true);
    return true;
  }

  // An export refused because the worker no longer holds the video's completed detections (its
  // worker restarted, the staff gallery changed): the review the rules came from must be redone,
  // and the review panel says so; the rules themselves stay.
  function noteLostDetectionCache(item: MediaItem, message: string): void {
    const lower = message.toLowerCase();
    if (item.type === "video" && lower.includes("completed detection cache") && lower.includes("is no longer available")) {
      item.videoDetectionCacheAvailable = false;
    }
  }

  function finishRun(job: JsonObject, items: MediaItem[], single: boolean): void {
    const status = statusWord(job.status);
    const cancelled = status === "cancelled" || status === "cancelling";
    const payloadResult = asObject(job.payload).result;
    const result = asObject(payloadResult);
    const list = Array.isArray(result.results) ? result.results : null;
    const singleResult = !cancelled && list === null && items.length === 1 && isObject(payloadResult);
    // A run that stopped short without a cancel: refused, or its worker gone, with the results
    // of the items it finished when there were any.
    const stopped = !cancelled && !singleResult && job.ok !== true && (list === null || status !== "complete");

    // Every item says what is on disk: those finished before the run ended keep their results.
    const entries: { entry: JsonObject; item: MediaItem }[] = [];
    if (list) {
      list.forEach((value, index) => {
        const entry = asObject(value);
        const mediaId = text(entry.media_id);
        const item = mediaId !== null ? studio.findItem(mediaId) : items[index] ? studio.findItem(items[index].id) : null;
        if (item) entries.push({ entry, item });
      });
    } else if (singleResult && studio.findItem(items[0].id)) {
      entries.push({ entry: result, item: items[0] });
    }
    const processed = new Set<string>();
    let failed = 0;
    let succeeded = 0;
    for (const { entry, item } of entries) {
      if (applyResult(entry, item, job, singleResult)) {
        succeeded += 1;
        processed.add(item.id);
      } else failed += 1;
    }
    const answered = new Set(entries.map(({ item }) => item.id));
    const message = nonEmptyText(job.message);
    if (stopped) studio.logLine(message ?? "Processing backend rejected the batch.", true);
    for (const item of items) {
      item.processingPreviewUrl = null;
      features.settleTimeline(item, null);
      if (answered.has(item.id)) continue;
      // The file that was running, those that ended without an answer and those not started:
      // whatever ended the run, none of them is left in it.
      if (cancelled) item.processingStatus = "cancelled";
      else if (["queued", "running", "ended"].includes(item.processingStatus)) {
        item.processingStatus = "failed";
        failed += 1;
        if (stopped && message) noteLostDetectionCache(item, message);
        studio.logLine(`${(stopped ? message : null) ?? "Processing failed."} File: ${item.name}`, true);
      }
    }

    if (cancelled || stopped) {
      if (cancelled) {
        studio.logLine("Processing cancelled.");
        studio.setStatus("Processing cancelled.", false);
      } else studio.setStatus(`Processing backend unavailable: ${message ?? status}`, false);
      studio.setStatusProgress(false);
      endRun();
      hideProcessingCard();
      studio.renderLibrary();
      features.refreshMonitor();
      features.runPendingAutomaticPreview();
      return;
    }

    endRun();
    for (const item of state.media) item.processingPreviewUrl = null;
    hideProcessingCard();
    studio.renderLibrary();
    const selected = studio.selectedItem();
    const present = selected?.outputPath ? selected : state.media.find((item) => processed.has(item.id) && item.outputPath) ?? null;
    if (present) {
      state.selectedMediaId = present.id;
      features.setTab("compare");
    }
    if (state.selectedMediaId) features.refreshMonitor();
    if (present) showResultCard(present);
    studio.setStatusProgress(false);
    studio.renderLibrary();
    let closing: string;
    if (single && failed === 0) closing = `Updated video exported for ${items[0].name}.`;
    else if (failed > 0) closing = `Processing complete with ${plural(failed, "failed file")}.`;
    else closing = `Processing complete for ${plural(succeeded, "file")}.`;
    studio.setStatus(closing, false);
    features.runPendingAutomaticPreview();
  }

  function exportUpdatedVideo(): void {
    if (state.processingActive) return;
    const item = studio.selectedItem();
    if (!item || item.type !== "video" || !item.outputPath) {
      studio.setStatus("Select a processed video with pending changes before exporting.", false);
      studio.logLine("Updated export ignored because no processed video is selected.", true);
      return;
    }
    if (!changesPending(item)) {
      studio.setStatus("The selected video output is already up to date.", false);
      refreshSavedResult();
      return;
    }
    studio.logLine(`Exporting pending changes for only ${item.name}.`);
    void blurAndSave(true);
  }

  // --- job snapshots and preview frames ------------------------------------------------------

  function onJobSnapshot(detail: unknown): void {
    const job = asObject(detail);
    const jobId = text(job.jobId);
    const final = isFinalStatus(job.status);
    if (jobId) {
      if (final) state.activeJobIds = state.activeJobIds.filter((id) => id !== jobId);
      else if (!state.activeJobIds.includes(jobId)) {
        state.activeJobIds.push(jobId);
        if (state.cancelRequested && state.processingActive) {
          state.cancelRequested = false;
          void requestCancellation();
        }
      }
    }
    if (!state.processingActive) return;
    updateProcessingCard(job);
    const item = snapshotItem(job);
    if (final) return;
    if (item) markRunning(item);
    const percent = jobPercent(job.progress);
    const total = numberFrom(job, "totalFrames", "total_frames");
    const done = numberFrom(job, "framesWritten", "frames_written") ?? numberFrom(job, "framesProcessed", "frames_processed") ?? 0;
    const frames = total !== null ? ` (${done}/${total} frames)` : "";
    const name = textFrom(job, "currentItemName", "current_item_name", "batchMediaName", "batch_media_name") ?? item?.name ?? nonEmptyText(job.operation) ?? "job";
    studio.setStatusProgress(true, percent);
    studio.setStatus(`Processing ${name} ${percent}%${frames}`, true);
  }

  function onVideoPreview(detail: unknown): void {
    if (!state.processingActive) return;
    const frame = asObject(detail);
    const jobId = textFrom(frame, "jobId", "job_id");
    if (!jobId || !state.activeJobIds.includes(jobId)) return;
    const id = textFrom(frame, "batchMediaId", "batch_media_id", "currentMediaId", "current_media_id");
    const item = id ? studio.findItem(id) : studio.selectedItem();
    const url = textFrom(frame, "previewDataUrl", "preview_data_url");
    if (!item || item.type !== "video" || !url) return;
    item.processingPreviewUrl = url;
    markRunning(item);
    const analysis = pickFrom(frame, "timelineAnalysis", "timeline_analysis");
    const taken = isObject(analysis) && features.takeOverPreviewTimeline(item, analysis);
    if (item.id !== state.selectedMediaId) return;
    features.setTab("preview");
    features.renderLayers(item);
    if (taken) features.redrawTimeline(item);
    features.redrawPlayhead(item);
  }

  // --- output actions ------------------------------------------------------------------------

  async function outputAction(action: OutputAction): Promise<void> {
    const item = studio.selectedItem();
    const path = item?.outputPath ?? null;
    if (!path) {
      studio.setStatus("No saved output is available for the selected file.", false);
      studio.logLine("Output action ignored because no saved result is selected.", true);
      refreshSavedResult();
      return;
    }
    const bridge = studio.bridge();
    const method = action === "open" ? bridge?.openOutputFile : action === "reveal" ? bridge?.revealOutputFile : bridge?.saveOutputAs;
    if (!bridge || typeof method !== "function") {
      studio.setStatus("Output file actions require the native desktop backend.", false);
      studio.logLine("Output file action is unavailable in this build.", true);
      return;
    }
    for (const id of OUTPUT_BUTTONS) {
      const button = byId<HTMLButtonElement>(id);
      if (button) button.disabled = true;
    }
    studio.setStatus(
      action === "saveAs" ? "Choosing destination for saved copy..." : action === "reveal" ? "Showing saved output in folder..." : "Opening saved output...",
      true,
    );
    try {
      const reply = asObject(
        action === "open"
          ? await bridge.openOutputFile(path)
          : action === "reveal"
            ? await bridge.revealOutputFile(path)
            : await bridge.saveOutputAs({ sourcePath: path, suggestedName: outputFileName(path) }),
      );
      const word = statusWord(reply.status);
      const message = nonEmptyText(reply.message) ?? (word === "cancelled" ? "Action cancelled." : "Output action complete.");
      studio.setStatus(message, false);
      if (reply.ok === true) studio.logLine(typeof reply.path === "string" && reply.path !== "" ? `${message} ${reply.path}` : message);
      else studio.logLine(message, word !== "cancelled");
    } catch (error) {
      const message = `Output action failed: ${errorText(error)}`;
      studio.setStatus(message, false);
      studio.logLine(message, true);
    } finally {
      refreshSavedResult();
    }
  }

  // --- settings and staff gallery ------------------------------------------------------------

  function settingsChanged(detail: unknown): void {
    features.reviewSettingsChanged(detail);
    features.clearAllFramePreviews();
    features.invalidateTimelines();
    recheckPendingMarks();
    // Outside live mode the overlay redraws the rosters as it finishes; drawing them twice per
    // slider step was most of a settings change.
    if (state.mode === "live") features.redrawRosters();
    else features.redrawReviewOverlay();
    features.scheduleAutomaticPreview("settings");
    features.pushLiveSettings();
  }

  function staffGalleryChanged(): void {
    features.clearAllFramePreviews();
    recheckPendingMarks();
    features.invalidateTimelines();
    refreshSavedResult();
    if (studio.selectedItem()?.type === "image") features.scheduleAutomaticPreview("staff-gallery");
    else features.reviewStaffGalleryChanged();
  }

  // --- wiring --------------------------------------------------------------------------------

  studio.on(win, "vellumo:processing-job-updated", (event) => onJobSnapshot((event as CustomEvent).detail));
  studio.on(win, "vellumo:video-preview", (event) => onVideoPreview((event as CustomEvent).detail));
  studio.on(byId("processingCancelBtn"), "click", () => cancel());
  studio.on(byId("closeResultReviewBtn"), "click", () => hideResultCard());
  studio.on(byId("reviewResultBtn"), "click", () => {
    const id = state.resultReviewMediaId ?? state.selectedMediaId;
    if (id && id !== state.selectedMediaId) studio.selectItem(id);
    features.setTab("compare");
    features.renderLayers(studio.selectedItem());
  });
  studio.on(byId("saveResultCopyBtn"), "click", () => void outputAction("saveAs"));
  studio.on(byId("showResultBtn"), "click", () => void outputAction("reveal"));
  // The Output section is built after this part starts.
  studio.on(doc, "click", (event) => {
    const target = (event.target as Element | null)?.closest?.("#openOutputBtn, #revealOutputBtn, #saveOutputAsBtn, #exportUpdatedVideoBtn");
    if (!target) return;
    if (target.id === "exportUpdatedVideoBtn") exportUpdatedVideo();
    else void outputAction(target.id === "openOutputBtn" ? "open" : target.id === "revealOutputBtn" ? "reveal" : "saveAs");
  });

  return {
    changesPending,
    refreshSavedResult,
    recheckPendingMarks,
    processButtonClick: () => void blurAndSave(false),
    showResultCard,
    hideResultCard,
    hideResultCardUnless,
    settingsChanged,
    staffGalleryChanged,
  };
}
