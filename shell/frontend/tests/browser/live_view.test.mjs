// Live mode on the built page in Chromium, against a scripted "linux" shell whose live events the
// test emits: an RTSP source on 127.0.0.1 is tested and started, two tracked people are marked
// P1 and P2 over the live picture, one is unblurred, and Stop Live with the session's final
// status returns to idle. At the app's smallest window the live panel is laid out as the library
// panel is, and nothing in it runs past its edges.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { emitShellEvent, openWorkspace, shellCalls, solidPng, withScreenshot, useBuiltPageInChromium, withScriptedShell } from "./page_harness.mjs";

const SNAPSHOT = {
  runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell",
  processingDevice: null, virtualCameraAvailable: true, selfUpdateMode: "none",
};
const ADDRESS = "rtsp://127.0.0.1:8554/lobby";
const picture = `data:image/png;base64,${solidPng(320, 180, [70, 110, 90]).toString("base64")}`;
const person = (track, box, visible = false) => ({
  policy_key: `track:${track}`, track_id: track, class_name: "person", confidence: 0.88, blurred: !visible, policy: visible ? "unblur" : "blur", normalized_bbox: box,
});
const frame = (people, count) => ({ job_id: "live-7", frame_src: picture, frames_processed: count, fps: 4, latency_ms: 120, tracking_epoch: 0, people });

const called = async (page, name) => (await shellCalls(page)).filter((call) => call.name === name).map((call) => call.args);

const LIVE_ANSWERS = {
  get_runtime_snapshot: SNAPSHOT,
  prepare_processing_model: { ok: true, status: "ready", message: "Standard model is ready." },
  validate_live_source: { ok: true, status: "reachable", message: "RTSP source is reachable." },
  start_live_session: { ok: true, jobId: "live-7", operation: "redact_stream", status: "running", mediaId: "live", progress: 0 },
  update_live_session_settings: { ok: true, status: "accepted", message: "" },
  stop_live_session: { ok: true, jobId: "live-7", status: "stopping", message: "Stopping live preview..." },
};

// The left panel's box, the content box inside its border, and the box of every element in it
// that is drawn (hidden ones have no box).
const panelBoxes = (page) =>
  page.evaluate(() => {
    const panel = document.getElementById("binPanel");
    const box = panel.getBoundingClientRect();
    const style = getComputedStyle(panel);
    const border = { left: parseFloat(style.borderLeftWidth), right: parseFloat(style.borderRightWidth) };
    const children = [...panel.querySelectorAll("*")]
      .map((element) => ({ element, rect: element.getBoundingClientRect() }))
      .filter(({ rect }) => rect.width > 0 && rect.height > 0)
      .map(({ element, rect }) => ({
        name: element.id ? `#${element.id}` : `${element.tagName.toLowerCase()}.${element.className}`,
        left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom,
      }));
    return {
      box: { left: box.left, right: box.right, top: box.top, bottom: box.bottom },
      inner: { left: box.left + border.left, right: box.right - border.right },
      children,
    };
  });

describe("live mode in Chromium", { timeout: 120000 }, () => {
  const suite = useBuiltPageInChromium();

  it("tests and starts an RTSP source, marks two people, unblurs one and stops", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, { answers: LIVE_ANSWERS });
    const left = { x: 0.12, y: 0.2, width: 0.18, height: 0.6 };
    const right = { x: 0.62, y: 0.25, width: 0.16, height: 0.55 };
    await withScreenshot(page, "live-view", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click('.mode-opt[data-mode="live"]');
      await page.selectOption("#sourceType", "rtsp");
      await page.fill("#rtspUrl", ADDRESS);
      await page.click("#testBtn");
      await page.waitForFunction(() => document.getElementById("testBtn")?.textContent === "Stop Live");
      assert.deepEqual(await called(page, "validate_live_source"), [{ request: { sourceType: "rtsp", url: ADDRESS } }]);
      const [{ request }] = await called(page, "start_live_session");
      assert.equal(request.url, ADDRESS);
      assert.equal(request.payload.previewFps, 4);

      await emitShellEvent(page, "vellumo-live-frame", frame([person(1, left), person(2, right)], 12));
      await page.waitForFunction(() => document.getElementById("livePreviewImage")?.complete);
      await page.waitForFunction(() => document.querySelectorAll("#detectionOverlay .live-person-marker").length === 2);
      assert.deepEqual(await page.$$eval("#detectionOverlay .live-person-marker-label", (labels) => labels.map((label) => label.textContent)), ["P1", "P2"]);
      assert.equal(await page.textContent("#livePeopleCount"), "2 people");
      assert.equal(await page.textContent("#statusText"), "Live preview running - frame 12 (4.0 fps, 120 ms)");
      // P1's marker stands over its part of the live picture.
      const shown = await page.locator("#livePreviewImage").boundingBox();
      const marker = await page.locator('.live-person-marker[data-live-policy-key="track:1"]').boundingBox();
      const scale = Math.min(shown.width / 320, shown.height / 180);
      const offsetX = (shown.width - 320 * scale) / 2;
      assert.ok(Math.abs(marker.x - (shown.x + offsetX + left.x * 320 * scale)) < 3, `marker at ${marker.x}`);

      await page.click('[data-studio-inspector-tab="people"], #studio-tab-people');
      await page.click('#livePeopleList [data-live-policy-key="track:1"] .live-person-toggle');
      const [push] = await called(page, "update_live_session_settings");
      assert.deepEqual(push.request.payload.enterprisePayload.identity_policy, { "track:1": "unblur" });
      await emitShellEvent(page, "vellumo-live-frame", frame([person(1, left, true), person(2, right)], 13));
      await page.waitForFunction(() => document.querySelector('#livePeopleList [data-live-policy-key="track:1"] .rule-state')?.textContent === "Visible");
      await page.waitForSelector('.live-person-marker.is-visible[data-live-policy-key="track:1"]');
    });

    await page.click("#testBtn");
    await page.waitForFunction(() => document.getElementById("testBtn")?.textContent === "Stopping Live...");
    await emitShellEvent(page, "vellumo-live-status", { job_id: "live-7", status: "cancelled", message: "Live preview stopped." });
    await page.waitForFunction(() => document.getElementById("testBtn")?.textContent === "Test Connection");
    assert.equal(await page.textContent("#statusText"), "Live preview stopped.");
    assert.equal(await page.locator("#detectionOverlay .live-person-marker").count(), 0);
    await page.close();
  });

  it("lays the live panel out as the library panel at the smallest window, in every state", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 720 });
    await withScriptedShell(page, { answers: LIVE_ANSWERS });
    await withScreenshot(page, "live-panel-1080x720", async () => {
      await openWorkspace(page, suite.server.url);
      // The library's own inset: its full-width button against the panel's content box.
      const library = await panelBoxes(page);
      const button = library.children.find((child) => child.name === "#processQueueBtn");
      const inset = { left: button.left - library.inner.left, right: library.inner.right - button.right };
      assert.ok(inset.left > 0 && inset.right > 0, JSON.stringify(inset));

      await page.click('.mode-opt[data-mode="live"]');
      await page.waitForSelector("#sourceType");
      const wide = ["#sourceType", "#testBtn", "#recordingFolderBtn", "#virtualCameraBtn"];
      const check = async (what, full) => {
        const live = await panelBoxes(page);
        assert.deepEqual(live.box, library.box, `${what}: the panel keeps its box`);
        for (const child of live.children) {
          const inside = child.left >= live.box.left && child.right <= live.box.right && child.top >= live.box.top && child.bottom <= live.box.bottom;
          assert.ok(inside, `${what}: ${child.name} ${JSON.stringify(child)} runs past the panel ${JSON.stringify(live.box)}`);
        }
        for (const name of full) {
          const child = live.children.find((entry) => entry.name === name);
          assert.ok(child, `${what}: ${name} is shown`);
          const at = { left: child.left - live.inner.left, right: live.inner.right - child.right };
          assert.ok(Math.abs(at.left - inset.left) < 0.5 && Math.abs(at.right - inset.right) < 0.5, `${what}: ${name} at ${JSON.stringify(at)}, the library at ${JSON.stringify(inset)}`);
        }
      };
      await check("webcam", wide);
      await page.selectOption("#sourceType", "rtsp");
      await page.fill("#rtspUrl", `${ADDRESS}/a-long-path/that/goes/on/and/on?channel=1&subtype=0`);
      await check("rtsp", [...wide, "#rtspRow"]);
      await page.click("#testBtn");
      await page.waitForFunction(() => document.getElementById("testBtn")?.textContent === "Stop Live");
      await check("running", [...wide, "#rtspRow"]);
    });
    await page.close();
  });
});
