// The built workspace page in Chromium: once as in a plain browser, once with a scripted
// "linux" desktop shell that records every call.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  openWorkspace,
  shellCalls,
  solidPng,
  useBuiltPageInChromium,
  withScreenshot,
  withScriptedShell,
} from "./page_harness.mjs";

const LINUX_SNAPSHOT = {
  runtime: "webshell",
  platform: "linux",
  appVersion: "2.1.11",
  canUseNativeProcessing: false,
  backendMode: "shell",
  processingDevice: null,
  virtualCameraAvailable: false,
  selfUpdateMode: "none",
};

const PICKED = [
  { path: "/home/user/Pictures/street.png", name: "street.png", kind: "image", size: 48213, mimeType: "image/png" },
  { path: "/home/user/Videos/lobby.mp4", name: "lobby.mp4", kind: "video", size: 12582912, mimeType: null },
];

describe("the workspace page in Chromium", { timeout: 120000 }, () => {
  const suite = useBuiltPageInChromium();

  it("works as a plain web page without the desktop shell", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScreenshot(page, "web", async () => {
      await openWorkspace(page, suite.server.url);
      assert.equal(await page.getAttribute("html", "data-vellumo-platform"), "web");
      assert.equal(await page.textContent("#statusText"), "Ready");
      assert.equal(await page.evaluate(() => window.__VELLUMO_SHELL__), undefined);

      const chooser = page.waitForEvent("filechooser");
      await page.click("#binAddBtn");
      await (await chooser).setFiles({ name: "crowd.png", mimeType: "image/png", buffer: solidPng(32, 24, [200, 80, 60]) });
      await page.waitForSelector(".media-item");
      assert.equal(await page.textContent("#binQueueSummary"), "1 file in queue");
      assert.equal(await page.textContent(".media-item .media-name"), "crowd.png");
      assert.equal(await page.textContent("#statusText"), "1 file queued.");
    });
    await page.close();
  });

  it("asks a linux shell for its snapshot first and keeps its settings", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, { answers: { get_runtime_snapshot: LINUX_SNAPSHOT, select_media_files: PICKED } });
    await withScreenshot(page, "linux", async () => {
      await openWorkspace(page, suite.server.url);
      await page.waitForFunction(() => document.getElementById("aboutApp")?.textContent === "Desktop");
      assert.equal((await shellCalls(page))[0]?.name, "get_runtime_snapshot");
      assert.equal(await page.getAttribute("html", "data-vellumo-platform"), "linux");

      await page.click("#binAddBtn");
      await page.waitForFunction(() => document.getElementById("binQueueSummary")?.textContent === "2 files in queue");
      assert.deepEqual(await page.$$eval(".media-item .media-badge", (badges) => badges.map((badge) => badge.textContent)), ["IMG", "VID"]);
      // The first added file is selected and shown in the monitor instead of the empty state.
      assert.ok(await page.isVisible("#previewPane"));
      assert.ok(!(await page.isVisible("#emptyState")));
      assert.equal(await page.getAttribute("#studio-tab-effects", "aria-selected"), "true");
    });

    await withScreenshot(page, "linux-settings", async () => {
      await page.click('#blurStyle .style-card[data-value="mosaic"]');
      await page.$eval("#intensitySlider", (slider) => {
        slider.value = "80";
        slider.dispatchEvent(new Event("input", { bubbles: true }));
      });
      const published = await page.evaluate(() => window.__VELLUMO_PROCESSING_SETTINGS__.enterprisePayload);
      assert.equal(published.blur_type, "pixelated");
      assert.equal(published.intensity, 204);

      await page.reload();
      await openWorkspace(page, suite.server.url);
      const restored = await page.evaluate(() => window.__VELLUMO_PROCESSING_SETTINGS__);
      assert.equal(restored.enterprisePayload.blur_type, "pixelated");
      assert.equal(restored.settings.blur.intensity, 80);
      assert.equal(await page.getAttribute('#blurStyle .style-card[data-value="mosaic"]', "aria-pressed"), "true");
      assert.equal(await page.textContent("#intensityVal"), "80%");
    });

    await withScreenshot(page, "linux-focus", async () => {
      await page.click("#studioFocusToggle");
      assert.equal(await page.getAttribute(".app", "data-studio-focus"), "true");
      assert.ok(!(await page.isVisible("#studioInspector")));
      await page.keyboard.press("Escape");
      assert.equal(await page.getAttribute(".app", "data-studio-focus"), "false");
      assert.ok(await page.isVisible("#studioInspector"));

      for (const action of ["minimize", "toggle-maximize", "close"]) await page.click(`[data-window-action="${action}"]`);
      const windowCalls = (await shellCalls(page)).filter((call) => call.name.startsWith("window:") && call.name !== "window:startDragging");
      assert.deepEqual(windowCalls.map((call) => call.name), ["window:minimize", "window:toggleMaximize", "window:close"]);
    });
    await page.close();
  });
});
