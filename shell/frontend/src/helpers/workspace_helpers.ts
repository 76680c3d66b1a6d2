// WorkspaceHelpers (window.__VELLUMO_WORKSPACE_HELPERS__): small pure functions the studio
// controller calls. Only previewUrlFromResult reads the clock.
import { normalizeOverlaySelection } from "../settings/processing_settings";
import { autoImageSignatures, normalizedTargets } from "../settings/signatures";
import { asObject, isObject } from "./values";

export type ChromePlatform = "macos" | "windows" | "linux" | "desktop" | "web";

function trimmedLower(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? value.trim().toLowerCase() : fallback;
}

export function windowChromePlatform(snapshot: unknown): ChromePlatform {
  const value = asObject(snapshot);
  if (trimmedLower(value.runtime, "web") !== "webshell") return "web";
  const platform = trimmedLower(value.platform, "desktop");
  if (platform === "darwin" || platform.includes("mac")) return "macos";
  if (platform.includes("win")) return "windows";
  if (platform.includes("linux")) return "linux";
  return "desktop";
}

export function processingDeviceLabel(snapshot: unknown): string {
  const value = asObject(snapshot);
  const device = asObject(value.processingDevice);
  const name = typeof device.name === "string" ? device.name.trim() : "";
  const provider = typeof device.provider === "string" ? device.provider.trim() : "";
  if (name !== "" && provider === "CoreMLExecutionProvider") return `${name} · Core ML`;
  if (name !== "") return name;
  return value.canUseNativeProcessing === true ? "Preparing model…" : "Unavailable";
}

export function cacheBustPreviewUrl(url: unknown, token?: unknown, clock: () => number = Date.now): string | null {
  if (typeof url !== "string" || url === "") return null;
  if (url.startsWith("data:")) return url;
  const hash = url.indexOf("#");
  const base = hash >= 0 ? url.slice(0, hash) : url;
  const fragment = hash >= 0 ? url.slice(hash) : "";
  const value = token === undefined || token === null || token === "" || token === 0 ? clock() : token;
  return `${base}${base.includes("?") ? "&" : "?"}vellumoPreview=${encodeURIComponent(String(value))}${fragment}`;
}

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";

function numberOrNull(value: unknown): number | null {
  if (value === null || value === undefined || value === "") return null;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
}

export function createWorkspaceHelpers(clock: () => number = () => Date.now()) {
  return {
    processingDeviceLabel,
    windowChromePlatform,
    cacheBustPreviewUrl: (url: unknown, token?: unknown) => cacheBustPreviewUrl(url, token, clock),

    previewUrlFromResult(result: unknown, job: unknown, fallback?: unknown): string | null {
      const fallbackUrl = nonEmpty(fallback) ? fallback : null;
      if (!isObject(result)) return fallbackUrl;
      if (nonEmpty(result.preview_data_url)) return result.preview_data_url;
      const url = [result.output_url, result.outputPreviewUrl].find(nonEmpty);
      if (!url) return fallbackUrl;
      const source = [result.media_id, result.output_path, result.output_url, result.outputPreviewUrl].find(nonEmpty);
      const parts = [asObject(job).jobId, source, String(clock())].filter(nonEmpty);
      return cacheBustPreviewUrl(url, parts.join("-"), clock);
    },

    normalizedTargets,

    normalizedOverlayIds(ids: unknown, fallbackId?: unknown): string[] {
      const kept = Array.isArray(ids) ? ids.filter((id): id is string => typeof id === "string" && id.trim() !== "") : [];
      const fallback = typeof fallbackId === "string" && fallbackId.trim() !== "" ? fallbackId.trim() : undefined;
      return normalizeOverlaySelection(kept, fallback);
    },

    autoImageSignatures,

    liveFramePresentation(frame: unknown, countSoFar: number) {
      const value = asObject(frame);
      const count = (entry: unknown) => {
        const number = numberOrNull(entry);
        return number !== null && number > 0 ? number : null;
      };
      const latency = (entry: unknown) => {
        const number = numberOrNull(entry);
        return number !== null && number >= 0 ? number : null;
      };
      const frameCount = count(value.frames_processed) ?? count(value.framesProcessed) ?? countSoFar + 1;
      const rate = count(value.fps) ?? count(value.preview_fps) ?? count(value.previewFps);
      const delay = latency(value.latency_ms) ?? latency(value.latencyMs);
      const parts: string[] = [];
      if (rate !== null) parts.push(`${rate.toFixed(1)} fps`);
      if (delay !== null) parts.push(`${Math.round(delay)} ms`);
      return {
        frameCount,
        hintText: `Live frames: ${frameCount}${parts.length > 0 ? ` - ${parts.join(" / ")}` : ""}`,
        statusText: `Live preview running - frame ${frameCount}${parts.length > 0 ? ` (${parts.join(", ")})` : ""}`,
      };
    },
  };
}

export type WorkspaceHelpers = ReturnType<typeof createWorkspaceHelpers>;

declare global {
  interface Window {
    __VELLUMO_WORKSPACE_HELPERS__?: WorkspaceHelpers;
  }
}
