// ReloadNotice: a page that the desktop shell loaded again after the one before it failed says so
// on the status line, once. The page's own warm-up notes ("Preparing ... model...", a busy worker)
// do not push it aside; the warm-up's answer, when it comes, takes the line.
import { takeReloadAfterFailure } from "../bridge/backend_bridge";
import { asObject, statusWord } from "../helpers/values";

export const RELOAD_NOTICE = "The window was reloaded after a failure. Files that were in the library must be added again.";

export function startReloadNotice(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  if (!takeReloadAfterFailure(win)) return () => undefined;
  const show = () => {
    const line = doc.getElementById("statusText");
    if (line) line.textContent = RELOAD_NOTICE;
  };
  // Runs after the studio's own listener, which was added first.
  const onWarmup = (event: Event) => {
    const status = statusWord(asObject((event as CustomEvent).detail).status);
    if (status === "warming" || status === "busy") show();
    else stop();
  };
  const stop = () => win.removeEventListener("vellumo:model-warmup", onWarmup);
  win.addEventListener("vellumo:model-warmup", onWarmup);
  show();
  return stop;
}
