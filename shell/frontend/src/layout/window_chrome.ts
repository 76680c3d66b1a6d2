// WindowChromeButtons: the title bar's own minimise, maximise and close buttons, for windows
// that draw no system buttons in the title bar (hidden, and left unwired, on macOS).
import { desktopRuntimePresent, runWindowAction, WindowAction } from "../bridge/native_shell";

const ACTIONS: WindowAction[] = ["minimize", "toggle-maximize", "close"];

export function startWindowChromeButtons(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const removers: (() => void)[] = [];
  for (const button of doc.querySelectorAll<HTMLElement>("[data-window-action]")) {
    const container = button.closest<HTMLElement>("[data-window-chrome-controls]");
    if (container?.hidden) continue;
    const handler = (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
      const action = button.dataset.windowAction as WindowAction;
      if (!ACTIONS.includes(action)) return;
      if (desktopRuntimePresent()) {
        // A window operation the shell refuses changes nothing and says nothing.
        runWindowAction(action).catch(() => {});
      } else if (action === "close") {
        win.close();
      }
    };
    button.addEventListener("click", handler);
    removers.push(() => button.removeEventListener("click", handler));
  }
  return () => {
    for (const remove of removers.reverse()) remove();
  };
}
