// BackendBridge (window.__VELLUMO_BACKEND__): the one way the front end reaches the shell's
// commands and events. In a plain browser every method answers at once with a fixed refusal, so
// the workspace still renders and says what needs the installed app.
import { asObject, finiteNumber, isObject, JsonObject, statusWord, text } from "../helpers/values";
import { desktopRuntimePresent, invokeShell, listenShell, shellAssetUrl } from "./native_shell";

export const WEB_APP_VERSION = "2.1.10-web";
export const DETECTION_FEEDBACK_CONSENT_VERSION = "detection-feedback-original-v1";
export const DETECTION_FEEDBACK_MAX_BYTES = 10485760;
export const DETECTION_FEEDBACK_MAX_NOTE = 2000;
const POLL_INTERVAL_MS = 250;
// The shell's answer to a start while its one worker is claimed, and how long a start that meets
// it is tried again: the claim is let go a moment after the job's last answer has been given.
const CLAIM_REFUSAL = "A local processing job is already running.";
const CLAIM_RETRY_MS = 50;
const CLAIM_RETRIES = 40;

// The product's web site for the three page openers of a plain browser (a build setting).
const WEBSITE_URL: string = import.meta.env.VITE_VELLUMO_WEBSITE_URL ?? "https://vellumo.example";

// Every final status of the shell ends polling; "invalid" and "unavailable" are final there too,
// and a poll that waited for them would never end.
export const TERMINAL_JOB_STATUSES = ["complete", "skipped", "failed", "cancelled", "blocked", "invalid", "unavailable"];

export function isTerminalJobStatus(status: unknown): boolean {
  return TERMINAL_JOB_STATUSES.includes(statusWord(status));
}

export interface VideoPreviewFrame {
  jobId: string;
  operation: string;
  itemOperation: string | null;
  previewDataUrl: string;
  framesWritten: number | null;
  totalFrames: number | null;
  batchIndex: number | null;
  batchTotal: number | null;
  batchMediaId: string | null;
  batchMediaName: string | null;
  processingFps: number | null;
  remainingSeconds: number | null;
  timelineAnalysis: JsonObject | null;
}

export interface DetectionFeedbackReport {
  sourcePath?: unknown;
  sourceName?: unknown;
  sourceSize?: unknown;
  sourceMimeType?: unknown;
  issueType?: unknown;
  targetType?: unknown;
  note?: unknown;
  consent?: unknown;
  consentVersion?: unknown;
}

// The subscriptions live as long as the page: disposing and reinstalling the bridge keeps them.
export interface BridgeSubscriptions {
  videoPreview: Promise<void> | null;
  liveEventsDone: boolean;
  updateProgressDone: boolean;
}

export function newBridgeSubscriptions(): BridgeSubscriptions {
  return { videoPreview: null, liveEventsDone: false, updateProgressDone: false };
}

const pageSubscriptions = newBridgeSubscriptions();

export interface BridgeOptions {
  subscriptions?: BridgeSubscriptions;
  now?: () => number;
  target?: Window;
}

const LIVE_EVENTS = ["live-frame", "live-status", "live-recording", "live-virtual-camera"];

function pick(source: JsonObject, camel: string, snake: string): unknown {
  return source[camel] !== undefined ? source[camel] : source[snake];
}

// A native video preview payload as the window event's detail, or null when it lacks a job id,
// an operation or the frame itself.
export function normalizeVideoPreview(value: unknown): VideoPreviewFrame | null {
  const payload = asObject(value);
  const jobId = text(pick(payload, "jobId", "job_id"));
  const operation = text(payload.operation);
  const previewDataUrl = text(pick(payload, "previewDataUrl", "preview_data_url"));
  if (jobId === null || operation === null || previewDataUrl === null) return null;
  const fps = finiteNumber(payload.processingFps) ?? finiteNumber(payload.processing_fps) ?? finiteNumber(payload.fps);
  const analysis = pick(payload, "timelineAnalysis", "timeline_analysis");
  return {
    jobId,
    operation,
    itemOperation: text(pick(payload, "itemOperation", "item_operation")),
    previewDataUrl,
    framesWritten: finiteNumber(pick(payload, "framesWritten", "frames_written")),
    totalFrames: finiteNumber(pick(payload, "totalFrames", "total_frames")),
    batchIndex: finiteNumber(pick(payload, "batchIndex", "batch_index")),
    batchTotal: finiteNumber(pick(payload, "batchTotal", "batch_total")),
    batchMediaId: text(pick(payload, "batchMediaId", "batch_media_id")),
    batchMediaName: text(pick(payload, "batchMediaName", "batch_media_name")),
    processingFps: fps,
    remainingSeconds: finiteNumber(pick(payload, "remainingSeconds", "remaining_sec")),
    timelineAnalysis: isObject(analysis) ? analysis : null,
  };
}

// A copy of a job reply whose result (or batch entries) names its saved output by asset URL.
export function withOutputUrls(reply: unknown): unknown {
  if (!isObject(reply) || !isObject(reply.payload) || !isObject(reply.payload.result)) return reply;
  const result = reply.payload.result;
  let decorated: JsonObject;
  if (Array.isArray(result.results)) {
    decorated = {
      ...result,
      results: result.results.map((entry) => {
        if (!isObject(entry) || typeof entry.output_path !== "string") return entry;
        const url = shellAssetUrl(entry.output_path);
        return { ...entry, output_url: url, outputPreviewUrl: url };
      }),
    };
  } else if (typeof result.output_path === "string") {
    const url = shellAssetUrl(result.output_path);
    decorated = { ...result, output_url: url, outputPreviewUrl: url };
  } else if (result.preview_data_url !== undefined && result.preview_data_url !== null) {
    decorated = { ...result, output_url: result.output_url, outputPreviewUrl: result.preview_data_url };
  } else {
    return reply;
  }
  return { ...reply, payload: { ...reply.payload, result: decorated } };
}

// Picked or dropped files, each the shell admitted given the asset URL the page shows it by.
function withPreviewUrls(files: unknown[]): unknown[] {
  return files.map((file) =>
    isObject(file) && typeof file.path === "string" ? { ...file, previewUrl: shellAssetUrl(file.path) } : file,
  );
}

function unavailable(message: string, extra: JsonObject = {}): JsonObject {
  return { ok: false, status: "unavailable", ...extra, message };
}

function localFeedbackCheck(report: DetectionFeedbackReport): JsonObject {
  const invalid = (message: string) => ({ ok: false, status: "invalid", message });
  const note = typeof report.note === "string" ? report.note.trim() : report.note === undefined || report.note === null ? "" : null;
  if (
    (report.issueType !== "false_positive" && report.issueType !== "false_negative") ||
    !["face", "head", "body", "plate"].includes(report.targetType as string) ||
    note === null ||
    note.length > DETECTION_FEEDBACK_MAX_NOTE ||
    report.consent !== true ||
    report.consentVersion !== DETECTION_FEEDBACK_CONSENT_VERSION
  ) {
    return invalid("Choose an issue and target, then confirm consent before uploading.");
  }
  const name = typeof report.sourceName === "string" ? report.sourceName.trim().toLowerCase() : "";
  const implied = /\.jpe?g$/.test(name) ? "image/jpeg" : name.endsWith(".png") ? "image/png" : name.endsWith(".webp") ? "image/webp" : null;
  if (implied === null || implied !== report.sourceMimeType) {
    return invalid("Detection reports accept JPEG, PNG, or WebP images only.");
  }
  const size = report.sourceSize;
  if (typeof size !== "number" || !Number.isFinite(size) || size <= 0 || size > DETECTION_FEEDBACK_MAX_BYTES) {
    return invalid("The original image must be 10 MiB or smaller.");
  }
  if (typeof report.sourcePath !== "string" || report.sourcePath.trim() === "") {
    return invalid("Choose the original image through Vellumo before sending a report.");
  }
  return { ok: true, note };
}

// The mark the desktop shell puts on the page's address when it loads the page again after the
// one before it failed (its web process ended).
export const RELOADED_AFTER_FAILURE = { name: "reloaded", value: "after-failure" };

// Whether this page was loaded again after a failure. True once: the mark leaves the address as it
// is read, so reloading a page that is well says nothing.
export function takeReloadAfterFailure(target: Window = window): boolean {
  const url = new URL(target.location.href);
  if (url.searchParams.get(RELOADED_AFTER_FAILURE.name) !== RELOADED_AFTER_FAILURE.value) return false;
  url.searchParams.delete(RELOADED_AFTER_FAILURE.name);
  try {
    target.history.replaceState(target.history.state, "", url.toString());
  } catch {
    // an address the page may not rewrite keeps its mark; the page still says it only now
  }
  return true;
}

export function createBackendBridge(options: BridgeOptions = {}) {
  const subscriptions = options.subscriptions ?? pageSubscriptions;
  const now = options.now ?? (() => Date.now());
  const target = options.target ?? window;
  const runtime = () => desktopRuntimePresent();
  const browserPlatform = () => (typeof navigator !== "undefined" && navigator.platform) || "browser";

  const dispatch = (name: string, detail: unknown) => target.dispatchEvent(new CustomEvent(name, { detail }));
  const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

  function ensureVideoPreviewSubscription(): Promise<void> {
    if (!subscriptions.videoPreview) {
      const attempt = listenShell("vellumo-video-preview", (payload) => {
        const frame = normalizeVideoPreview(payload);
        if (frame) dispatch("vellumo:video-preview", frame);
      }).then(() => undefined);
      subscriptions.videoPreview = attempt;
      // A failed registration is tried again by the next job.
      attempt.catch(() => {
        if (subscriptions.videoPreview === attempt) subscriptions.videoPreview = null;
      });
    }
    return subscriptions.videoPreview;
  }

  async function subscribeLiveEvents(): Promise<void> {
    if (subscriptions.liveEventsDone) return;
    subscriptions.liveEventsDone = true;
    await Promise.allSettled(
      LIVE_EVENTS.map((name) => listenShell(`vellumo-${name}`, (payload) => dispatch(`vellumo:${name}`, payload))),
    );
  }

  async function subscribeUpdateProgress(): Promise<void> {
    if (subscriptions.updateProgressDone) return;
    subscriptions.updateProgressDone = true;
    await Promise.allSettled([listenShell("vellumo-update-progress", (payload) => dispatch("vellumo:update-progress", payload))]);
  }

  function openPage(path: string, label: string): JsonObject {
    const opened = target.open(new URL(path, WEBSITE_URL).toString(), "_blank");
    if (!opened) return { ok: false, status: "blocked", message: `Your browser blocked the ${label} tab. Allow popups and try again.` };
    // No way back from the new tab into the workspace.
    try {
      opened.opener = null;
    } catch {
      // a cross-origin tab may refuse the write; it has no reference through it either way
    }
    return { ok: true, status: "opened", message: `Opened ${label} in a new tab.` };
  }

  // The worker takes one job at a time and turns every other start away, so the page's own jobs,
  // model warm-ups and live starts take turns: each starts once the one before it has ended (a
  // job its final status, a warm-up its answer, a live start its reply). One whose caller no
  // longer wants it when its turn comes is dropped unsent and answers null.
  let turn: Promise<unknown> = Promise.resolve();
  function inTurn(wanted: () => boolean, work: () => Promise<unknown>): Promise<unknown> {
    const mine = turn.then(() => (wanted() ? work() : null));
    turn = mine.catch(() => undefined);
    return mine;
  }

  async function claimed(name: string, args: JsonObject): Promise<unknown> {
    for (let attempt = 0; ; attempt += 1) {
      const reply = await invokeShell(name, args);
      const answer = asObject(reply);
      if (answer.ok !== false || answer.message !== CLAIM_REFUSAL || attempt >= CLAIM_RETRIES) return reply;
      await sleep(CLAIM_RETRY_MS);
    }
  }

  const jobReply = async (name: string, args: JsonObject, announce: boolean) => {
    const reply = withOutputUrls(await invokeShell(name, args));
    if (announce) dispatch("vellumo:processing-job-updated", reply);
    return reply;
  };

  return {
    async getRuntimeSnapshot(): Promise<unknown> {
      if (!runtime()) {
        return {
          runtime: "web",
          platform: browserPlatform(),
          appVersion: WEB_APP_VERSION,
          canUseNativeProcessing: false,
          selfUpdateMode: "none",
          backendMode: "web",
          processingDevice: null,
          virtualCameraAvailable: false,
        };
      }
      return invokeShell("get_runtime_snapshot", {});
    },

    async selectMediaFiles(): Promise<unknown> {
      if (!runtime()) return null;
      const files = await invokeShell("select_media_files", {});
      return Array.isArray(files) ? withPreviewUrls(files) : files;
    },

    // Every drop of files on the desktop window, as the shell admitted them (the picker's form,
    // an empty list when it accepted nothing); resolves to the unsubscriber. A plain browser has
    // no such drops: its page takes them itself.
    async listenFilesDropped(handler: (files: unknown[]) => void): Promise<() => void> {
      if (!runtime()) return () => undefined;
      return listenShell("vellumo-files-dropped", (payload) => {
        if (Array.isArray(payload)) handler(withPreviewUrls(payload));
      });
    },

    async selectFolder(title?: string | null): Promise<unknown> {
      if (!runtime()) return null;
      return invokeShell("select_folder", { title: title ?? null });
    },

    async openOutputFile(path: string): Promise<unknown> {
      if (!runtime()) return unavailable("Opening saved outputs requires the installed Vellumo desktop app.", { path });
      return invokeShell("open_output_file", { path });
    },

    async revealOutputFile(path: string): Promise<unknown> {
      if (!runtime()) return unavailable("Showing saved outputs requires the installed Vellumo desktop app.", { path });
      return invokeShell("reveal_output_file", { path });
    },

    async saveOutputAs(request: { sourcePath: string; suggestedName?: string | null }): Promise<unknown> {
      if (!runtime()) return unavailable("Save As requires the installed Vellumo desktop app.", { path: request.sourcePath });
      const reply = await invokeShell("save_output_as", { request });
      if (isObject(reply) && typeof reply.path === "string") return { ...reply, outputUrl: shellAssetUrl(reply.path) };
      return reply;
    },

    async prepareProcessingModel(settings: unknown, wanted: () => boolean = () => true): Promise<unknown> {
      if (!runtime()) return unavailable("Model warm-up is only available in the installed Vellumo desktop app.");
      return inTurn(wanted, () => claimed("prepare_processing_model", { settings }));
    },

    async createProcessingJob(request: JsonObject, wanted: () => boolean = () => true): Promise<unknown> {
      if (!runtime()) {
        return {
          ok: false,
          jobId: `web-${now()}`,
          operation: request.operation,
          status: "blocked",
          mediaId: request.mediaId ?? null,
          settings: request.settings ?? null,
          payload: request.payload ?? null,
          message: "Desktop processing requires the installed Vellumo app or a configured Enterprise API endpoint.",
        };
      }
      return inTurn(wanted, async () => {
        await ensureVideoPreviewSubscription();
        const first = await claimed("create_processing_job", { request });
        dispatch("vellumo:processing-job-updated", first);
        if (isTerminalJobStatus(asObject(first).status)) return withOutputUrls(first);
        const jobId = asObject(first).jobId;
        let job = await jobReply("get_processing_job", { jobId }, true);
        while (!isTerminalJobStatus(asObject(job).status)) {
          await sleep(POLL_INTERVAL_MS);
          job = await jobReply("get_processing_job", { jobId }, true);
        }
        return job;
      });
    },

    async getProcessingJob(jobId: string): Promise<unknown> {
      if (!runtime()) {
        return { ok: false, jobId, operation: "unknown", status: "blocked", progress: 0, message: "Desktop processing requires the installed Vellumo app." };
      }
      return jobReply("get_processing_job", { jobId }, false);
    },

    async cancelProcessingJob(jobId: string): Promise<unknown> {
      if (!runtime()) {
        return { ok: false, jobId, operation: "unknown", status: "blocked", progress: 0, message: "Desktop cancellation requires the installed Vellumo app." };
      }
      return jobReply("cancel_processing_job", { jobId }, true);
    },

    async validateLiveSource(request: unknown): Promise<unknown> {
      if (!runtime()) return unavailable("Live camera validation is only available in the installed desktop app.");
      return invokeShell("validate_live_source", { request });
    },

    async startLiveSession(request: unknown): Promise<unknown> {
      if (!runtime()) {
        return { ok: false, jobId: `web-live-${now()}`, operation: "redact_stream", status: "blocked", mediaId: "live", progress: 0, message: "Live preview requires the installed Vellumo desktop app." };
      }
      await subscribeLiveEvents();
      const reply = await inTurn(() => true, () => claimed("start_live_session", { request }));
      dispatch("vellumo:processing-job-updated", reply);
      return reply;
    },

    async stopLiveSession(sessionId: string): Promise<unknown> {
      if (!runtime()) {
        return { ok: false, jobId: sessionId, operation: "redact_stream", status: "blocked", mediaId: "live", progress: 0, message: "Live preview requires the installed Vellumo desktop app." };
      }
      const reply = await invokeShell("stop_live_session", { sessionId });
      dispatch("vellumo:processing-job-updated", reply);
      return reply;
    },

    async updateLiveSessionSettings(request: unknown): Promise<unknown> {
      if (!runtime()) return unavailable("Live settings require the installed Vellumo desktop app.");
      return invokeShell("update_live_session_settings", { request });
    },

    async startLiveRecording({ sessionId, recordingFolder }: { sessionId: string; recordingFolder: string | null }): Promise<unknown> {
      if (!runtime()) return unavailable("Live recording requires the installed Vellumo desktop app.");
      return invokeShell("start_live_recording", { sessionId, recordingFolder });
    },

    async stopLiveRecording(sessionId: string): Promise<unknown> {
      if (!runtime()) return unavailable("Live recording requires the installed Vellumo desktop app.");
      return invokeShell("stop_live_recording", { sessionId });
    },

    async prepareLiveVirtualCamera(): Promise<unknown> {
      if (!runtime()) return unavailable("Vellumo Camera requires the Vellumo desktop app.");
      return invokeShell("prepare_live_virtual_camera", {});
    },

    async setLiveVirtualCamera({ sessionId, enabled }: { sessionId: string; enabled: boolean }): Promise<unknown> {
      if (!runtime()) return unavailable("Vellumo Camera requires the Vellumo desktop app.");
      return invokeShell("set_live_virtual_camera", { sessionId, enabled });
    },

    async submitDetectionFeedback(report: DetectionFeedbackReport): Promise<unknown> {
      const checked = localFeedbackCheck(report);
      if (checked.ok !== true) return checked;
      if (!runtime()) return unavailable("Detection image reports are available in the installed desktop app.");
      return invokeShell("submit_detection_feedback", {
        request: {
          sourcePath: report.sourcePath,
          issueType: report.issueType,
          targetType: report.targetType,
          note: checked.note,
          consent: report.consent,
          consentVersion: report.consentVersion,
        },
      });
    },

    async submitFeedback(request: { email?: unknown; message?: unknown }): Promise<unknown> {
      if (typeof request?.message !== "string" || request.message.trim() === "") {
        return { ok: false, status: "invalid", message: "Enter a feedback message before sending." };
      }
      if (!runtime()) return unavailable("Feedback submission requires a configured desktop or Enterprise API endpoint.");
      return invokeShell("submit_feedback", { request });
    },

    async downloadUpdate({ downloadUrl, checksum }: { downloadUrl: string; checksum?: string | null }): Promise<unknown> {
      if (!runtime()) return unavailable("Updates are only available in the installed Vellumo desktop app.");
      await subscribeUpdateProgress();
      return invokeShell("download_update", { request: { downloadUrl, checksum: checksum || "" } });
    },

    async installUpdate(path: string): Promise<unknown> {
      if (!runtime()) return unavailable("Update installation requires the installed Vellumo desktop app.");
      return invokeShell("install_update", { path });
    },

    async checkWebsiteWindowsUpdate(): Promise<unknown> {
      if (!runtime()) return unavailable("Installer updates are only available in the installed Vellumo app.", { update: null });
      return invokeShell("check_website_windows_update", {});
    },

    async checkWebsiteMacosUpdate(): Promise<unknown> {
      if (!runtime()) return unavailable("Signed updates are only available in the installed Vellumo app.", { latestVersion: null });
      return invokeShell("check_website_macos_update", {});
    },

    async installWebsiteMacosUpdate(): Promise<unknown> {
      if (!runtime()) return unavailable("Signed update installation requires the installed Vellumo app.");
      await subscribeUpdateProgress();
      return invokeShell("install_website_macos_update", {});
    },

    async openMacosDownloadPage(): Promise<unknown> {
      if (!runtime()) {
        return unavailable("The signed download page can be opened only from the installed Vellumo app.");
      }
      return invokeShell("open_macos_download_page", {});
    },

    async openDocumentation(): Promise<unknown> {
      if (!runtime()) return openPage("/docs", "Vellumo documentation");
      return invokeShell("open_documentation", {});
    },

    async openPrivacyPolicy(): Promise<unknown> {
      if (!runtime()) return openPage("/privacy", "Vellumo privacy policy");
      return invokeShell("open_privacy_policy", {});
    },

    async openReleaseNotes(): Promise<unknown> {
      if (!runtime()) return openPage("/docs/release-notes", "Vellumo release notes");
      return invokeShell("open_release_notes", {});
    },
  };
}

export type BackendBridge = ReturnType<typeof createBackendBridge>;

declare global {
  interface Window {
    __VELLUMO_BACKEND__?: BackendBridge;
  }
}

// Installs the bridge on the window; the disposer removes only the global.
export function installBackendBridge(target: Window = window, options: BridgeOptions = {}): () => void {
  const bridge = createBackendBridge({ ...options, target });
  target.__VELLUMO_BACKEND__ = bridge;
  return () => {
    if (target.__VELLUMO_BACKEND__ === bridge) delete target.__VELLUMO_BACKEND__;
  };
}
