// The real app in a real window (run under tools/testsupport/window/run_under_xvfb.sh): through
// WebDriver it opens on its embedded workspace, which asked the shell for its runtime snapshot
// first and shows it; clicks work the page; every command of the table answers or rejects a call
// from the page; files picked in its dialogs (answered from a script) and saved copies load in
// the page, other files do not; the title bar's close button ends the app. Without the driver, its
// window carries the menu entry's icon, and SIGTERM ends it with status 0 after one pass through
// its exit thread.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { appProcess, endApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { alive, pageWarmedUp, Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "shell");

const snapshot = {
  runtime: "webshell",
  platform: "linux",
  appVersion: "2.1.11",
  canUseNativeProcessing: true,
  backendMode: "native",
  processingDevice: { kind: "cpu", name: "CPU", provider: "CPUExecutionProvider" },
  virtualCameraAvailable: true,
  selfUpdateMode: "webshell",
};

// What this build answers for each command: the commands whose bodies come later say so.
const notYet = (name) => `${name} is not available in this build yet.`;
const status = (name, state = "unavailable", message = notYet(name)) => ({ ok: false, status: state, message });
const job = (name, jobId, operation, mediaId = null, state = "unavailable", message = notYet(name)) => ({
  ok: false, jobId, operation, status: state, progress: 0, mediaId, settings: null, payload: null,
  message, framesProcessed: null, framesWritten: null, totalFrames: null, processingFps: null,
  elapsedSeconds: null, remainingSeconds: null, regionsProcessed: null, batchIndex: null, batchTotal: null,
  currentMediaId: null, currentItemName: null, itemOperation: null,
});
// The build's installed app and its folder, from the build's own settings.
const installedApp = /^VELLUMO_APP_INSTALL_PATH:PATH=(.*)$/m.exec(readFileSync(join(build, "CMakeCache.txt"), "utf8"))[1];
const installFolder = dirname(installedApp);
// The build's app runs outside its install path, so the camera extension is not activated.
const camera = status("ensure_macos_virtual_camera_active", "wrong_location",
  `Vellumo Camera works only in the installed Vellumo (${installedApp}). Install it with sudo cmake --install build ` +
  "or its Debian package, then start it from the applications menu or with the vellumo command.");
const reply = (value) => ({ resolved: true, value });
const noSession = status("live session", "not_found", "The active live session was not found.");
const opened = (message) => ({ ok: true, status: "opened", message });
// The build's website.
const website = "https://vellumo.example";
const signedRelease = "Download the signed release from vellumo.example.";
const rejected = (text) => ({ resolved: false, text });

// Files of this run: picked and unpicked images, an output, and the answers its dialogs give.
const media = mkdtempSync(join(tmpdir(), "vellumo-media-"));
const gone = join(media, "gone.mp4");
const missing = { ok: false, status: "missing", path: gone, message: "Output file is unavailable: No such file or directory" };
const picked = join(media, "picked.png");
const unpicked = join(media, "unpicked.png");
const output = join(media, "exports", "redacted.png");
const copy = join(media, "saved", "copy of redacted.png");

const calls = [
  ["select_media_files", {}, reply([])],
  ["select_folder", { title: "Output folder" }, reply(null)],
  ["select_folder", {}, reply(null)],
  ["save_output_as", { request: { sourcePath: gone } }, reply(missing)],
  ["open_output_file", { path: gone }, reply(missing)],
  ["reveal_output_file", { path: gone }, reply(missing)],
  ["get_runtime_snapshot", {}, reply(snapshot)],
  ["create_processing_job", { request: { operation: "redact_image", mediaId: "m1" } },
    reply(job("create_processing_job", "local-<ms>", "redact_image", "m1", "blocked",
      "Local processing needs a real file path. Use the desktop file picker instead of browser-only file drop."))],
  ["get_processing_job", { jobId: "local-1" },
    reply(job("get_processing_job", "local-1", "unknown", null, "failed", "Processing job was not found."))],
  ["cancel_processing_job", { jobId: "local-1" },
    reply(job("cancel_processing_job", "local-1", "unknown", null, "failed", "Processing job was not found."))],
  // The build's own processor, laid out beside the app, warms its model.
  ["prepare_processing_model", { settings: null }, reply({ ok: true, status: "ready", message: "Standard model is ready." })],
  // The build's processor probes the source in a process of its own.
  ["validate_live_source", { request: { sourceType: "rtsp", url: "rtsp://127.0.0.1:1/x" } },
    reply(status("validate_live_source", "unavailable", "RTSP source is not reachable."))],
  ["start_live_session", { request: { sourceType: "webcam", url: "-1" } },
    reply({ ...job("start_live_session", "invalid-<ms>", "redact_stream", "live", "invalid",
      "Webcam source must be a non-negative camera index."), payload: {
      enterprise_payload: null, preview_fps: 4, recording_output_dir: null, source_type: "webcam",
      staff_gallery_dir: null, url: "-1", virtual_camera_enabled: false } })],
  ["stop_live_session", { sessionId: "local-2" },
    reply(job("stop_live_session", "local-2", "unknown", null, "failed", "Processing job was not found."))],
  ["update_live_session_settings", { request: { sessionId: "local-2", settings: null } }, reply(noSession)],
  ["start_live_recording", { sessionId: "local-2", recordingFolder: "/tmp" }, reply(noSession)],
  ["stop_live_recording", { sessionId: "local-2" }, reply(noSession)],
  ["prepare_live_virtual_camera", {}, reply(camera)],
  ["set_live_virtual_camera", { sessionId: "local-2", enabled: true }, reply(camera)],
  ["set_live_virtual_camera", { sessionId: "local-2", enabled: false }, reply(noSession)],
  // Refused before any network activity: nothing leaves the machine.
  ["submit_feedback", { request: { message: " \n ", email: "" } },
    reply(status("submit_feedback", "invalid", "Enter a feedback message before sending."))],
  ["submit_detection_feedback", { request: { sourcePath: "/tmp/a.png", issueType: "missed", targetType: "face",
    note: "", consent: true, consentVersion: "1" } },
    reply({ ...status("submit_detection_feedback", "invalid", "Review and accept the current image-upload consent text."), reportId: null,
      expiresAt: null })],
  // The build's website is a stand-in: the check answers at once, never reaching out.
  ["check_website_macos_update", {}, reply(status("check_website_macos_update", "configuration_error",
    "This build of Vellumo has no update server configured."))],
  // The build's app runs outside its install location, so nothing is installed.
  ["install_website_macos_update", {}, reply(status("install_website_macos_update", "move_to_applications",
    `Move Vellumo to its install folder (${installFolder}) before installing updates, then reopen it and try again.`))],
  ["check_website_windows_update", {}, reply({ ok: false, status: "unavailable", update: null,
    message: "The installer updater is unavailable on this platform." })],
  ["download_update", { request: { downloadUrl: "https://127.0.0.1/u.tar.gz", checksum: "" } },
    reply({ ok: false, status: "unavailable", path: null,
      message: `In-app updates are not available in this build. ${signedRelease}` })],
  ["install_update", { path: "/tmp/u.tar.gz" }, reply(status("install_update", "unavailable",
    `In-app update installation is not available in this build. ${signedRelease}`))],
  // The test desktop's recording browser gets the pages.
  ["open_documentation", {}, reply(opened("Opened Vellumo documentation in your browser."))],
  ["open_release_notes", {}, reply(opened("Opened Vellumo release notes in your browser."))],
  ["open_privacy_policy", {}, reply(opened("Opened the Vellumo privacy policy in your browser."))],
  ["open_macos_download_page", {}, reply(opened("Opened the signed Vellumo download page in your browser."))],
  ["Get_runtime_snapshot", {}, rejected("Command Get_runtime_snapshot not found")],
  ["get_processing_job", {}, rejected("command get_processing_job missing required key jobId")],
  ["start_live_recording", { sessionId: "local-2" }, rejected("command start_live_recording missing required key recordingFolder")],
  ["validate_live_source", { request: "rtsp" }, rejected(
    "invalid args `request` for command `validate_live_source`: invalid type: string, expected LiveSourceRequest as an object or an array")],
];

// What the page's own update check gets from this build.
const updateCheck = calls.find(([name]) => name === "check_website_macos_update")[2].value;

// Calls every entry from the page, one after another; each outcome as the page saw it.
const invokeAll = `
  const shell = window.__VELLUMO_SHELL__;
  return (async () => {
    const outcomes = [];
    for (const [name, args] of arguments[0]) {
      try {
        outcomes.push({ resolved: true, value: await shell.invoke(name, args) });
      } catch (error) {
        outcomes.push({ resolved: false, text: String(error) });
      }
    }
    return JSON.stringify(outcomes);
  })();`;

// One answer per dialog, in the order the tests show them: the command table's three cancel,
// then one pick (a file that is gone is left out) and one Save As target.
function prepareMedia() {
  const image = (path, colour) => {
    mkdirSync(dirname(path), { recursive: true });
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=${colour}:s=48x32`, "-frames:v", "1", path]);
  };
  image(picked, "red");
  image(unpicked, "blue");
  image(output, "green");
  mkdirSync(dirname(copy), { recursive: true });
  const answers = join(media, "answers.json");
  writeFileSync(answers, JSON.stringify([null, null, null, [picked, join(media, "vanished.png")], copy]));
  return answers;
}

describe("the app window through WebDriver", () => {
  const dataDir = mkdtempSync(join(tmpdir(), "vellumo-window-"));
  const openerLog = join(dataDir, "opened.log");
  let driver;
  let session;

  before(async () => {
    const answers = prepareMedia();
    driver = await startDriver({
      env: { ...process.env, ...testDesktop(join(dataDir, "desktop"), openerLog),
        VELLUMO_USER_DATA_DIR: dataDir, VELLUMO_TEST_DIALOG_ANSWERS: answers,
        // Any way out of the machine ends at a closed loopback port, and diagnostics stay here.
        HTTPS_PROXY: "http://127.0.0.1:1", APPDATA: dataDir },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    rmSync(dataDir, { recursive: true, force: true, maxRetries: 10 });
    rmSync(media, { recursive: true, force: true, maxRetries: 10 });
  });

  it("opens on the embedded workspace and shows its runtime snapshot", async () => {
    assert.equal(await session.send("GET", "/url"), "vellumo://localhost/index.html");
    assert.equal(await session.textOf("#binQueueSummary"), "Add files to get started");
    // The page checks for a signed update and warms the models up by itself; either may have
    // written the status line already, and what they write there they also log.
    const opening = await session.execute("return document.getElementById('statusText').textContent;");
    const logged = await session.execute(`return [...document.querySelectorAll("#logPanel .log-line")]
      .map((line) => line.textContent.replace(/^\\[[\\d:]+\\] /, ""));`);
    assert.ok(["Ready", `Update check failed: ${updateCheck.message}`, ...logged].includes(opening), opening);
    const rect = await session.windowRect();
    assert.deepEqual([rect.width, rect.height], [1360, 860]);

    // The page's first call is get_runtime_snapshot; its answer fills the About rows.
    const shown = () =>
      session.execute(`return [document.documentElement.getAttribute("data-vellumo-platform"),
        ...["aboutApp", "aboutVersion", "aboutPlatform"].map((id) => document.getElementById(id).textContent)];`);
    const state = await waitFor(
      async () => {
        const current = await shown();
        return current[1] === "Desktop" ? current : null;
      },
      { what: "the runtime snapshot's answer" },
    );
    assert.deepEqual(state, ["linux", "Desktop", `v${snapshot.appVersion}`, "linux"]);

    // A refused check leaves the update pill offering to check again, titled with the refusal.
    if (updateCheck.ok !== true) {
      const pill = () => session.execute(`const pill = document.getElementById("updateBtn"); return [pill.hidden, pill.textContent, pill.title];`);
      const shownPill = await waitFor(async () => {
        const current = await pill();
        return current[1] === "Retry Update Check" ? current : null;
      }, { what: "the update check's answer" });
      assert.deepEqual(shownPill, [false, "Retry Update Check", updateCheck.message]);
      const lines = await session.execute(`return [...document.querySelectorAll("#logPanel .log-line")]
        .map((line) => line.textContent.replace(/^\\[[\\d:]+\\] /, ""));`);
      assert.ok(lines.includes(`Update check failed: ${updateCheck.message}`), lines.join("\n"));
    }
    // Once the check has answered, nothing the page shows or keeps in its console names another
    // system: its text (hidden parts too, but not its style sheet), the texts of its attributes,
    // the console's lines.
    const shownTexts = await session.execute(`
      const texts = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.parentElement.closest("style, script")) texts.push(node.textContent);
      }
      const attributes = [...document.querySelectorAll("*")].flatMap((element) =>
        ["title", "aria-label", "placeholder", "alt"].map((name) => element.getAttribute(name) ?? ""));
      return [...texts, ...attributes];`);
    const named = shownTexts.flatMap((text) => text.match(/macOS|\bMac\b|Apple/g) ?? []);
    assert.deepEqual(named, [], shownTexts.find((text) => /macOS|\bMac\b|Apple/.test(text)));
  });

  it("works the page on clicks", async () => {
    // A click is answered once the page has handled it, which on a busy machine may be after the
    // driver's reply.
    const focus = (value) => async () =>
      (await session.execute("return document.querySelector('.app').dataset.studioFocus;")) === value;
    await session.click("#studioFocusToggle");
    await waitFor(focus("true"), { what: "focus mode on" });
    await session.click("#studioFocusToggle");
    await waitFor(focus("false"), { what: "focus mode off" });
    await session.click("#studio-tab-output");
    await waitFor(async () => (await session.text("#studioInspectorContext")) === "Choose where and how results are saved.", {
      what: "the output tab",
    });
    await session.click("#studio-tab-effects");
    await session.screenshot(join(artifacts, "main-window.png"));
  });

  it("answers or rejects every command of the table from the page", async () => {
    // The page warms its model up on its own first; a warm-up of the table's during it is "busy".
    await pageWarmedUp(session);
    const outcomes = JSON.parse(await session.execute(invokeAll, calls.map(([name, args]) => [name, args])));
    assert.equal(outcomes.length, calls.length);
    calls.forEach(([name, args], i) => {
      const outcome = outcomes[i];
      if (typeof outcome.value?.jobId === "string") outcome.value.jobId = outcome.value.jobId.replace(/^(local|invalid)-\d{10,}$/, "$1-<ms>");
      // Compared as text, so the order of the reply's keys counts too.
      assert.equal(JSON.stringify(outcome), JSON.stringify(calls[i][2]), `${name} ${JSON.stringify(args)}`);
    });
    // Neither update check, the page's own at start nor the table's, went out, so no network
    // failure was recorded.
    assert.equal(existsSync(join(dataDir, "Vellumo", "update-network.log")), false);
    const pages = ["/docs", "/docs/release-notes", "/privacy", "/download#macos"].map((page) => `default-app\t${website}${page}`);
    const started = await waitFor(() => {
      try {
        const lines = readFileSync(openerLog, "utf8").trim().split("\n");
        return lines.length >= pages.length ? lines : null;
      } catch {
        return null;
      }
    }, { what: "the opener's calls" });
    // Each opener runs on its own, so their lines may come in any order.
    assert.deepEqual(started.sort(), pages.sort());
  });

  it("loads picked files and saved copies in the page, and no other file", async () => {
    const outcome = JSON.parse(await session.execute(`
      const [picked, unpicked, output] = arguments;
      const shell = window.__VELLUMO_SHELL__;
      const shown = (path) => new Promise((resolve) => {
        const image = new Image();
        image.onload = () => { document.body.prepend(image); resolve(true); };
        image.onerror = () => resolve(false);
        image.src = shell.assetUrl(path);
      });
      return (async () => {
        const before = await shown(picked);
        const files = await shell.invoke("select_media_files");
        const after = { picked: await shown(picked), unpicked: await shown(unpicked), output: await shown(output) };
        const saved = await shell.invoke("save_output_as", { request: { sourcePath: output } });
        return JSON.stringify({ before, files, after, saved, copy: await shown(saved.path) });
      })();`, picked, unpicked, output));
    assert.deepEqual(outcome, {
      before: false,
      files: [{ path: picked, name: "picked.png", kind: "image", size: statSync(picked).size, mimeType: "image/png" }],
      after: { picked: true, unpicked: false, output: false },
      saved: { ok: true, status: "saved", path: copy, message: "Output saved." },
      copy: true,
    });
    assert.deepEqual(readFileSync(copy), readFileSync(output));
    await session.screenshot(join(artifacts, "picked-and-saved.png"));
  });

  it("ends when the title bar's close button is clicked", async () => {
    const pid = appProcess(dataDir, "Vellumo");
    assert.ok(pid, "the app's process");
    // The window may be gone before the driver answers the click.
    await session.click('[data-window-action="close"]').catch(() => {});
    await waitFor(() => !alive(pid), { what: "the app to end", timeoutMs: 20000 });
  });
});

// The icons of X window `window` (_NET_WM_ICON: width, height, then ARGB pixels, for each size),
// by their width.
function windowIcons(window) {
  const shown = execFileSync("xprop", ["-id", window, "-notype", "32c", "_NET_WM_ICON"], { encoding: "utf8", timeout: 20000 });
  const values = (shown.split("=")[1] ?? "").split(",").map(Number);
  const icons = new Map();
  for (let at = 0; at + 2 <= values.length && values[at] > 0;) {
    const [width, height] = values.slice(at, at + 2);
    icons.set(width, { width, height, argb: values.slice(at + 2, at + 2 + width * height) });
    at += 2 + width * height;
  }
  return icons;
}

describe("the app without a driver", () => {
  it("shows the menu entry's icon on its window", async () => {
    const dataDir = mkdtempSync(join(tmpdir(), "vellumo-icon-"));
    const child = spawn(app, [], { env: { ...process.env, VELLUMO_USER_DATA_DIR: dataDir }, stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    child.stderr.on("data", (chunk) => { log += chunk; });
    try {
      // A loaded machine starts the window slowly.
      await waitFor(() => log.includes("Page loaded: vellumo://localhost/index.html"), { what: "the page to load", timeoutMs: 60000 });
      const window = await waitFor(() => execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(child.pid)],
        { encoding: "utf8", timeout: 20000 }).trim().split("\n")[0], { what: "the app's window" });
      const icons = windowIcons(window);
      assert.deepEqual([...icons.keys()], [16, 24, 32, 48, 64, 128, 256]);
      // The 48-pixel one is the theme's 48-pixel icon, as far as two ways of scaling the logo
      // down agree; compared premultiplied, since a transparent pixel's colour is no one's.
      const icon = icons.get(48);
      assert.equal(icon.height, 48);
      const theme = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i",
        join(build, "shell", "desktop", "hicolor", "48x48", "apps", "vellumo.png"), "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"],
      { timeout: 60000 });
      let difference = 0;
      icon.argb.forEach((argb, pixel) => {
        const alpha = argb >>> 24;
        const [red, green, blue] = [(argb >>> 16) & 255, (argb >>> 8) & 255, argb & 255];
        const theirs = theme.subarray(pixel * 4, pixel * 4 + 4);
        [red, green, blue].forEach((value, channel) => {
          difference += Math.abs(value * alpha - theirs[channel] * theirs[3]) / 255;
        });
        difference += Math.abs(alpha - theirs[3]);
      });
      const meanDifference = difference / (48 * 48 * 4);
      assert.ok(meanDifference < 3, `the window's icon differs from the theme's by ${meanDifference.toFixed(2)} a channel`);
    } finally {
      await endApp(dataDir, { child });
      rmSync(dataDir, { recursive: true, force: true, maxRetries: 10 });
    }
  });

  it("exits 0 after SIGTERM, through one pass of its exit thread", async () => {
    const dataDir = mkdtempSync(join(tmpdir(), "vellumo-sigterm-"));
    const child = spawn(app, [], { env: { ...process.env, VELLUMO_USER_DATA_DIR: dataDir }, stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    child.stderr.on("data", (chunk) => { log += chunk; });
    const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
    try {
      await waitFor(() => log.includes("Page loaded: vellumo://localhost/index.html"), { what: "the page to load" });
      child.kill("SIGTERM");
      const outcome = await Promise.race([exited, sleep(20000, "still running", { ref: false })]);
      assert.deepEqual(outcome, { code: 0, signal: null });
      assert.equal(log.split("Stopping the processor before Vellumo exits").length - 1, 1, log);
    } finally {
      await endApp(dataDir, { child });
      rmSync(dataDir, { recursive: true, force: true, maxRetries: 10 });
    }
  });
});
