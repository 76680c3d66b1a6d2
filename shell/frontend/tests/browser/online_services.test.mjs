// The title bar's update pill and popovers, and a detection report sent from the result card of
// an exported picture, on the built page in Chromium against a scripted "linux" shell.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  openWorkspace,
  releaseShellAnswer,
  setShellAnswer,
  shellCalls,
  useBuiltPageInChromium,
  withScreenshot,
  withScriptedShell,
} from "./page_harness.mjs";

const SNAPSHOT = {
  runtime: "webshell",
  platform: "linux",
  appVersion: "2.1.11",
  canUseNativeProcessing: true,
  backendMode: "shell",
  processingDevice: { kind: "cpu", name: "CPU", provider: "CPUExecutionProvider" },
  virtualCameraAvailable: false,
  selfUpdateMode: "webshell",
};

const STREET = "/home/user/Pictures/street.png";
const STREET_OUT = "/home/user/Pictures/street_blurred.png";
const running = { ok: true, jobId: "local-1", operation: "redact_batch", status: "running", mediaId: "batch", progress: 0 };

const callsOf = async (page, name) => (await shellCalls(page)).filter((call) => call.name === name);

describe("updates, feedback and detection reports in Chromium", { timeout: 120000 }, () => {
  const suite = useBuiltPageInChromium();
  let page;

  before(async () => {
    page = await suite.browser.context.newPage();
    await withScriptedShell(page, {
      answers: {
        get_runtime_snapshot: SNAPSHOT,
        select_media_files: [{ path: STREET, name: "street.png", kind: "image", size: 48213, mimeType: "image/png" }],
        prepare_processing_model: { ok: true, status: "ready", message: "Standard model is ready." },
        check_website_macos_update: { ok: true, status: "available", latestVersion: "2.2.0", notes: "Faster plates.", pubDate: "2026-12-01", message: "Vellumo 2.2.0 is available." },
        submit_feedback: { ok: true, status: "sent", message: "Thank you. Your feedback was sent." },
        // No automatic preview until the export below.
        create_processing_job: { ok: false, jobId: "blocked-1", operation: "preview_image", status: "blocked", message: "No previews here." },
        submit_detection_feedback: { hold: "report" },
      },
    });
    await openWorkspace(page, suite.server.url);
  });

  after(() => page?.close());

  it("checks for an update by itself and shows the desktop's About rows", { timeout: 30000 }, async () => {
    await withScreenshot(page, "about-linux", async () => {
      await page.waitForFunction(() => document.getElementById("updateBtn")?.textContent === "Update to v2.2.0");
      assert.ok(await page.isEnabled("#updateBtn"));
      assert.equal((await callsOf(page, "check_website_macos_update")).length, 1);
      await page.click("#aboutBtn");
      assert.ok(await page.isVisible("#aboutPopover"));
      // The picture is kept once the popover has risen into place.
      await page.waitForFunction(() => document.getElementById("aboutPopover").getAnimations().every((motion) => motion.playState === "finished"));
      const rows = await page.$$eval(["aboutVersion", "aboutApp", "aboutProcessingDevice", "aboutPlatform"].map((id) => `#${id}`).join(", "), (cells) => cells.map((cell) => cell.textContent));
      assert.deepEqual(rows, ["v2.1.11", "Desktop", "CPU", "linux"]);
    });
  });

  it("sends feedback and closes the popover", { timeout: 30000 }, async () => {
    await page.click("#aboutFeedbackLink");
    assert.ok(!(await page.isVisible("#aboutPopover")));
    await page.fill("#feedbackEmail", "ana@example.com");
    await page.fill("#feedbackMessage", "Plates at night are missed.");
    await page.click("#sendFeedbackBtn");
    await page.waitForFunction(() => document.getElementById("statusText")?.textContent === "Thank you. Your feedback was sent.");
    assert.ok(!(await page.isVisible("#feedbackPopover")));
    assert.deepEqual((await callsOf(page, "submit_feedback")).map((call) => call.args), [{ request: { email: "ana@example.com", message: "Plates at night are missed." } }]);
  });

  it("reports a detection issue of an exported picture", { timeout: 60000 }, async () => {
    await withScreenshot(page, "detection-report", async () => {
      await page.click("#binAddBtn");
      await page.waitForSelector(".media-item");
      await setShellAnswer(page, "create_processing_job", running);
      await setShellAnswer(page, "get_processing_job", {
        ...running, status: "complete", progress: 100,
        payload: { request: {}, result: { ok: true, status: "complete", results: [{ ok: true, status: "complete", media_id: "m1", name: "street.png", output_path: STREET_OUT }] } },
      });
      await page.click("#processQueueBtn");
      await page.waitForSelector("#reportDetectionBtn:not([hidden])");
      await page.click("#reportDetectionBtn");
      assert.ok(await page.isVisible("#detectionFeedbackOverlay"));
      assert.equal(await page.textContent("#detectionFeedbackFileMeta"), "PNG / 47 KB");

      const enabled = [await page.isEnabled("#detectionFeedbackSubmit")];
      for (const selector of ['input[value="false_negative"]', 'input[value="face"]', "#detectionFeedbackConsent"]) {
        await page.check(selector);
        enabled.push(await page.isEnabled("#detectionFeedbackSubmit"));
      }
      assert.deepEqual(enabled, [false, false, false, true]);
      await page.fill("#detectionFeedbackNote", "The face by the door stayed sharp.");
      assert.equal(await page.textContent("#detectionFeedbackNoteCount"), "34 / 2000");

      await page.click("#detectionFeedbackSubmit");
      await page.waitForFunction(() => document.getElementById("detectionFeedbackSubmit")?.textContent === "Uploading image...");
      await page.keyboard.press("Escape");
      assert.ok(await page.isVisible("#detectionFeedbackOverlay"));

      await releaseShellAnswer(page, "report", { ok: true, status: "sent", message: "Your detection report was sent.", reportId: "r-1", expiresAt: "2027-12-15T12:00:00Z" });
      await page.waitForSelector("#detectionFeedbackStatus.is-success");
      // The date in the page's own locale.
      const date = await page.evaluate(() => new Date("2027-12-15T12:00:00Z").toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }));
      assert.equal(await page.textContent("#detectionFeedbackStatus"), `Report r-1 was received. The original image is scheduled for deletion by ${date}.`);
      const [upload] = await callsOf(page, "submit_detection_feedback");
      assert.deepEqual(upload.args, {
        request: { sourcePath: STREET, issueType: "false_negative", targetType: "face", note: "The face by the door stayed sharp.", consent: true, consentVersion: "detection-feedback-original-v1" },
      });
      assert.equal(await page.textContent("#detectionFeedbackCancel"), "Close");
    });
    await page.keyboard.press("Escape");
    assert.ok(!(await page.isVisible("#detectionFeedbackOverlay")));
  });
});
