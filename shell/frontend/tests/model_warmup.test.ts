import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBackendBridge, newBridgeSubscriptions } from "../src/bridge/backend_bridge";
import { startModelWarmupScheduler, warmupSignature } from "../src/warmup/model_warmup";
import { installScriptedShell, reject, removeScriptedShell } from "./support/scripted_shell";
import { mountUnderFakeTimers, recordEvents, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };

function detail(detection: Record<string, unknown> = {}, payload: Record<string, unknown> = {}, blur: Record<string, unknown> = {}) {
  return {
    presetId: "default",
    presetLabel: "Default",
    settings: {
      detection: { model: "standard", target: "face", targets: ["face"], use360Detection: false, selectiveBlur: false, selectiveBlurTarget: "face", ...detection },
      blur: { intensity: 50, ...blur },
    },
    enterprisePayload: payload,
    updatedAt: "2025-01-01T00:00:00.000Z",
  };
}

const publish = (value: unknown) => window.dispatchEvent(new CustomEvent("vellumo:settings-changed", { detail: value }));
const prepareCalls = (shell: { calls: { name: string; args: Record<string, unknown> }[] }) => shell.calls.filter((call) => call.name === "prepare_processing_model");

describe("the warm-up signature", () => {
  it.each([
    ["targets in another order", { targets: ["plate", "face"] }, { targets: ["face", "plate"] }, true],
    ["a repeated target", { targets: ["face", "face"] }, { targets: ["face"] }, true],
    ["blur strength alone", {}, {}, true],
    ["another model", { model: "ultra" }, {}, false],
    ["360 detection", { use360Detection: true }, {}, false],
  ])("%s: same signature %s", (_name, left, right, same) => {
    const a = warmupSignature(detail(left).settings, {});
    const b = warmupSignature(detail(right, {}, { intensity: 90 }).settings, {});
    expect(a === b).toBe(same);
  });

  it.each([
    [{ selectiveBlur: false, targets: ["face"] }, {}, "off"],
    [{ selectiveBlur: true, targets: ["face", "body"], selectiveBlurTarget: "body" }, {}, "fastreid"],
    [{ selectiveBlur: true, targets: ["face", "body"], selectiveBlurTarget: "face" }, {}, "arcface"],
    [{ selectiveBlur: true, targets: ["body"], selectiveBlurTarget: "face" }, {}, "fastreid"],
    [{ selectiveBlur: true, targets: ["plate"] }, {}, "off"],
    [{ selectiveBlur: true, targets: ["face"] }, { skip_embeddings: true }, "off"],
    [{ selectiveBlur: true, targets: ["face"] }, { enable_reid: false }, "off"],
  ])("selective model of %j with payload %j is %s", (detection, payload, expected) => {
    const signature = JSON.parse(warmupSignature(detail(detection).settings, payload));
    expect(signature.auxiliary.selective).toBe(expected);
    expect(Object.keys(signature)).toEqual(["model", "primaryTarget", "targets", "use360Detection", "embeddingsEnabled", "auxiliary"]);
  });
});

describe("the model warm-up scheduler", () => {
  let stop: (() => void) | null = null;
  let unbridge: (() => void) | null = null;

  beforeEach(() => {
    vi.useFakeTimers();
    unbridge = installBackendBridge(window, { subscriptions: newBridgeSubscriptions() });
  });

  afterEach(() => {
    stop?.();
    stop = null;
    unbridge?.();
    removeScriptedShell();
    window.__VELLUMO_LIVE_SESSION_ID__ = null;
    vi.useRealTimers();
  });

  it("retries a busy processor every 500 ms for 239 replies, then every 5 s, with one busy event", async () => {
    let asked = 0;
    const shell = installScriptedShell({
      prepare_processing_model: () => (++asked <= 300 ? { ok: false, status: "busy", message: "" } : { ok: true, status: "ready", message: "" }),
    });
    const events = recordEvents("vellumo:model-warmup");
    stop = startModelWarmupScheduler(document);
    const delays: number[] = [];
    const timer = vi.spyOn(globalThis, "setTimeout");
    publish(detail());
    await vi.advanceTimersByTimeAsync(250 + 239 * 500 + 61 * 5000 - 1);
    expect(prepareCalls(shell)).toHaveLength(300);
    await vi.advanceTimersByTimeAsync(1);
    expect(prepareCalls(shell)).toHaveLength(301);
    for (const call of timer.mock.calls) delays.push(call[1] as number);
    expect(delays.filter((delay) => delay === 500)).toHaveLength(239);
    expect(delays.filter((delay) => delay === 5000)).toHaveLength(61);
    expect(events.seen).toEqual([
      { model: "standard", status: "warming", message: "Preparing Standard model..." },
      { model: "standard", status: "busy", message: "Standard model warm-up is waiting for the local processor." },
      { model: "standard", status: "ready", message: "Standard model is ready." },
    ]);
    events.stop();
  });

  it("sends nothing while a live session runs and starts within 5 s after it ends", async () => {
    const shell = installScriptedShell({ prepare_processing_model: { ok: true, status: "ready", message: "Ready." } });
    const events = recordEvents("vellumo:model-warmup");
    window.__VELLUMO_LIVE_SESSION_ID__ = "local-7";
    stop = startModelWarmupScheduler(document);
    publish(detail());
    await vi.advanceTimersByTimeAsync(250 + 3 * 5000);
    expect(prepareCalls(shell)).toHaveLength(0);
    expect(events.seen).toEqual([]);
    window.__VELLUMO_LIVE_SESSION_ID__ = null;
    await vi.advanceTimersByTimeAsync(5000);
    expect(prepareCalls(shell)).toHaveLength(1);
    expect(events.seen.map((event) => event.status)).toEqual(["warming", "ready"]);
    events.stop();
  });

  it("collapses standard, ultra and back to standard within 250 ms into one call for standard", async () => {
    const shell = installScriptedShell({ prepare_processing_model: { ok: true, status: "ready" } });
    stop = startModelWarmupScheduler(document);
    publish(detail());
    await vi.advanceTimersByTimeAsync(100);
    publish(detail({ model: "ultra" }));
    await vi.advanceTimersByTimeAsync(100);
    publish(detail());
    await vi.advanceTimersByTimeAsync(249);
    expect(prepareCalls(shell)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(prepareCalls(shell).map((call) => (call.args.settings as { detection: { model: string } }).detection.model)).toEqual(["standard"]);
  });

  it.each([
    [{ ok: false, status: "invalid" }, { status: "failed", message: "invalid" }],
    [{ ok: false, status: "Unavailable", message: "No processor here." }, { status: "unavailable", message: "No processor here." }],
    [{ ok: true, status: "ready", message: "Ultra model is ready on CPU." }, { status: "ready", message: "Ultra model is ready on CPU." }],
    [reject("IPC broke"), { status: "failed", message: "IPC broke" }],
  ])("a reply %j ends the loop with %j", async (reply, expected) => {
    installScriptedShell({ prepare_processing_model: reply });
    const events = recordEvents("vellumo:model-warmup");
    stop = startModelWarmupScheduler(document);
    publish(detail({ model: "ultra" }));
    await vi.advanceTimersByTimeAsync(250);
    expect(events.seen.at(-1)).toEqual({ model: "ultra", ...expected });
    events.stop();
  });

  it("stops waiting at once when disposed and ignores the reply of a superseded call", async () => {
    const shell = installScriptedShell({ prepare_processing_model: { ok: false, status: "timeout" } });
    const events = recordEvents("vellumo:model-warmup");
    stop = startModelWarmupScheduler(document);
    publish(detail());
    await vi.advanceTimersByTimeAsync(250);
    stop();
    stop = null;
    await vi.advanceTimersByTimeAsync(60000);
    expect(prepareCalls(shell)).toHaveLength(1);
    expect(events.seen.map((event) => event.status)).toEqual(["warming", "busy"]);
    events.stop();
  });

  it("does not start without the desktop runtime", async () => {
    const events = recordEvents("vellumo:model-warmup");
    stop = startModelWarmupScheduler(document);
    publish(detail());
    await vi.advanceTimersByTimeAsync(1000);
    expect(events.seen).toEqual([]);
    events.stop();
  });
});

describe("the studio's reaction to warm-up events", () => {
  let workspace: Workspace | null = null;

  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });

  afterEach(() => {
    workspace?.unmount();
    workspace = null;
    removeScriptedShell();
    vi.useRealTimers();
  });

  it("warms up the mounted workspace once, not for slider moves, and shows each step", async () => {
    let snapshot: Record<string, unknown> = LINUX;
    const shell = installScriptedShell({ get_runtime_snapshot: () => snapshot, prepare_processing_model: { ok: true, status: "ready", message: "" } });
    workspace = await mountUnderFakeTimers();
    const runtime = () => workspace!.text("aboutProcessingDevice");
    await vi.advanceTimersByTimeAsync(250);
    expect(prepareCalls(shell)).toHaveLength(1);
    for (const value of [60, 61, 62]) workspace.slide("intensitySlider", value);
    await vi.advanceTimersByTimeAsync(1000);
    expect(prepareCalls(shell)).toHaveLength(1);
    expect(workspace.text("statusText")).toBe("Standard model is ready.");

    const warm = (status: string, model = "ultra", message = "") =>
      window.dispatchEvent(new CustomEvent("vellumo:model-warmup", { detail: { model, status, message } }));
    warm("warming");
    expect(runtime()).toBe("Preparing model…");
    expect(workspace.text("statusText")).toBe("Preparing Ultra model...");
    expect(document.querySelector(".status-dot")?.classList.contains("active")).toBe(true);
    warm("busy", "custom");
    expect(workspace.text("statusText")).toBe("Preparing Ultra model...");
    expect(document.querySelector("#logPanel .log-line:last-child")?.textContent).toMatch(/Selected model warm-up skipped because processing is active\.$/);

    const snapshotsBefore = shell.calls.filter((call) => call.name === "get_runtime_snapshot").length;
    snapshot = { ...LINUX, processingDevice: { name: "x86_64 CPU", provider: "CPUExecutionProvider" } };
    warm("ready");
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.calls.filter((call) => call.name === "get_runtime_snapshot").length).toBe(snapshotsBefore + 1);
    expect(runtime()).toBe("x86_64 CPU");
    expect(workspace.text("statusText")).toBe("Ultra model is ready.");

    warm("failed", "ultra_super");
    expect(runtime()).toBe("x86_64 CPU");
    expect(workspace.text("statusText")).toBe("Ultra Super model warm-up failed.");
    expect(document.querySelector("#logPanel .log-line:last-child")?.classList.contains("warn")).toBe(true);
  });
});
