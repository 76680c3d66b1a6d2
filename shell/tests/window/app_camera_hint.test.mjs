// The real app in a real window, live: a preview of a loopback RTSP stream runs, and switching
// Vellumo Camera on fails (the build's app is not the installed one). The failure stays in the
// camera hint, where a person sees it, while frames keep rewriting the status texts and after the
// live panel is drawn again for the stopped session.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { endApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { pageWarmedUp, Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "shell");
const installedApp = /^VELLUMO_APP_INSTALL_PATH:PATH=(.*)$/m.exec(readFileSync(join(build, "CMakeCache.txt"), "utf8"))[1];
const wrongPlace = `Vellumo Camera works only in the installed Vellumo (${installedApp}). Install it with sudo cmake --install ` +
  "build or its Debian package, then start it from the applications menu or with the vellumo command.";

// GStreamer's RTSP server on a free loopback port, serving a live test picture.
async function startRtsp() {
  const server = spawn("/usr/bin/python3", [join(root, "tools", "testsupport", "loopback_rtsp.py"),
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  server.stdout.on("data", (chunk) => (out += chunk));
  const port = await waitFor(() => /^\d+\n/.exec(out)?.[0].trim(), { what: "the RTSP server's port", timeoutMs: 20000 });
  return { url: `rtsp://127.0.0.1:${port}/live`, stop: () => server.kill("SIGKILL") };
}

describe("a camera failure in the live window", () => {
  const dataDir = mkdtempSync(join(tmpdir(), "vellumo-camera-hint-"));
  let rtsp;
  let driver;
  let session;

  before(async () => {
    rtsp = await startRtsp();
    driver = await startDriver({
      env: { ...process.env, ...testDesktop(join(dataDir, "desktop"), join(dataDir, "opened.log")),
        VELLUMO_USER_DATA_DIR: dataDir, HTTPS_PROXY: "http://127.0.0.1:1", APPDATA: dataDir },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    rtsp?.stop();
    rmSync(dataDir, { recursive: true, force: true, maxRetries: 10 });
  });

  it("stays in the camera hint until the next camera action", async () => {
    // Each frame rewrites the live panel's hint with its count.
    const frameShown = async () => Number(/^Live frames: (\d+)/.exec(await session.text("#testHint"))?.[1] ?? 0);
    await session.textOf("#binQueueSummary");  // the workspace is up
    await session.click('.mode-opt[data-mode="live"]');
    await waitFor(() => session.execute("return document.getElementById('sourceType') !== null;"), { what: "the live panel" });
    // The source as a person sets it: the select changed, the address entered (typed keys can
    // be lost to a busy display, so the field is filled as an input event fills it).
    await session.execute(`
      const select = document.getElementById("sourceType");
      select.value = "rtsp";
      select.dispatchEvent(new Event("change"));
      const address = document.getElementById("rtspUrl");
      address.value = arguments[0];
      address.dispatchEvent(new Event("input"));`, rtsp.url);
    // The page warms its model up by itself first; the source is tested and started after that.
    await pageWarmedUp(session);
    // A loaded machine may let the source probe run out of time; a person tries again, up to three times.
    let first = 0;
    for (let attempt = 1; attempt <= 3 && first === 0; attempt += 1) {
      await session.click("#testBtn");
      await waitFor(async () => (await session.text("#testBtn")) !== "Test Connection", { what: "the test to begin" });
      const outcome = await waitFor(async () => (await frameShown()) || ((await session.text("#testBtn")) === "Test Connection" ? -1 : 0),
        { what: "live frames or the session's end", timeoutMs: 120000 });
      if (outcome > 0) first = outcome;
    }
    if (first === 0) {
      const log = await session.execute(`return [...document.querySelectorAll("#logPanel .log-line")].slice(-5)
        .map((line) => line.textContent).join(" | ");`);
      assert.fail(`no live frames; the panel says "${await session.text("#testHint")}"; the log ends: ${log}`);
    }

    await session.click("#virtualCameraBtn");
    await waitFor(async () => (await session.text("#virtualCameraHint")) === wrongPlace, { what: "the failure in the camera hint" });
    // Frames go on rewriting the status line and the panel's hint; the camera hint keeps the failure.
    await waitFor(async () => (await frameShown()) >= first + 3, { what: "three more frames", timeoutMs: 30000 });
    assert.equal(await session.text("#virtualCameraHint"), wrongPlace);
    // Shown where a person sees it: inside the window, on its left panel, with room for its text.
    const hint = await session.rect("#virtualCameraHint");
    const panel = await session.rect("#binPanel");
    assert.ok(hint.width > 100 && hint.height >= 24, JSON.stringify(hint));
    assert.ok(hint.x >= panel.x && hint.x + hint.width <= panel.x + panel.width && hint.y + hint.height <= panel.y + panel.height,
      `${JSON.stringify(hint)} in ${JSON.stringify(panel)}`);
    await session.screenshot(join(artifacts, "camera-failure-while-live.png"));

    // Stopping draws the live panel again; the failure stays until the user acts on the camera.
    await session.click("#testBtn");
    await waitFor(async () => (await session.text("#testBtn")) === "Test Connection", { what: "the session to stop", timeoutMs: 30000 });
    assert.equal(await session.text("#virtualCameraHint"), wrongPlace);
  });
});
