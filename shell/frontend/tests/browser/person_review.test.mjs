// Person review on the built page in Chromium, against a scripted "linux" shell: the automatic
// preview of a picture names two faces, the people tool outlines them over the picture, and a
// rule chosen in a face's popover travels with the next preview.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  openWorkspace, shellCalls, solidPng, statusMark, useBuiltPageInChromium, waitForStatus, withScreenshot, withScriptedShell, withStatusRecorder,
} from "./page_harness.mjs";

const SNAPSHOT = {
  runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell",
  processingDevice: null, virtualCameraAvailable: false, selfUpdateMode: "none",
};
const PLAZA = "/home/user/Pictures/plaza.png";
const blurred = `data:image/png;base64,${solidPng(64, 48, [40, 90, 140]).toString("base64")}`;
const faces = [
  { id: 11, class_name: "face", normalized_bbox: [0.1, 0.2, 0.3, 0.6], confidence: 0.93, identity_id: "person:7", crop_data_url: blurred },
  { id: 12, class_name: "face", normalized_bbox: [0.6, 0.25, 0.75, 0.55], confidence: 0.81, identity_id: "person:8" },
];

const previewRequests = async (page) =>
  (await shellCalls(page)).filter((call) => call.name === "create_processing_job" && call.args.request.operation === "preview_image").map((call) => call.args.request);

describe("person review in Chromium", { timeout: 120000 }, () => {
  const suite = useBuiltPageInChromium();

  it("outlines the faces of a preview and sends a face kept visible with the next preview", { timeout: 60000 }, async () => {
    const page = await suite.browser.context.newPage();
    await withScriptedShell(page, {
      answers: {
        get_runtime_snapshot: SNAPSHOT,
        select_media_files: [{ path: PLAZA, name: "plaza.png", kind: "image", size: 3000, mimeType: "image/png" }],
        prepare_processing_model: { ok: true, status: "ready", message: "Standard model is ready." },
        create_processing_job: { ok: true, jobId: "local-1", operation: "preview_image", status: "running", mediaId: "m1", progress: 0 },
        get_processing_job: {
          ok: true, jobId: "local-1", operation: "preview_image", status: "complete", mediaId: "m1", progress: 100,
          payload: { request: {}, result: { ok: true, status: "complete", preview_data_url: blurred, detections: faces, source_width: 64, source_height: 48 } },
        },
      },
    });
    // The automatic preview, 150 ms after a change, writes the status line too: each step waits
    // for the text it writes itself.
    await withStatusRecorder(page);
    await withScreenshot(page, "person-popover", async () => {
      await openWorkspace(page, suite.server.url);
      await page.click("#binAddBtn");
      await waitForStatus(page, "Image blur preview updated automatically.");
      const opened = await statusMark(page);
      await page.click("#peopleToolBtn");
      await waitForStatus(page, "Selective Blur review ready.", opened);
      assert.deepEqual(await page.$$eval("#detectionOverlay .selective-detection", (buttons) => buttons.map((button) => button.textContent)), ["Face 1 · Default", "Face 2 · Default"]);

      // The outline stands over the face's part of the picture.
      await page.waitForFunction(() => document.querySelector("#compare .after img")?.complete);
      const picture = await page.$eval("#compare .after img", (image) => {
        const box = image.getBoundingClientRect();
        const height = box.width * (image.naturalHeight / image.naturalWidth);
        const width = Math.min(box.width, box.height * (image.naturalWidth / image.naturalHeight));
        return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - Math.min(height, box.height)) / 2, width, height: Math.min(height, box.height) };
      });
      const outline = await page.locator('.selective-detection[data-detection-id="11"]').boundingBox();
      assert.ok(Math.abs(outline.x - (picture.left + picture.width * 0.1)) < 2, `left ${outline.x}`);
      assert.ok(Math.abs(outline.width - picture.width * 0.2) < 2, `width ${outline.width}`);

      await page.click('.selective-detection[data-detection-id="11"]');
      assert.ok(await page.isVisible("#identityPopover"));
      assert.equal(await page.textContent("#identityPopoverTitle"), "Face 1");
      assert.equal(await page.textContent("#identityPopoverScope"), "Rule applies to this image.");
    });

    const chosen = await statusMark(page);
    await page.click('#identityPolicyActions [data-identity-policy="unblur"]');
    await waitForStatus(page, "This person will remain visible in this image.", chosen);
    await page.waitForFunction(() => window.__shellCalls.filter((call) => call.name === "create_processing_job").length === 2);
    const [, next] = await previewRequests(page);
    assert.deepEqual(next.payload.identity_policy, { "person:7": "unblur" });
    assert.equal(await page.textContent("#selectionRuleCount"), "2 faces · 1 rule");
    await page.close();
  });
});
