// WorkspaceRoot: renders the workspace document into the page's root element and starts the
// front end's modules in their order; unmounting disposes them in theirs.
import { installBackendBridge } from "../bridge/backend_bridge";
import { createWorkspaceHelpers } from "../helpers/workspace_helpers";
import { startInspectorTabs } from "../layout/inspector_tabs";
import { startStudioLayoutController } from "../layout/studio_layout";
import { startWindowChromeButtons } from "../layout/window_chrome";
import { startProcessingSettingsController } from "../settings/settings_controller";
import { startStudioController, StudioControllerOptions } from "../studio/studio_controller";
import brandStyles from "../styles/brand.css?raw";
import libraryStyles from "../styles/library_inspector.css?raw";
import monitorStyles from "../styles/monitor.css?raw";
import motionStyles from "../styles/motion.css?raw";
import timelineStyles from "../styles/timeline.css?raw";
import reviewStyles from "../styles/review.css?raw";
import { startModelWarmupScheduler } from "../warmup/model_warmup";
import { applyChromePlatform, detectMountPlatform, PLATFORM_ATTRIBUTE } from "./platform";
import { startReloadNotice } from "./reload_notice";
import workspaceDocument from "./workspace_document.html?raw";

export function documentStyleText(source: string): string {
  const match = /<style[^>]*>([\s\S]*?)<\/style>/i.exec(source);
  return match ? match[1] : "";
}

export function documentBodyMarkup(source: string): string {
  const match = /<body[^>]*>([\s\S]*?)<\/body>/i.exec(source);
  return (match ? match[1] : "").replace(/<script\b[\s\S]*?<\/script>/gi, "");
}

export interface MountedWorkspace {
  // Settles once every module has started (after the first paint).
  ready: Promise<void>;
  unmount(): void;
}

function afterFirstPaint(win: Window): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestAnimationFrame === "function") win.requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });
}

export function mountWorkspace(root: HTMLElement, options: { studio?: StudioControllerOptions } = {}): MountedWorkspace {
  const doc = root.ownerDocument;
  const win = doc.defaultView ?? window;
  const style = doc.createElement("style");
  style.textContent = [documentStyleText(workspaceDocument), brandStyles, libraryStyles, monitorStyles, timelineStyles, reviewStyles, motionStyles].join("\n");
  const container = doc.createElement("div");
  container.className = "workspace-root";
  container.innerHTML = documentBodyMarkup(workspaceDocument);
  root.replaceChildren(style, container);

  const previousPlatform = doc.documentElement.getAttribute(PLATFORM_ATTRIBUTE);
  applyChromePlatform(doc, detectMountPlatform());

  const disposers: Record<string, () => void> = {};
  let unmounted = false;
  const ready = afterFirstPaint(win).then(() => {
    if (unmounted) return;
    disposers.bridge = installBackendBridge(win);
    win.__VELLUMO_WORKSPACE_HELPERS__ = createWorkspaceHelpers();
    startStudioController(doc, options.studio);
    disposers.windowChrome = startWindowChromeButtons(doc);
    disposers.warmup = startModelWarmupScheduler(doc);
    disposers.settings = startProcessingSettingsController(doc);
    disposers.layout = startStudioLayoutController(doc);
    disposers.tabs = startInspectorTabs(doc);
    disposers.reloadNotice = startReloadNotice(doc);
  });

  return {
    ready,
    unmount() {
      if (unmounted) return;
      unmounted = true;
      disposers.reloadNotice?.();
      disposers.tabs?.();
      disposers.layout?.();
      win.__VELLUMO_WORKSPACE_DISPOSE__?.();
      disposers.settings?.();
      disposers.warmup?.();
      disposers.windowChrome?.();
      disposers.bridge?.();
      delete win.__VELLUMO_WORKSPACE_HELPERS__;
      delete win.__VELLUMO_WORKSPACE_DISPOSE__;
      for (const controls of doc.querySelectorAll<HTMLElement>("[data-window-chrome-controls]")) {
        controls.hidden = false;
        controls.removeAttribute("aria-hidden");
      }
      if (previousPlatform === null) doc.documentElement.removeAttribute(PLATFORM_ATTRIBUTE);
      else doc.documentElement.setAttribute(PLATFORM_ATTRIBUTE, previousPlatform);
      root.replaceChildren();
    },
  };
}
