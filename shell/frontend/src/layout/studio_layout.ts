// StudioLayoutController: the library shrinks to thumbnails, the inspector closes, or both hide
// in focus mode. The first two choices are stored; focus mode lives in memory only.
import { writeText } from "../helpers/dom_text";
import { readStoredJson, STORAGE_KEYS, writeStoredJson } from "../helpers/local_store";
import { isObject } from "../helpers/values";

export interface StudioLayout {
  library: "expanded" | "compact";
  inspector: "open" | "closed";
}

export function storedLayout(): StudioLayout {
  const stored = readStoredJson(STORAGE_KEYS.studioLayout);
  if (
    isObject(stored) &&
    (stored.library === "expanded" || stored.library === "compact") &&
    (stored.inspector === "open" || stored.inspector === "closed")
  ) {
    return { library: stored.library, inspector: stored.inspector };
  }
  return { library: "expanded", inspector: "open" };
}

const TEXT_ENTRY = "input, textarea, select, [role='textbox']";
const MODAL_CLASSES = ["stage-modal", "app-modal-overlay", "popover-card", "identity-popover"];

// Whether the element is in the document and nothing on its way up hides it.
export function isVisible(element: Element | null): boolean {
  if (!element || !element.isConnected) return false;
  const view = element.ownerDocument.defaultView;
  for (let current: Element | null = element; current; current = current.parentElement) {
    const html = current as HTMLElement;
    if (html.hidden || html.inert || current.getAttribute("aria-hidden") === "true") return false;
    const style = view?.getComputedStyle(current);
    if (style && (style.display === "none" || style.visibility === "hidden")) return false;
  }
  return true;
}

function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.matches(TEXT_ENTRY)) return true;
  const editable = (target as HTMLElement).isContentEditable || (target.closest("[contenteditable]")?.getAttribute("contenteditable") ?? "false") !== "false";
  return editable;
}

function modalOpen(doc: Document): boolean {
  const candidates = [
    ...doc.querySelectorAll("dialog[open], [role='dialog'], [role='alertdialog'], [aria-modal='true']"),
    ...MODAL_CLASSES.flatMap((name) => [...doc.querySelectorAll(`.${name}.show`)]),
  ];
  if (candidates.some((element) => isVisible(element))) return true;
  try {
    return doc.querySelector(":popover-open") !== null;
  } catch {
    return false;
  }
}

export function startStudioLayoutController(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const app = doc.querySelector<HTMLElement>(".app");
  if (!app) return () => {};
  const library = doc.getElementById("binPanel");
  const inspector = doc.getElementById("studioInspector");
  const libraryToggle = doc.getElementById("studioLibraryToggle") as HTMLButtonElement | null;
  const inspectorToggle = doc.getElementById("studioInspectorToggle") as HTMLButtonElement | null;
  const focusToggle = doc.getElementById("studioFocusToggle") as HTMLButtonElement | null;
  const layout = storedLayout();
  let focusMode = false;
  let liveMode = false;
  let rememberedFocus: HTMLElement | null = null;
  let resizeFrame: number | null = null;
  const removers: (() => void)[] = [];
  const on = (target: EventTarget | null, type: string, handler: (event: Event) => void, capture = false) => {
    if (!target) return;
    target.addEventListener(type, handler, capture);
    removers.push(() => target.removeEventListener(type, handler, capture));
  };

  const store = () => writeStoredJson(STORAGE_KEYS.studioLayout, layout);
  const inside = (container: Element | null) => container !== null && doc.activeElement !== null && container.contains(doc.activeElement);
  const setShown = (element: HTMLElement | null, shown: boolean) => {
    if (!element) return;
    element.hidden = !shown;
    element.inert = !shown;
    element.setAttribute("aria-hidden", shown ? "false" : "true");
  };
  const label = (button: HTMLElement | null, text: string) => {
    button?.setAttribute("aria-label", text);
    button?.setAttribute("title", text);
  };

  function requestResize(): void {
    if (typeof win.requestAnimationFrame !== "function") return;
    if (resizeFrame !== null) win.cancelAnimationFrame(resizeFrame);
    resizeFrame = win.requestAnimationFrame(() => {
      resizeFrame = null;
      win.dispatchEvent(new Event("resize"));
    });
  }

  function render(): void {
    liveMode = library?.querySelector("#sourceType") !== null && library !== null;
    const moveTo = focusMode ? focusToggle : inspectorToggle;
    if ((focusMode && inside(library)) || ((focusMode || layout.inspector === "closed") && inside(inspector))) moveTo?.focus();
    app!.dataset.studioLibrary = layout.library;
    app!.dataset.studioInspector = layout.inspector;
    app!.dataset.studioFocus = String(focusMode);
    setShown(library, !focusMode);
    const inspectorShown = !focusMode && layout.inspector === "open";
    setShown(inspector, inspectorShown);
    if (libraryToggle) {
      label(
        libraryToggle,
        liveMode
          ? focusMode ? "Show live source" : "Live source"
          : focusMode ? "Show files" : layout.library === "expanded" ? "Show thumbnails only" : "Show file details",
      );
      libraryToggle.setAttribute("aria-controls", "binPanel");
      libraryToggle.disabled = liveMode && !focusMode;
      libraryToggle.setAttribute("aria-expanded", String(!focusMode && (liveMode || layout.library === "expanded")));
      writeText(libraryToggle, liveMode ? "Live source" : "Files");
    }
    if (inspectorToggle) {
      label(inspectorToggle, inspectorShown ? "Hide settings" : "Show settings");
      inspectorToggle.setAttribute("aria-controls", "studioInspector");
      inspectorToggle.setAttribute("aria-expanded", String(inspectorShown));
    }
    if (focusToggle) {
      label(focusToggle, focusMode ? "Exit focus mode" : "Enter focus mode");
      if (focusMode) focusToggle.title = "Exit focus mode (Esc)";
      focusToggle.setAttribute("aria-controls", "binPanel studioInspector");
      focusToggle.setAttribute("aria-pressed", String(focusMode));
    }
    requestResize();
  }

  function leaveFocusMode(restore: boolean): void {
    focusMode = false;
    render();
    if (restore && rememberedFocus && isVisible(rememberedFocus)) rememberedFocus.focus();
    rememberedFocus = null;
  }

  on(libraryToggle, "click", () => {
    if (liveMode) {
      if (!focusMode) return;
      leaveFocusMode(true);
      if (doc.activeElement === libraryToggle || doc.activeElement === doc.body || doc.activeElement === null) focusToggle?.focus();
      return;
    }
    layout.library = focusMode || layout.library === "compact" ? "expanded" : "compact";
    focusMode = false;
    rememberedFocus = null;
    store();
    render();
  });
  on(inspectorToggle, "click", () => {
    layout.inspector = focusMode || layout.inspector === "closed" ? "open" : "closed";
    focusMode = false;
    rememberedFocus = null;
    store();
    render();
  });
  on(focusToggle, "click", () => {
    if (focusMode) return leaveFocusMode(true);
    const active = doc.activeElement as HTMLElement | null;
    rememberedFocus = active && (library?.contains(active) || inspector?.contains(active)) ? active : null;
    focusMode = true;
    render();
  });

  // The target and modal test runs before any other handler sees the key (a modal that closes
  // on the same key still counts as open); the action runs after all of them.
  let escapeBlocked = false;
  on(
    win,
    "keydown",
    (event) => {
      const key = event as KeyboardEvent;
      if (key.key === "Escape") escapeBlocked = isTextEntry(key.target) || modalOpen(doc);
    },
    true,
  );
  on(win, "keydown", (event) => {
    const key = event as KeyboardEvent;
    if (key.key !== "Escape" || !focusMode) return;
    if (key.altKey || key.ctrlKey || key.metaKey || key.shiftKey || key.isComposing || key.defaultPrevented || escapeBlocked) return;
    key.preventDefault();
    leaveFocusMode(true);
  });
  on(app, "transitionend", (event) => {
    if ((event as TransitionEvent).target === app && (event as TransitionEvent).propertyName.startsWith("grid-template-columns")) requestResize();
  });

  let observer: MutationObserver | null = null;
  if (library && typeof MutationObserver !== "undefined") {
    observer = new MutationObserver(() => {
      const live = library.querySelector("#sourceType") !== null;
      if (live !== liveMode) render();
    });
    observer.observe(library, { childList: true });
  }
  render();

  return () => {
    for (const remove of removers.reverse()) remove();
    observer?.disconnect();
    if (resizeFrame !== null) win.cancelAnimationFrame?.(resizeFrame);
  };
}
