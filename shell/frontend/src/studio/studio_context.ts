// What the studio controller's parts share: the document, the state, the status line and console,
// the bridge, and the operations of its parts (export, monitor, previews, review, transport, live
// mode, online services). Operations of parts that have not arrived yet are no-ops.
import type { BackendBridge } from "../bridge/backend_bridge";
import type { JsonObject } from "../helpers/values";
import type { WorkspaceHelpers } from "../helpers/workspace_helpers";
import type { ManualRegion } from "./region_geometry";
import type { MediaItem, StudioState } from "./studio_state";

export interface PictureRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface StudioFeatures {
  // Export flow
  changesPending(item: MediaItem | null): boolean;
  refreshSavedResult(): void;
  recheckPendingMarks(): void;
  processButtonClick(): void;
  showResultCard(item: MediaItem): void;
  hideResultCard(): void;
  hideResultCardUnless(itemId: string | null): void;
  settingsChanged(detail: unknown): void;
  // A staff gallery folder was chosen: previews, marks and timelines depend on it.
  staffGalleryChanged(): void;
  // Automatic and single-frame previews
  scheduleAutomaticPreview(reason: string): void;
  runPendingAutomaticPreview(): void;
  clearFramePreview(item: MediaItem, redraw: boolean): void;
  clearAllFramePreviews(): void;
  refreshFramePreviewButton(): void;
  // Monitor tools and manual regions
  refreshMonitor(): void;
  renderLayers(item: MediaItem | null): void;
  setTab(tab: "preview" | "compare"): void;
  updateTags(): void;
  selectTool(name: string): void;
  clearRegionInteraction(): void;
  redrawRegionBoxes(): void;
  refreshRegionOptions(): void;
  manualRegionsOf(itemId: string): ManualRegion[];
  pictureRect(): PictureRect;
  // Person review
  peopleToolClicked(): void;
  endReview(redraw: boolean): void;
  redrawRosters(): void;
  redrawReviewOverlay(): void;
  closePersonPopover(): void;
  reviewSettingsChanged(detail: unknown): void;
  reviewStaffGalleryChanged(): void;
  // The detection-only rules dropped because the detection settings changed: how many.
  resetDetectionOnlyRules(item: MediaItem): number;
  takeOverDetections(item: MediaItem, result: JsonObject): void;
  // An automatic preview of this item ended (error null on success) while it may be under review.
  reviewPreviewDone(item: MediaItem, error: string | null): void;
  reviewExplanation(item: MediaItem): string;
  openPeopleSection(): void;
  // Video transport and timeline
  pausePlayback(): void;
  videoElementAdded(video: HTMLVideoElement, item: MediaItem): void;
  redrawTimeline(item: MediaItem): void;
  redrawPlayhead(item: MediaItem): void;
  rememberTimeline(item: MediaItem): void;
  // Ends an export's hold on the item's analysis, with the export's analysis or none.
  settleTimeline(item: MediaItem, analysis: unknown): void;
  // A running export's frame brought an analysis: whether the item took it.
  takeOverPreviewTimeline(item: MediaItem, analysis: JsonObject): boolean;
  invalidateTimelines(): void;
  // The playhead was moved while a review runs: a review frame is due there.
  reviewFrameAfterSeek(item: MediaItem): void;
  // Live mode
  renderLivePanel(panel: HTMLElement): void;
  stopLiveSession(): Promise<boolean>;
  pushLiveSettings(): void;
  renderLiveRoster(): void;
  // Updates, feedback and detection reports
  updateInstalling(): boolean;
  refreshDetectionReportButton(item: MediaItem): void;
  closeDetectionReportUnlessFor(itemId: string): void;
  closeDetectionReportOf(itemId: string): void;
  refreshUpdatePill(): void;
}

export function pendingFeatures(): StudioFeatures {
  const nothing = () => {};
  return {
    changesPending: () => false,
    refreshSavedResult: nothing,
    recheckPendingMarks: nothing,
    processButtonClick: nothing,
    showResultCard: nothing,
    hideResultCard: nothing,
    hideResultCardUnless: nothing,
    settingsChanged: nothing,
    staffGalleryChanged: nothing,
    scheduleAutomaticPreview: nothing,
    runPendingAutomaticPreview: nothing,
    clearFramePreview: nothing,
    clearAllFramePreviews: nothing,
    refreshFramePreviewButton: nothing,
    refreshMonitor: nothing,
    renderLayers: nothing,
    setTab: nothing,
    updateTags: nothing,
    selectTool: nothing,
    clearRegionInteraction: nothing,
    redrawRegionBoxes: nothing,
    refreshRegionOptions: nothing,
    manualRegionsOf: () => [],
    pictureRect: () => ({ left: 0, top: 0, width: 0, height: 0 }),
    peopleToolClicked: nothing,
    endReview: nothing,
    redrawRosters: nothing,
    redrawReviewOverlay: nothing,
    closePersonPopover: nothing,
    reviewSettingsChanged: nothing,
    reviewStaffGalleryChanged: nothing,
    resetDetectionOnlyRules: () => 0,
    takeOverDetections: nothing,
    reviewPreviewDone: nothing,
    reviewExplanation: () => "",
    openPeopleSection: nothing,
    pausePlayback: nothing,
    videoElementAdded: nothing,
    redrawTimeline: nothing,
    redrawPlayhead: nothing,
    rememberTimeline: nothing,
    settleTimeline: nothing,
    takeOverPreviewTimeline: () => false,
    invalidateTimelines: nothing,
    reviewFrameAfterSeek: nothing,
    renderLivePanel: nothing,
    stopLiveSession: async () => true,
    pushLiveSettings: nothing,
    renderLiveRoster: nothing,
    updateInstalling: () => false,
    refreshDetectionReportButton: nothing,
    closeDetectionReportUnlessFor: nothing,
    closeDetectionReportOf: nothing,
    refreshUpdatePill: nothing,
  };
}

export interface StudioContext {
  doc: Document;
  win: Window;
  state: StudioState;
  features: StudioFeatures;
  setStatus(text: string, active?: boolean): void;
  logLine(message: string, warning?: boolean): void;
  bridge(): BackendBridge | undefined;
  helpers(): WorkspaceHelpers | undefined;
}

declare global {
  interface Window {
    __VELLUMO_OUTPUT_FOLDER__?: string | null;
    __VELLUMO_LIVE_SESSION_ID__?: string | null;
    __VELLUMO_WORKSPACE_DISPOSE__?: () => void;
  }
}
