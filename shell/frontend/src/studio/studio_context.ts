// What the studio controller's parts share: the document, the state, the status line and console,
// the bridge, and the operations of its later parts (export, monitor, previews, review, transport,
// live mode, online services), which start as no-ops and are filled in as those parts arrive.
import type { BackendBridge } from "../bridge/backend_bridge";
import type { WorkspaceHelpers } from "../helpers/workspace_helpers";
import type { MediaItem, StudioState } from "./studio_state";

export interface StudioFeatures {
  // Export flow
  changesPending(item: MediaItem | null): boolean;
  refreshSavedResult(): void;
  recheckPendingMarks(): void;
  processButtonClick(): void;
  hideResultCardUnless(itemId: string | null): void;
  settingsChanged(detail: unknown): void;
  // Automatic and single-frame previews
  scheduleAutomaticPreview(reason: string): void;
  refreshFramePreviewButton(): void;
  // Monitor tools and manual regions
  refreshMonitor(): void;
  selectTool(name: string): void;
  clearRegionInteraction(): void;
  redrawRegionBoxes(): void;
  // Person review
  endReview(redraw: boolean): void;
  redrawRosters(): void;
  // Video transport
  pausePlayback(): void;
  // Live mode
  renderLivePanel(panel: HTMLElement): void;
  stopLiveSession(): Promise<boolean>;
  // Updates, feedback and detection reports
  closeDetectionReportUnlessFor(itemId: string): void;
  closeDetectionReportOf(itemId: string): void;
  refreshUpdatePill(): void;
  // A staff gallery folder was chosen: previews, marks and timelines depend on it.
  staffGalleryChanged(): void;
}

export function pendingFeatures(): StudioFeatures {
  return {
    changesPending: () => false,
    refreshSavedResult: () => {},
    recheckPendingMarks: () => {},
    processButtonClick: () => {},
    hideResultCardUnless: () => {},
    settingsChanged: () => {},
    scheduleAutomaticPreview: () => {},
    refreshFramePreviewButton: () => {},
    refreshMonitor: () => {},
    selectTool: () => {},
    clearRegionInteraction: () => {},
    redrawRegionBoxes: () => {},
    endReview: () => {},
    redrawRosters: () => {},
    pausePlayback: () => {},
    renderLivePanel: () => {},
    stopLiveSession: async () => true,
    closeDetectionReportUnlessFor: () => {},
    closeDetectionReportOf: () => {},
    refreshUpdatePill: () => {},
    staffGalleryChanged: () => {},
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
