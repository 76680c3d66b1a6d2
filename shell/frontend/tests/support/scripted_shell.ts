// A scripted stand-in for the desktop shell's page bridge: records every call and answers from
// the test's script (a reply, a function of the arguments, a promise of a reply, or a rejection).
import { vi } from "vitest";
import type { ShellBridge } from "../../src/bridge/native_shell";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface ScriptedShell {
  calls: { name: string; args: Record<string, unknown> }[];
  windowActions: string[];
  emit(event: string, payload: unknown): void;
  listened: string[];
}

export const reject = (reason: string) => ({ __reject: reason });

export function installScriptedShell(answers: Record<string, Answer>, options: { listenFails?: string[] } = {}): ScriptedShell {
  const handlers = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  const scripted: ScriptedShell = {
    calls: [],
    windowActions: [],
    listened: [],
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
  };
  const shell: ShellBridge = {
    invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
      scripted.calls.push({ name, args });
      if (!(name in answers)) throw `Command ${name} not found`;
      const planned = answers[name];
      const given = typeof planned === "function" ? (planned as (a: Record<string, unknown>) => unknown)(args) : planned;
      // A promise is a reply the test hands over later.
      const reply = given instanceof Promise ? await given : given;
      if (reply && typeof reply === "object" && "__reject" in reply) throw (reply as { __reject: string }).__reject;
      return structuredClone(reply);
    }) as ShellBridge["invoke"],
    listen: (event, handler) => {
      scripted.listened.push(event);
      if (options.listenFails?.includes(event)) throw new Error(`cannot listen to ${event}`);
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler as (event: { event: string; payload: unknown }) => void);
      return () => handlers.get(event)!.delete(handler as (event: { event: string; payload: unknown }) => void);
    },
    assetUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    minimize: async () => void scripted.windowActions.push("minimize"),
    toggleMaximize: async () => void scripted.windowActions.push("toggleMaximize"),
    close: async () => void scripted.windowActions.push("close"),
    startDragging: async () => void scripted.windowActions.push("startDragging"),
  };
  Object.defineProperty(window, "__VELLUMO_SHELL__", { value: shell, configurable: true, writable: true });
  return scripted;
}

export function removeScriptedShell(): void {
  delete (window as { __VELLUMO_SHELL__?: unknown }).__VELLUMO_SHELL__;
}
