import { describe, expect, it, vi } from "vitest";
import { detectionReportAvailability } from "../src/studio/detection_report";
import type { MediaItem } from "../src/studio/studio_state";
import { updateMode } from "../src/studio/update_pill";
import { pickedFile, runningJob, startWithJobs } from "./support/job_shell";
import { Answer, installScriptedShell, reject, ScriptedShell } from "./support/scripted_shell";
import { fakeClockPerTest, mountUnderFakeTimers, Workspace } from "./support/workspace";

const SNAPSHOT = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };

let shell: ScriptedShell;
let workspace: Workspace;

async function mountWith(answers: Record<string, Answer>): Promise<Workspace> {
  shell = installScriptedShell({ prepare_processing_model: { ok: true, status: "ready", message: "" }, ...answers });
  workspace = await mountUnderFakeTimers();
  await vi.advanceTimersByTimeAsync(0);
  return workspace;
}

const pill = () => workspace.byId<HTMLButtonElement>("updateBtn");
const pillShows = () => (pill().hidden ? null : { text: pill().textContent, enabled: !pill().disabled });
const callsOf = (name: string) => shell.calls.filter((call) => call.name === name);
const consoleLines = () => [...document.querySelectorAll("#logPanel .log-line")].map((line) => line.textContent!.replace(/^\[[\d:]+\] /, ""));
const escape = () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

// A reply the test hands over when it likes.
function heldReply() {
  let release: (value: unknown) => void = () => {};
  const reply = new Promise((resolve) => (release = resolve));
  return { reply, release };
}

fakeClockPerTest();

describe("the update mode", () => {
  it.each([
    ["the signed-update word in capitals with spaces", { ...SNAPSHOT, selfUpdateMode: " WEBSHELL " }, "webshell"],
    ["a named store", { ...SNAPSHOT, selfUpdateMode: "store" }, "store"],
    ["an unknown word in a plain browser", { runtime: "web", platform: "MacIntel", selfUpdateMode: "auto" }, "none"],
    ["an unknown word on a Mac shell", { runtime: "webshell", platform: "darwin", selfUpdateMode: "auto" }, "manual"],
    ["no word on a Windows shell", { runtime: "webshell", platform: "Win32" }, "installer"],
    ["no word on a Linux shell", { runtime: "webshell", platform: "linux" }, "none"],
  ])("%s", (_name, snapshot, mode) => expect(updateMode(snapshot)).toBe(mode));
});

describe("signed updates", () => {
  it.each([
    ["a version given with its own v", { ok: true, status: "available", latestVersion: " v2.2.0 " }, { text: "Update to v2.2.0", enabled: true }, "Download, verify, install, and restart into Vellumo 2.2.0"],
    ["a bare v", { ok: true, status: "available", latestVersion: "v" }, { text: "Retry Update Check", enabled: true }, "The update checker did not return a valid version."],
    ["available without ok", { status: "available", latestVersion: "2.2.0" }, { text: "Retry Update Check", enabled: true }, "The update checker did not return a valid version."],
    ["no reply", null, { text: "Retry Update Check", enabled: true }, "The update checker returned no result."],
    ["a rejected call", reject("the feed timed out"), { text: "Retry Update Check", enabled: true }, "the feed timed out"],
    ["the current version", { ok: true, status: "current", latestVersion: "2.1.11" }, null, null],
  ])("the first check by itself, answered with %s", async (_name, reply, shown, title) => {
    await mountWith({ get_runtime_snapshot: { ...SNAPSHOT, selfUpdateMode: " WEBSHELL " }, check_website_macos_update: reply });
    expect(callsOf("check_website_macos_update")).toHaveLength(1);
    expect(pillShows()).toEqual(shown);
    if (title) expect(pill().title).toBe(title);
    // Only the offer to ask again steps back; an update on offer keeps the pill's own look.
    if (shown) expect(pill().classList.contains("is-quiet")).toBe(shown.text === "Retry Update Check");
    if (shown?.text === "Retry Update Check") {
      expect(workspace.text("statusText")).toBe(`Update check failed: ${title}`);
      expect(consoleLines().at(-1)).toBe(`Update check failed: ${title}`);
    }
  });

  it("installs with progress texts, and after a failure offers a retry and fetches the snapshot again", async () => {
    const install = heldReply();
    await mountWith({
      get_runtime_snapshot: { ...SNAPSHOT, selfUpdateMode: "webshell" },
      check_website_macos_update: { ok: true, status: "available", latestVersion: "2.2.0" },
      install_website_macos_update: () => install.reply,
    });
    pill().click();
    await vi.advanceTimersByTimeAsync(0);
    const progressTexts: (string | null)[] = [];
    for (const progress of [0, 50, 100]) {
      shell.emit("vellumo-update-progress", { progress });
      progressTexts.push(pill().textContent);
    }
    expect(progressTexts).toEqual(["Downloading Update...", "Updating... 50%", "Installing & Restarting..."]);
    expect(pill().disabled).toBe(true);
    const snapshots = callsOf("get_runtime_snapshot").length;
    install.release({ ok: false, status: "failed", message: "The signature did not verify." });
    await vi.advanceTimersByTimeAsync(0);
    expect(pillShows()).toEqual({ text: "Retry Update to v2.2.0", enabled: true });
    expect(workspace.text("statusText")).toBe("Update failed: The signature did not verify.");
    expect(consoleLines().at(-1)).toBe("Update failed: The signature did not verify.");
    expect(callsOf("get_runtime_snapshot")).toHaveLength(snapshots + 1);
    expect(callsOf("check_website_macos_update")).toHaveLength(1);
  });
});

describe("the installer flow", () => {
  const update = { latestVersion: "2.2.0", downloadUrl: "https://updates.example/v2.2.0.tar.gz", checksum: "sha256:ab12" };

  it("downloads an available update 1500 ms after showing it and restarts into it on a click", async () => {
    const check = heldReply();
    await mountWith({
      get_runtime_snapshot: { ...SNAPSHOT, platform: "windows", selfUpdateMode: null },
      check_website_windows_update: () => check.reply,
      download_update: { ok: true, status: "downloaded", path: "/tmp/Vellumo-2.2.0.tar.gz", message: null },
      install_update: { ok: false, status: "unavailable", message: "Install the new version from the web site." },
    });
    expect(pillShows()).toEqual({ text: "Checking for Updates...", enabled: false });
    check.release({ ok: true, status: "available", update, message: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(pillShows()).toEqual({ text: "Preparing v2.2.0...", enabled: true });
    await vi.advanceTimersByTimeAsync(1499);
    expect(callsOf("download_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(callsOf("download_update").map((call) => call.args)).toEqual([{ request: { downloadUrl: update.downloadUrl, checksum: update.checksum } }]);
    expect(pillShows()).toEqual({ text: "Restart & Upgrade", enabled: true });
    expect(workspace.text("statusText")).toBe("Update downloaded and verified.");
    pill().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf("install_update").map((call) => call.args)).toEqual([{ path: "/tmp/Vellumo-2.2.0.tar.gz" }]);
    expect(pillShows()).toEqual({ text: "Restart & Upgrade", enabled: true });
    expect(consoleLines().at(-1)).toBe("Update installation failed: Install the new version from the web site.");
  });

  it("checks again every 900000 ms while current, and not after the controller is disposed", async () => {
    const check = heldReply();
    await mountWith({
      get_runtime_snapshot: { ...SNAPSHOT, platform: "windows", selfUpdateMode: "installer" },
      check_website_windows_update: () => check.reply,
    });
    check.release({ ok: true, status: "current", update: null, message: "Vellumo is up to date." });
    await vi.advanceTimersByTimeAsync(0);
    expect(pill().hidden).toBe(true);
    await vi.advanceTimersByTimeAsync(899999);
    expect(callsOf("check_website_windows_update")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(callsOf("check_website_windows_update")).toHaveLength(2);
    window.__VELLUMO_WORKSPACE_DISPOSE__!();
    await vi.advanceTimersByTimeAsync(2 * 900000);
    expect(callsOf("check_website_windows_update")).toHaveLength(2);
  });
});

describe("the popovers", () => {
  it("keeps one open, closes on outside clicks and Escape, and keeps a message whose sending failed", async () => {
    let feedbackReply: unknown = { ok: false, status: "feedback_rejected", message: "The feedback service did not answer." };
    await mountWith({ get_runtime_snapshot: SNAPSHOT, submit_feedback: () => feedbackReply });
    const shown = () => ["feedbackPopover", "aboutPopover"].filter((id) => workspace.byId(id).classList.contains("show"));
    workspace.click("#aboutBtn");
    workspace.click("#feedbackBtn");
    expect(shown()).toEqual(["feedbackPopover"]);
    workspace.click("#statusText");
    expect(shown()).toEqual([]);
    workspace.click("#aboutBtn");
    escape();
    expect(shown()).toEqual([]);
    workspace.click("#aboutBtn");
    workspace.click("#aboutFeedbackLink");
    expect(shown()).toEqual(["feedbackPopover"]);

    workspace.byId<HTMLInputElement>("feedbackEmail").value = "ana@example.com";
    workspace.byId<HTMLTextAreaElement>("feedbackMessage").value = "Plates at night are missed.";
    workspace.click("#sendFeedbackBtn");
    expect(workspace.text("sendFeedbackBtn")).toBe("Sending...");
    await vi.advanceTimersByTimeAsync(0);
    expect(shown()).toEqual(["feedbackPopover"]);
    expect(workspace.byId<HTMLTextAreaElement>("feedbackMessage").value).toBe("Plates at night are missed.");
    expect(consoleLines().at(-1)).toBe("Feedback submission: The feedback service did not answer.");

    feedbackReply = { ok: true, status: "sent", message: "Thank you. Your feedback was sent." };
    workspace.click("#sendFeedbackBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(callsOf("submit_feedback").map((call) => call.args)).toEqual(
      Array(2).fill({ request: { email: "ana@example.com", message: "Plates at night are missed." } }),
    );
    expect(shown()).toEqual([]);
    expect(workspace.text("statusText")).toBe("Thank you. Your feedback was sent.");
    expect(workspace.byId<HTMLTextAreaElement>("feedbackMessage").value).toBe("");
    expect(workspace.byId<HTMLInputElement>("feedbackEmail").value).toBe("ana@example.com");
    expect(workspace.text("sendFeedbackBtn")).toBe("Send Feedback");
  });
});

describe("detection reports", () => {
  const image = (name: string, mimeType: string | null, size: number | null, extra: Partial<MediaItem> = {}) =>
    ({ id: "m1", name, type: "image", path: `/media/${name}`, mimeType, size, ...extra }) as MediaItem;
  const TOO_BIG = "The original image must be 10 MiB or smaller.";
  const WRONG_TYPE = "Detection reports accept JPEG, PNG, or WebP images only.";
  const NOT_PICKED = "Detection image reports require an original selected in the desktop app.";

  it.each([
    ["a PNG of exactly 10 MiB", image("a.png", "image/png", 10485760), "image/png"],
    ["a WebP without a recorded type", image("a.webp", null, 1), "image/webp"],
    ["a .JPEG recorded as JPEG", image("a.JPEG", "image/jpeg", 2048), "image/jpeg"],
    ["a .JPEG recorded as PNG", image("a.JPEG", "image/png", 2048), WRONG_TYPE],
    ["a GIF", image("a.gif", "image/gif", 2048), WRONG_TYPE],
    ["a name without an extension", image("photo", null, 2048), WRONG_TYPE],
    ["one byte over 10 MiB", image("a.png", "image/png", 10485761), TOO_BIG],
    ["an empty file", image("a.png", "image/png", 0), TOO_BIG],
    ["an unknown size", image("a.png", "image/png", null), TOO_BIG],
    ["a file dropped into the page", image("a.png", "image/png", 2048, { path: null }), NOT_PICKED],
    ["a video", image("a.mp4", "video/mp4", 2048, { type: "video" }), NOT_PICKED],
  ])("%s", (_name, item, expected) => {
    const availability = detectionReportAvailability(item);
    expect(availability.available ? availability.mimeType : availability.reason).toBe(expected);
  });

  const saved = (jobId: string) => ({
    ...runningJob(jobId, "redact_batch"), status: "complete", progress: 100,
    payload: { request: {}, result: { ok: true, status: "complete", results: [{ ok: true, status: "complete", media_id: "m1", output_path: "/media/street_blurred.png" }] } },
  });

  // Two pictures, the first saved by "Blur & save" and on the result card; the report's upload
  // is answered by `upload`.
  async function exported(upload: Answer) {
    const jobs = await startWithJobs(
      [{ ...pickedFile("street.png", "image"), size: 48213 }, pickedFile("lobby.png", "image")],
      (jobId, operation) => (operation === "redact_batch" ? saved(jobId) : { ok: false, jobId, operation, status: "blocked", message: "No previews here." }),
      { submit_detection_feedback: upload, open_privacy_policy: { ok: false, status: "failed", message: "No browser could be started." } },
    );
    shell = jobs.shell;
    workspace = jobs.workspace;
    workspace.click('.media-item[data-media-id="m1"] .media-open');
    workspace.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(300);
    expect(workspace.byId("resultReviewCard").classList.contains("show")).toBe(true);
  }

  const dialogOpen = () => workspace.byId("detectionFeedbackOverlay").classList.contains("show");
  const submitButton = () => workspace.byId<HTMLButtonElement>("detectionFeedbackSubmit");
  const reportStatus = () => ({ text: workspace.text("detectionFeedbackStatus"), classes: [...workspace.byId("detectionFeedbackStatus").classList].filter((name) => name.startsWith("is-")) });
  const choose = (selector: string) => {
    const input = document.querySelector<HTMLInputElement>(selector)!;
    input.checked = true;
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };

  it("sends only after issue, target and consent, holds the dialog during the upload and shows the receipt", async () => {
    const upload = heldReply();
    await exported(() => upload.reply);
    const button = workspace.byId<HTMLButtonElement>("reportDetectionBtn");
    expect([button.hidden, button.disabled, button.title]).toEqual([false, false, "Report a missed or incorrect detection"]);
    workspace.click("#aboutBtn");
    button.focus();
    button.click();
    expect(dialogOpen()).toBe(true);
    expect(workspace.byId("aboutPopover").classList.contains("show")).toBe(false);
    expect(workspace.text("detectionFeedbackFileMeta")).toBe("PNG / 47 KB");
    expect(workspace.byId<HTMLImageElement>("detectionFeedbackPreview").alt).toBe("Original image street.png selected for the detection report");
    expect(document.activeElement).toBe(document.querySelector('input[name="detectionFeedbackIssue"]'));

    const enabled: boolean[] = [submitButton().disabled];
    for (const selector of ['input[value="false_negative"]', 'input[value="plate"]', "#detectionFeedbackConsent"]) {
      choose(selector);
      enabled.push(!submitButton().disabled);
    }
    expect(enabled).toEqual([true, false, false, true]);
    const note = workspace.byId<HTMLTextAreaElement>("detectionFeedbackNote");
    note.value = "The van's plate stayed sharp.";
    note.dispatchEvent(new Event("input", { bubbles: true }));
    expect(workspace.text("detectionFeedbackNoteCount")).toBe("29 / 2000");

    workspace.click("#detectionFeedbackPrivacyLink");
    await vi.advanceTimersByTimeAsync(0);
    expect(reportStatus()).toEqual({ text: "No browser could be started.", classes: ["is-error"] });

    submitButton().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(reportStatus()).toEqual({ text: "Uploading the consented original image to Vellumo...", classes: [] });
    expect([submitButton().disabled, submitButton().textContent]).toEqual([true, "Uploading image..."]);
    escape();
    workspace.click("#detectionFeedbackClose");
    workspace.click('.media-item[data-media-id="m2"] .media-open');
    expect(dialogOpen()).toBe(true);
    submitButton().click();

    upload.release({ ok: true, status: "sent", message: "Your detection report was sent.", reportId: "r-1", expiresAt: "2027-06-15T12:00:00Z" });
    await vi.advanceTimersByTimeAsync(0);
    const date = new Date("2027-06-15T12:00:00Z").toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
    expect(reportStatus()).toEqual({ text: `Report r-1 was received. The original image is scheduled for deletion by ${date}.`, classes: ["is-success"] });
    expect(callsOf("submit_detection_feedback").map((call) => call.args)).toEqual([
      { request: { sourcePath: "/media/street.png", issueType: "false_negative", targetType: "plate", note: "The van's plate stayed sharp.", consent: true, consentVersion: "detection-feedback-original-v1" } },
    ]);
    expect(workspace.text("statusText")).toBe("Detection report sent.");
    expect(consoleLines().at(-1)).toBe("Detection report sent as r-1.");
    expect([submitButton().hidden, workspace.text("detectionFeedbackCancel"), workspace.byId<HTMLInputElement>("detectionFeedbackConsent").disabled]).toEqual([true, "Close", true]);
    escape();
    expect(dialogOpen()).toBe(false);
    expect(document.activeElement).toBe(button);
  });

  it("lets a failed upload be tried again and closes when the reported item is removed", async () => {
    let reply: unknown = { ok: false, status: "detection_feedback_rejected", message: null };
    await exported(() => reply);
    workspace.click("#reportDetectionBtn");
    for (const selector of ['input[value="false_positive"]', 'input[value="face"]', "#detectionFeedbackConsent"]) choose(selector);
    submitButton().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(reportStatus()).toEqual({ text: "detection_feedback_rejected", classes: ["is-error"] });
    expect(consoleLines().at(-1)).toBe("Detection report failed: detection_feedback_rejected");
    expect([submitButton().disabled, submitButton().textContent, workspace.byId<HTMLButtonElement>("detectionFeedbackCancel").disabled]).toEqual([false, "Upload image and send feedback", false]);
    reply = reject("the upload timed out");
    submitButton().click();
    await vi.advanceTimersByTimeAsync(0);
    expect(reportStatus()).toEqual({ text: "Detection report failed: the upload timed out", classes: ["is-error"] });
    workspace.click('.media-item[data-media-id="m1"] .media-remove');
    expect(dialogOpen()).toBe(false);
  });

  it("keeps Tab inside the dialog", async () => {
    await exported({ ok: true, status: "sent" });
    workspace.click("#reportDetectionBtn");
    const tab = (shiftKey: boolean) => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true }));
    tab(true);
    expect(document.activeElement?.id).toBe("detectionFeedbackClose");
    tab(true);
    expect(document.activeElement?.id).toBe("detectionFeedbackCancel");
    tab(false);
    expect(document.activeElement?.id).toBe("detectionFeedbackClose");
    tab(false);
    expect(document.activeElement).toBe(document.querySelector('input[value="false_negative"]'));
  });
});
