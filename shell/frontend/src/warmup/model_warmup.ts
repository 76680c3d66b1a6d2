// ModelWarmupScheduler: asks the shell to prepare the models for the settings the user settles on,
// before any file is processed. Only the model-relevant part of the settings counts, bursts are
// collapsed by a short debounce, a busy processor is asked again and a live session pauses it.
import { desktopRuntimePresent } from "../bridge/native_shell";
import { asObject, errorText, isObject, nonEmptyText, statusWord } from "../helpers/values";

export const WARMUP_DEBOUNCE_MS = 250;
export const WARMUP_SHORT_WAIT_MS = 500;
export const WARMUP_LONG_WAIT_MS = 5000;
// Replies 1 to 239 are followed by the short wait, the 240th on by the long one.
const SHORT_WAITS = 239;

export type WarmupStatus = "warming" | "busy" | "ready" | "unavailable" | "failed";

export interface ModelWarmupEvent {
  model: string;
  status: WarmupStatus;
  message: string;
}

export function warmupModelLabel(model: unknown): string {
  if (model === "ultra_super") return "Ultra Super";
  if (model === "ultra") return "Ultra";
  return "Standard";
}

export function warmupSignature(settings: unknown, payload: unknown): string {
  const detection = asObject(asObject(settings).detection);
  const flat = asObject(payload);
  const listed = Array.isArray(detection.targets) && detection.targets.length > 0 ? detection.targets : [detection.target];
  const targets = [...new Set(listed.filter((entry): entry is string => typeof entry === "string"))].sort();
  const has = (name: string) => targets.includes(name);
  const embeddingsEnabled = flat.skip_embeddings !== true && flat.enable_reid !== false;
  let selective = "off";
  if (detection.selectiveBlur === true && embeddingsEnabled) {
    if (detection.selectiveBlurTarget === "body" && has("body")) selective = "fastreid";
    else if (has("face") || has("head")) selective = "arcface";
    else if (has("body")) selective = "fastreid";
  }
  return JSON.stringify({
    model: detection.model,
    primaryTarget: detection.target,
    targets,
    use360Detection: detection.use360Detection,
    embeddingsEnabled,
    auxiliary: { scrfd: has("face") || has("head"), plate: has("plate"), selective },
  });
}

export function startModelWarmupScheduler(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  let lastSignature: string | null = null;
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  const waits = new Set<() => void>();

  const current = (g: number) => !disposed && g === generation;
  const dispatch = (event: ModelWarmupEvent) => win.dispatchEvent(new CustomEvent("vellumo:model-warmup", { detail: event }));

  // Ends early, all at once, when the scheduler is disposed.
  function wait(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(handle);
        waits.delete(done);
        resolve();
      };
      const handle = setTimeout(done, ms);
      waits.add(done);
    });
  }

  async function warmUp(g: number, model: string, settings: unknown): Promise<void> {
    const bridge = win.__VELLUMO_BACKEND__;
    if (!desktopRuntimePresent() || typeof bridge?.prepareProcessingModel !== "function") return;
    const label = warmupModelLabel(model);
    let announced = false;
    let busyReplies = 0;
    while (current(g)) {
      if (win.__VELLUMO_LIVE_SESSION_ID__) {
        await wait(WARMUP_LONG_WAIT_MS);
        continue;
      }
      if (!announced) {
        announced = true;
        dispatch({ model, status: "warming", message: `Preparing ${label} model...` });
      }
      let reply: unknown;
      try {
        reply = await bridge.prepareProcessingModel(settings, () => current(g));
      } catch (error) {
        if (current(g)) dispatch({ model, status: "failed", message: errorText(error) });
        return;
      }
      if (!current(g)) return;
      const answer = asObject(reply);
      const word = statusWord(answer.status);
      const message = nonEmptyText(answer.message);
      if (answer.ok !== true && (word === "busy" || word === "timeout")) {
        busyReplies += 1;
        if (busyReplies === 1) {
          dispatch({ model, status: "busy", message: message ?? `${label} model warm-up is waiting for the local processor.` });
        }
        await wait(busyReplies <= SHORT_WAITS ? WARMUP_SHORT_WAIT_MS : WARMUP_LONG_WAIT_MS);
        continue;
      }
      const ok = answer.ok === true;
      const status: WarmupStatus = ok ? "ready" : word === "unavailable" ? "unavailable" : "failed";
      dispatch({ model, status, message: message ?? (ok ? `${label} model is ready.` : word) });
      return;
    }
  }

  function consider(detail: unknown): void {
    if (!isObject(detail) || !isObject(detail.settings)) return;
    const model = asObject(detail.settings.detection).model;
    if (typeof model !== "string" || model === "") return;
    const signature = warmupSignature(detail.settings, isObject(detail.enterprisePayload) ? detail.enterprisePayload : {});
    if (signature === lastSignature) return;
    lastSignature = signature;
    generation += 1;
    const g = generation;
    const settings = detail.settings;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void warmUp(g, model, settings);
    }, WARMUP_DEBOUNCE_MS);
  }

  const onSettings = (event: Event) => consider((event as CustomEvent).detail);
  win.addEventListener("vellumo:settings-changed", onSettings);
  if (win.__VELLUMO_PROCESSING_SETTINGS__) consider(win.__VELLUMO_PROCESSING_SETTINGS__);

  return () => {
    if (disposed) return;
    disposed = true;
    generation += 1;
    win.removeEventListener("vellumo:settings-changed", onSettings);
    if (timer !== null) clearTimeout(timer);
    for (const done of [...waits]) done();
  };
}
