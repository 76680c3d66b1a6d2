// StudioState, the one record of the studio controller, and MediaItem, one file of the library.
import type { ManualRegion } from "./region_geometry";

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
  // Only while an export of the item runs: the analysis shown before it and the signature the
  // export's analysis will be made under.
  previousTimelineAnalysis?: unknown;
  previousTimelineAnalysisSignature?: string | null;
  pendingTimelineAnalysisSignature?: string | null;
  processingStatus: string;
  // Export flow: the saved output of the last "Blur & save" and how it was made.
  outputPath?: string | null;
  outputPreviewUrl?: string | null;
  // What the processor said about the saved output it made (it is shorter than the source).
  outputWarning?: string | null;
  processingPreviewUrl?: string | null;
  jobId?: string | null;
  regionsProcessed?: number | null;
  processingTimeSeconds?: number | null;
  processingFps?: number | null;
  sourceFps?: number | null;
  framesWritten?: number | null;
  totalFrames?: number | null;
  processedAt?: string | null;
  exportedContentSignature?: string | null;
  exportedVideoContentSignature?: string | null;
  pendingOutputContentSignature?: string | null;
  pendingVideoContentSignature?: string | null;
  pendingVideoDetectionSignature?: string | null;
  videoDetectionSignature?: string | null;
  videoDetectionCacheAvailable?: boolean;
  identityPolicyDirty?: boolean;
  // Automatic and single-frame previews.
  previewOutputPath?: string | null;
  autoProcessContentSignature?: string | null;
  autoProcessDetectionSignature?: string | null;
  framePreviewSourceUrl?: string | null;
  framePreviewResultUrl?: string | null;
  framePreviewTimestampMs?: number | null;
  // Video transport: the playhead in seconds.
  playbackTime?: number;
  // Person review: the item's rules, its reviewed detections and the review frame's pictures.
  identityPolicy?: Record<string, unknown>;
  identityRuleMeta?: Record<string, unknown>;
  identitySourceWidth?: number;
  identitySourceHeight?: number;
  // The People section was opened for this item once already.
  identityRosterSeen?: boolean;
  detections?: unknown[];
  identityReviewSourceUrl?: string | null;
  identityReviewPreviewUrl?: string | null;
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
  manualRegionsByMedia: Map<string, ManualRegion[]>;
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
  // A cancel pressed before the running export had a job id.
  cancelRequested: boolean;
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
    cancelRequested: false,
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
