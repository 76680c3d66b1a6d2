// Mounts the real workspace document into jsdom and hands out small helpers to drive it.
import { afterEach, beforeEach, vi } from "vitest";
import { mountWorkspace, MountedWorkspace } from "../../src/workspace/workspace_root";
import { removeScriptedShell } from "./scripted_shell";

export interface Workspace {
  mounted: MountedWorkspace;
  byId<T extends HTMLElement = HTMLElement>(id: string): T;
  text(id: string): string;
  click(selector: string): void;
  slide(id: string, value: number): void;
  settings(): NonNullable<Window["__VELLUMO_PROCESSING_SETTINGS__"]>;
  unmount(): void;
}

export async function mountForTest(): Promise<Workspace> {
  const root = document.createElement("div");
  root.id = "root";
  document.body.append(root);
  const mounted = mountWorkspace(root);
  await mounted.ready;
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => {
    const found = document.getElementById(id);
    if (!found) throw new Error(`no #${id}`);
    return found as T;
  };
  const workspace: Workspace = {
    mounted,
    byId,
    text: (id) => byId(id).textContent ?? "",
    click(selector) {
      const target = document.querySelector<HTMLElement>(selector);
      if (!target) throw new Error(`nothing matches ${selector}`);
      target.click();
    },
    slide(id, value) {
      const input = byId<HTMLInputElement>(id);
      input.value = String(value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    },
    settings: () => window.__VELLUMO_PROCESSING_SETTINGS__!,
    unmount() {
      if (!live.delete(workspace)) return;
      mounted.unmount();
      root.remove();
    },
  };
  live.add(workspace);
  return workspace;
}

const live = new Set<Workspace>();

// For a test file whose tests mount the workspace on a fake clock: fresh storage and clock before
// each test; afterwards every workspace still mounted is taken down with the scripted shell.
export function fakeClockPerTest(): void {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => {
    for (const workspace of [...live]) workspace.unmount();
    removeScriptedShell();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });
}

// Lets pending promise callbacks (bridge replies) run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Mounts with the fake clock already running (the mount waits for a paint, so time is moved on).
export async function mountUnderFakeTimers(): Promise<Workspace> {
  const mounting = mountForTest();
  await vi.advanceTimersByTimeAsync(20);
  return mounting;
}

export function recordEvents(name: string) {
  const seen: Record<string, unknown>[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent).detail);
  window.addEventListener(name, listener);
  return { seen, stop: () => window.removeEventListener(name, listener) };
}
