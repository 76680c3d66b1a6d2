// How times, counts, job percentages and output names read in the processing card, the status
// line and the result card.
import { finiteNumber } from "../helpers/values";

const two = (value: number) => String(value).padStart(2, "0");

// Hours only from one hour up; a negative or missing time gives the fallback.
export function timeText(seconds: unknown, fallback = "--:--"): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return fallback;
  const whole = Math.round(seconds);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(rest)}` : `${two(minutes)}:${two(rest)}`;
}

export function countText(count: unknown): string {
  if (typeof count !== "number" || !Number.isFinite(count) || count < 0) return "--";
  return String(Math.round(count)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// A progress of at most 1 is a fraction.
export function jobPercent(progress: unknown): number {
  const value = finiteNumber(progress);
  if (value === null) return 0;
  const percent = Math.round(value <= 1 ? value * 100 : value);
  return Math.min(100, Math.max(0, percent));
}

export function fpsText(fps: unknown): string {
  const value = finiteNumber(fps);
  return value !== null && value > 0 ? `${value.toFixed(1)} fps` : "-- fps";
}

export function outputFileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || "vellumo-output";
}

// What the processing card estimates is left: the job's own figure, else the frames still to
// write at the current rate, else the elapsed time scaled by the percent still to go.
export function remainingSeconds(job: {
  remaining: number | null;
  done: number | null;
  total: number | null;
  fps: number | null;
  elapsed: number | null;
  percent: number;
}): number | null {
  if (job.remaining !== null) return job.remaining;
  const { done, total, fps, elapsed, percent } = job;
  if (fps !== null && fps > 0 && total !== null && done !== null && total >= done) return (total - done) / fps;
  if (elapsed !== null && elapsed > 0 && percent > 1 && percent < 100) return (elapsed * (100 - percent)) / percent;
  return null;
}
