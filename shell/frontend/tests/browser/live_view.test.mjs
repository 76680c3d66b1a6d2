// Live mode on the built page in Chromium, against a scripted "linux" shell whose live events the
// test emits: an RTSP source on 127.0.0.1 is tested and started, two tracked people are marked
// P1 and P2 over the live picture, one is unblurred, and Stop Live with the session's final
// status returns to idle.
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

describe("live mode in Chromium", { timeout: 120000 }, () => {
  const suite = useBuiltPageInChromium();

  it("tests and starts an RTSP source, marks two people, unblurs one and stops", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, {
      answers: {
        get_runtime_snapshot: SNAPSHOT,
        prepare_processing_model: { ok: true, status: "ready", message: "Standard model is ready." },
        validate_live_source: { ok: true, status: "reachable", message: "RTSP source is reachable." },
        start_live_session: { ok: true, jobId: "live-7", operation: "redact_stream", status: "running", mediaId: "live", progress: 0 },
        update_live_session_settings: { ok: true, status: "accepted", message: "" },
        stop_live_session: { ok: true, jobId: "live-7", status: "stopping", message: "Stopping live preview..." },
      },
    });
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
});
