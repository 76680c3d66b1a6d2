// The desktop shell's page bridge (window.__VELLUMO_SHELL__, injected by the web view before any
// page script). This module alone touches it: commands, native events, asset URLs and the window.
export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export interface ShellBridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): () => void;
  assetUrl(path: string): string;
  // The address a video plays an asset URL from; shells whose player takes asset URLs lack it.
  mediaUrl?(url: string): string;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
}

declare global {
  interface Window {
    __VELLUMO_SHELL__?: ShellBridge;
  }
}

export type WindowAction = "minimize" | "toggle-maximize" | "close";

function shell(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELLUMO_SHELL__;
}

export function desktopRuntimePresent(): boolean {
  return shell() !== undefined && shell() !== null;
}

function required(): ShellBridge {
  const found = shell();
  if (!found) throw new Error("The Vellumo desktop runtime is not available.");
  return found;
}

export function invokeShell<T = unknown>(name: string, args: Record<string, unknown>): Promise<T> {
  try {
    return required().invoke<T>(name, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

// Resolves once the handler is registered; each native event hands its payload over.
export function listenShell<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return Promise.resolve(required().listen<T>(event, (received) => handler(received.payload)));
  } catch (error) {
    return Promise.reject(error);
  }
}

export function shellAssetUrl(path: string): string {
  return required().assetUrl(path);
}

// What a video element loads for `url`: the shell's media address of an asset URL, else the URL.
export function playableMediaUrl(url: string): string {
  const media = shell()?.mediaUrl;
  return typeof media === "function" ? media.call(shell(), url) : url;
}

export function runWindowAction(action: WindowAction): Promise<void> {
  try {
    const target = required();
    if (action === "minimize") return target.minimize();
    if (action === "toggle-maximize") return target.toggleMaximize();
    return target.close();
  } catch (error) {
    return Promise.reject(error);
  }
}
