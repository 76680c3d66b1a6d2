// The library's pure rules: which files it takes, what kind they are, and how sizes, durations
// and states read.
const VIDEO_ENDINGS = [".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm"];
const ACCEPTED_ENDINGS = [".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif", ...VIDEO_ENDINGS];

const endsWithAny = (name: string, endings: string[]) => endings.some((ending) => name.toLowerCase().endsWith(ending));

export function mediaKind(kind: unknown, mimeType: unknown, name: unknown): "image" | "video" {
  if (kind === "video" || kind === "image") return kind;
  if (typeof mimeType === "string" && mimeType.startsWith("video/")) return "video";
  return typeof name === "string" && endsWithAny(name, VIDEO_ENDINGS) ? "video" : "image";
}

export function acceptedWebFile(file: { name?: string; type?: string }): boolean {
  const type = file.type ?? "";
  return type.startsWith("image/") || type.startsWith("video/") || endsWithAny(file.name ?? "", ACCEPTED_ENDINGS);
}

export function acceptedPickedEntry(entry: { kind?: unknown; name?: unknown; path?: unknown }): boolean {
  if (entry.kind === "image" || entry.kind === "video") return true;
  const name = typeof entry.name === "string" && entry.name !== "" ? entry.name : typeof entry.path === "string" ? entry.path : "";
  return endsWithAny(name, ACCEPTED_ENDINGS);
}

export function sizeText(size: unknown): string | null {
  if (typeof size !== "number" || !Number.isFinite(size) || size < 0) return null;
  const units = ["B", "KB", "MB", "GB"];
  let value = size;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} B`;
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export function durationText(seconds: unknown): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return null;
  const whole = Math.round(seconds);
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export function plural(count: number, singular: string, pluralForm = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : pluralForm}`;
}

export interface StateTextItem {
  type: string;
  processingStatus: string;
  duration: string | null;
  sizeLabel: string | null;
  outputPath?: string | null;
}

export function mediaStateText(item: StateTextItem, changesPending: boolean): string {
  const saved = typeof item.outputPath === "string" && item.outputPath !== "";
  if (saved && changesPending) {
    if (item.processingStatus === "failed") return "Update failed - changes still pending";
    return item.type === "video" ? "Changes pending - export again" : "Changes pending - blur & save again";
  }
  if (item.processingStatus === "complete" && saved) return "Result ready";
  if (item.processingStatus === "running") return "Processing...";
  if (item.processingStatus === "cancelled") return "Cancelled";
  if (item.processingStatus === "failed") return "Processing failed";
  return item.duration ?? item.sizeLabel ?? (item.type === "video" ? "Video" : "Image");
}

export function clockText(date: Date): string {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((part) => String(part).padStart(2, "0")).join(":");
}
