// The platform word on the document element, which the stylesheets key on, and the title bar's
// own window buttons, hidden only where the system draws its own (macOS).
import { desktopRuntimePresent } from "../bridge/native_shell";
import { windowChromePlatform } from "../helpers/workspace_helpers";

export const PLATFORM_ATTRIBUTE = "data-vellumo-platform";

export function browserPlatformText(): string {
  if (typeof navigator === "undefined") return "";
  return navigator.platform || navigator.userAgent || "";
}

export function applyChromePlatform(doc: Document, word: string): void {
  const platform = word.trim().toLowerCase() || "desktop";
  doc.documentElement.setAttribute(PLATFORM_ATTRIBUTE, platform);
  for (const controls of doc.querySelectorAll<HTMLElement>("[data-window-chrome-controls]")) {
    controls.hidden = platform === "macos";
    if (platform === "macos") controls.setAttribute("aria-hidden", "true");
    else controls.removeAttribute("aria-hidden");
  }
}

export function detectMountPlatform(): string {
  return windowChromePlatform({
    runtime: desktopRuntimePresent() ? "webshell" : "web",
    platform: browserPlatformText() || "desktop",
  });
}
