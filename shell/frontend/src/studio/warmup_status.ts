// How the studio shows the model warm-up: the status line, the console and the About popover's
// Runtime row, and a fresh runtime snapshot once the models are ready (it names the device).
import { asObject, isObject, nonEmptyText, statusWord } from "../helpers/values";
import type { StudioController } from "./studio_controller";

const LABELS: Record<string, string> = { standard: "Standard", ultra: "Ultra", ultra_super: "Ultra Super" };

// A warm-up announced and not yet answered holds, or is about to take, the one local worker.
export const warmupRunning = (status: string | null) => status === "warming" || status === "busy";

export function startWarmupStatus(studio: StudioController): void {
  const { doc, win, state, features } = studio;

  function runtimeRow(text: string): void {
    const row = doc.getElementById("aboutProcessingDevice");
    if (row) row.textContent = text;
  }

  studio.on(win, "vellumo:model-warmup", (event) => {
    const detail = asObject((event as CustomEvent).detail);
    const status = statusWord(detail.status);
    const message = nonEmptyText(detail.message);
    const label = (typeof detail.model === "string" && LABELS[detail.model]) || "Selected";
    const quiet = features.updateInstalling();
    state.warmupStatus = status;
    if (!warmupRunning(status)) features.runPendingAutomaticPreview();
    if (status === "warming") {
      runtimeRow("Preparing model…");
      if (quiet) return;
      studio.setStatus(message ?? `Preparing ${label} model...`, true);
      studio.logLine(message ?? `Preparing ${label} model...`);
    } else if (status === "ready") {
      void studio.fetchRuntimeSnapshot();
      if (quiet) return;
      studio.setStatus(message ?? `${label} model is ready.`, false);
      studio.logLine(message ?? `${label} model is ready.`);
    } else if (status === "busy") {
      if (!quiet) studio.logLine(message ?? `${label} model warm-up skipped because processing is active.`);
    } else {
      const snapshot = state.runtimeSnapshot;
      const named = isObject(snapshot.processingDevice) && nonEmptyText(snapshot.processingDevice.name) !== null;
      runtimeRow(named ? studio.helpers()?.processingDeviceLabel(snapshot) ?? "Unavailable" : "Unavailable");
      if (quiet) return;
      studio.setStatus(message ?? `${label} model warm-up failed.`, false);
      studio.logLine(message ?? `${label} model warm-up failed.`, true);
    }
  });
}
