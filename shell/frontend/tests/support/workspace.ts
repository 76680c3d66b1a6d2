// Mounts the real workspace document into jsdom and hands out small helpers to drive it.
import { mountWorkspace, MountedWorkspace } from "../../src/workspace/workspace_root";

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
  return {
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
      mounted.unmount();
      root.remove();
    },
  };
}

// Lets pending promise callbacks (bridge replies) run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
