// InspectorTabs: the inspector's four panels as tabs, with arrow, Home and End keys, and the
// vellumo:inspector-section event by which other parts open a panel.
import { setPanelShown } from "../studio/inspector_panels";
import { isObject } from "../helpers/values";

export const INSPECTOR_KEYS = ["effects", "people", "manual", "output"] as const;

export const INSPECTOR_CONTEXT: Record<(typeof INSPECTOR_KEYS)[number], string> = {
  effects: "Your look, across photos, videos, and live cameras.",
  people: "Review who stays visible.",
  manual: "Drawn areas apply to this file.",
  output: "Choose where and how results are saved.",
};

function tabEnabled(tab: HTMLElement): boolean {
  for (let current: HTMLElement | null = tab; current; current = current.parentElement) {
    if ((current as HTMLButtonElement).disabled || current.getAttribute("aria-disabled") === "true" || current.inert || current.hidden) return false;
  }
  return true;
}

export function startInspectorTabs(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const list = doc.getElementById("studioInspectorTabs");
  const container = doc.getElementById("inspectorScroll");
  if (!list || !container) return () => {};
  const entries = INSPECTOR_KEYS.map((key) => ({
    key,
    tab: list.querySelector<HTMLElement>(`[data-inspector-tab="${key}"]`),
    panel: container.querySelector<HTMLElement>(`[data-inspector-panel="${key}"]`),
  })).filter((entry): entry is { key: (typeof INSPECTOR_KEYS)[number]; tab: HTMLElement; panel: HTMLElement } => !!entry.tab && !!entry.panel);
  if (entries.length === 0) return () => {};
  const removers: (() => void)[] = [];
  const on = (target: EventTarget, type: string, handler: (event: Event) => void) => {
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };
  list.setAttribute("role", "tablist");
  list.setAttribute("aria-orientation", "horizontal");
  let current: string | null = null;

  function select(key: string, focusTab: boolean, focusTarget?: HTMLElement | null): void {
    const chosen = entries.find((entry) => entry.key === key);
    if (!chosen) return;
    const active = doc.activeElement;
    const focusWasInHiddenPanel = entries.some((entry) => entry !== chosen && active !== null && entry.panel.contains(active));
    for (const entry of entries) {
      const selected = entry === chosen;
      entry.tab.setAttribute("aria-selected", String(selected));
      entry.tab.tabIndex = selected ? 0 : -1;
      setPanelShown(entry.panel, selected);
    }
    const contextLine = doc.getElementById("studioInspectorContext");
    if (contextLine) contextLine.textContent = INSPECTOR_CONTEXT[chosen.key];
    if (current !== key) container!.scrollTop = 0;
    current = key;
    if (focusTab) chosen.tab.focus();
    else if (focusWasInHiddenPanel) (focusTarget ?? chosen.tab).focus();
  }

  for (const entry of entries) {
    on(entry.tab, "click", () => {
      if (tabEnabled(entry.tab)) select(entry.key, true);
    });
    on(entry.tab, "keydown", (event) => {
      const key = event as KeyboardEvent;
      if (!tabEnabled(entry.tab) || key.altKey || key.ctrlKey || key.metaKey || key.shiftKey || key.isComposing || key.defaultPrevented) return;
      const enabled = entries.filter((candidate) => tabEnabled(candidate.tab));
      const index = enabled.indexOf(entry);
      let next: (typeof entries)[number] | undefined;
      if (key.key === "ArrowRight") next = enabled[(index + 1) % enabled.length];
      else if (key.key === "ArrowLeft") next = enabled[(index - 1 + enabled.length) % enabled.length];
      else if (key.key === "Home") next = enabled[0];
      else if (key.key === "End") next = enabled[enabled.length - 1];
      if (!next) return;
      key.preventDefault();
      select(next.key, true);
    });
  }

  const toolSelects = (button: Element | null, key: string) => {
    if (!button) return;
    on(button, "click", (event) => {
      if (event.defaultPrevented || (button as HTMLButtonElement).disabled) return;
      select(key, false, button as HTMLElement);
    });
  };
  toolSelects(doc.querySelector('.tool-btn[data-tool="region"]'), "manual");
  toolSelects(doc.getElementById("peopleToolBtn"), "people");

  on(win, "vellumo:inspector-section", (event) => {
    const detail = (event as CustomEvent).detail;
    if (isObject(detail) && typeof detail.section === "string" && (INSPECTOR_KEYS as readonly string[]).includes(detail.section)) {
      select(detail.section, false);
    }
  });

  select(entries.some((entry) => entry.key === "effects") ? "effects" : entries[0].key, false);
  return () => {
    for (const remove of removers.reverse()) remove();
  };
}
