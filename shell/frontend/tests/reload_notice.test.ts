// A page the desktop shell loaded again after the one before it failed: its status line says so
// once, over the warm-up's notes while the warm-up waits, and the mark leaves the address, so a
// later load of the page says nothing.
import { afterEach, describe, expect, it, vi } from "vitest";
import { RELOAD_NOTICE } from "../src/workspace/reload_notice";
import { installScriptedShell } from "./support/scripted_shell";
import { fakeClockPerTest, mountUnderFakeTimers } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };

fakeClockPerTest();

afterEach(() => {
  history.replaceState(null, "", "/");
});

describe("a page reloaded after a failure", () => {
  it("says so on the status line until the warm-up answers, and only on that load", async () => {
    history.replaceState(null, "", "/index.html?reloaded=after-failure#top");
    let warmed: (reply: unknown) => void = () => undefined;
    installScriptedShell({
      get_runtime_snapshot: LINUX,
      prepare_processing_model: () => new Promise((resolve) => (warmed = resolve)),
    });
    const page = await mountUnderFakeTimers();
    expect(page.text("statusText")).toBe(RELOAD_NOTICE);
    expect(location.search).toBe("");
    expect(location.hash).toBe("#top");

    // The warm-up starts after its debounce and announces itself; the notice stays.
    await vi.advanceTimersByTimeAsync(1000);
    expect(page.text("logPanel")).toContain("Preparing Standard model...");
    expect(page.text("statusText")).toBe(RELOAD_NOTICE);

    warmed({ ok: true, status: "ready", message: "Standard model is ready." });
    await vi.advanceTimersByTimeAsync(0);
    expect(page.text("statusText")).toBe("Standard model is ready.");

    page.unmount();
    const again = await mountUnderFakeTimers();
    expect(again.text("statusText")).toBe("Ready");
  });
});
