// StudioState, the one record of the studio controller, and MediaItem, one file of the library.
export interface MediaItem {
  id: string;
  name: string;
  type: "image" | "video";
  duration: string | null;
  durationSeconds: number | null;
  size: number | null;
  sizeLabel: string | null;
  source: "local";
  path: string | null;
  file: File | null;
  mimeType: string | null;
  previewUrl: string | null;
  timelineAnalysis: unknown;
  timelineAnalysisSignature: string | null;
  processingStatus: string;
  // Filled by the export flow: the saved output of the last "Blur & save".
  outputPath?: string | null;
  outputPreviewUrl?: string | null;
}

export type StudioMode = "batch" | "live";

export interface StudioState {
  mode: StudioMode;
  media: MediaItem[];
  selectedMediaId: string | null;
  fileCount: number;
  fileInput: HTMLInputElement | null;
  activeTool: string;
  activeCanvasTab: string;
  compareSplitPct: number;
  canvasZoomPct: number;
  manualRegionsByMedia: Map<string, unknown[]>;
  activeManualRegionId: string | null;
  regionInteraction: unknown;
  suppressNextRegionClick: boolean;
  timelineZoomPct: number;
  playing: boolean;
  identityReviewActive: boolean;
  identityReviewPreviousTab: string;
  activeDetectionId: string | null;
  activeDetectionButton: HTMLElement | null;
  identityReviewTimer: ReturnType<typeof setTimeout> | null;
  identityReviewSeq: number;
  identityReviewBusy: boolean;
  identityReviewError: string | null;
  processingActive: boolean;
  activeJobIds: string[];
  activeProcessingJob: unknown;
  processingStartedAt: number | null;
  resultReviewMediaId: string | null;
  autoProcessTimer: ReturnType<typeof setTimeout> | null;
  autoProcessingActive: boolean;
  autoProcessPending: boolean;
  autoProcessSeq: number;
  videoFramePreviewBusy: boolean;
  videoFramePreviewMediaId: string | null;
  videoFramePreviewSeq: number;
  outputFolder: string | null;
  staffGalleryPath: string | null;
  // Live mode reads and writes these; the rest of its state comes with it.
  liveSessionState: "idle" | "starting" | "running" | "stopping";
  liveSessionId: string | null;
  runtimeSnapshot: Record<string, unknown>;
  warmupStatus: string | null;
}

export function newStudioState(): StudioState {
  return {
    mode: "batch",
    media: [],
    selectedMediaId: null,
    fileCount: 0,
    fileInput: null,
    activeTool: "select",
    activeCanvasTab: "preview",
    compareSplitPct: 50,
    canvasZoomPct: 100,
    manualRegionsByMedia: new Map(),
    activeManualRegionId: null,
    regionInteraction: null,
    suppressNextRegionClick: false,
    timelineZoomPct: 100,
    playing: false,
    identityReviewActive: false,
    identityReviewPreviousTab: "preview",
    activeDetectionId: null,
    activeDetectionButton: null,
    identityReviewTimer: null,
    identityReviewSeq: 0,
    identityReviewBusy: false,
    identityReviewError: null,
    processingActive: false,
    activeJobIds: [],
    activeProcessingJob: null,
    processingStartedAt: null,
    resultReviewMediaId: null,
    autoProcessTimer: null,
    autoProcessingActive: false,
    autoProcessPending: false,
    autoProcessSeq: 0,
    videoFramePreviewBusy: false,
    videoFramePreviewMediaId: null,
    videoFramePreviewSeq: 0,
    outputFolder: null,
    staffGalleryPath: null,
    liveSessionState: "idle",
    liveSessionId: null,
    runtimeSnapshot: {},
    warmupStatus: null,
  };
}
