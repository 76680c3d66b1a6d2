// The real app survives the failures of its own parts (run under
// tools/testsupport/window/run_under_xvfb.sh). Its page's web process, a child of the app, killed
// while an export runs: the page is loaded again, marked as a reload after a failure (what its
// status line then says is the front end's own test), and the worker that runs the export is the
// same process and saves the file; a second kill in a row is met the same way, and the new page's
// close button, clicked as a user clicks it, still ends the app. WebDriver ends its session when
// the page's process dies, so after the first kill the page is reached through the screen alone.
// Without the driver, a start made while the running app is closing (it has begun to stop its
// worker) opens one window of its own, try after try.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { appProcess, endApp, launchApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { Desktop } from "../../../tools/testsupport/window/desktop.mjs";
import { ffmpeg } from "../../../tools/testsupport/window/media.mjs";
import { alive, pageWarmedUp, Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");

// How long a loaded machine may take to bring the page back.
const RECOVERY_MS = 20000;
const RELOADED = "Page loaded: vellumo://localhost/index.html?reloaded=after-failure";

// Stops or continues the worker with everything it started (its own process group).
const signalWorker = (pid, signal) => process.kill(-pid, signal);
const count = (text, part) => text.split(part).length - 1;

describe("a page whose web process is killed", { timeout: 420000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-recovery-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const clip = join(media, "long.mp4");
  const output = join(media, "long_blurred.mp4");
  let driver;
  let session;
  let appPid;
  let workerPid;
  let closeButton;  // where the page's close button is on the screen
  let stopped = false;
  // Its own display: the close button is clicked by the real pointer, which on the display the
  // other window tests share could land on another app's window.
  let desktop;

  // Kills the page's web process and waits until the app has loaded the page again, the
  // `times`-th time, in a new web process.
  async function killPageAndWaitForItsReturn(times) {
    const page = appProcess(dataDir, "WebKitWebProcess");
    assert.ok(page, "the page's web process");
    process.kill(page, "SIGKILL");
    await waitFor(() => count(driver.log(), RELOADED) === times, { what: "the page to be loaded again", timeoutMs: RECOVERY_MS });
    const now = appProcess(dataDir, "WebKitWebProcess");
    assert.ok(now && now !== page, "a new web process");
    assert.equal(count(driver.log(), "The window's page stopped (it crashed): it is loaded again"), times);
    assert.ok(alive(appPid), "the app runs on");
  }

  before(async () => {
    for (const folder of [dataDir, media]) mkdirSync(folder, { recursive: true });
    // Long enough that the export still runs when it is held below.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10", "-t", "30", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip);
    const answers = join(work, "dialog-answers.json");
    writeFileSync(answers, `${JSON.stringify([[clip]])}\n`);
    desktop = await Desktop.start();
    driver = await startDriver({
      env: { ...desktop.env, ...testDesktop(join(work, "desktop"), join(work, "opened.log")), VELLUMO_USER_DATA_DIR: dataDir,
        VELLUMO_TEST_DIALOG_ANSWERS: answers },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
    await session.textOf("#binQueueSummary");
    await pageWarmedUp(session);
    appPid = appProcess(dataDir, "Vellumo");
    workerPid = appProcess(dataDir, "VellumoProcessor");
    assert.ok(appPid && workerPid, "the app and its worker");
    const window = await session.windowRect();
    const button = await session.rect('[data-window-action="close"]');
    closeButton = { x: Math.round(window.x + button.x + button.width / 2), y: Math.round(window.y + button.y + button.height / 2) };
  });

  after(async () => {
    if (stopped) signalWorker(workerPid, "SIGCONT");
    await endApp(dataDir, { session, driver });
    await desktop?.stop();
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
  });

  it("comes back while an export runs on in the same worker, which saves its file", async () => {
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "1 file in queue", { what: "the clip in the library" });
    await session.click("#processQueueBtn");
    await waitFor(async () => (await session.execute(`return document.getElementById("processQueueBtn").textContent;`)) === "Cancel",
      { what: "the export to start" });
    // Held while the page is away, so the export is sure to be running when the page comes back.
    signalWorker(workerPid, "SIGSTOP");
    stopped = true;
    await killPageAndWaitForItsReturn(1);
    assert.ok(alive(workerPid), "the worker runs on");
    signalWorker(workerPid, "SIGCONT");
    stopped = false;
    await waitFor(() => existsSync(output) && statSync(output).size > 0, { what: "the export's file", timeoutMs: 300000, intervalMs: 500 });
    assert.equal(appProcess(dataDir, "VellumoProcessor"), workerPid, "the same worker");
  });

  it("comes back from a second kill in a row", async () => {
    await killPageAndWaitForItsReturn(2);
    assert.equal(appProcess(dataDir, "VellumoProcessor"), workerPid, "the same worker");
  });

  it("ends when the new page's close button is clicked", async () => {
    // Clicked until the page, which may still be starting, takes it.
    await waitFor(() => {
      desktop.xdotool("mousemove", closeButton.x, closeButton.y, "click", 1);
      return driver.log().includes("Stopping the processor before Vellumo exits");
    }, { what: "the close button to be taken", timeoutMs: 60000, intervalMs: 500 });
    await waitFor(() => !alive(appPid), { what: "the app to end", timeoutMs: 60000 });
    await waitFor(() => !alive(workerPid), { what: "its worker to end", timeoutMs: 20000 });
  });
});

describe("a start while the app is closing", { timeout: 600000 }, () => {
  const dataDir = mkdtempSync(join(tmpdir(), "vellumo-closing-start-"));
  const TRIES = 20;
  let desktop;
  let current;
  const start = () => launchApp(app, { ...desktop.env, VELLUMO_USER_DATA_DIR: dataDir });

  before(async () => {
    desktop = await Desktop.start();
  });

  after(async () => {
    await endApp(dataDir, { child: current });
    await desktop?.stop();
    rmSync(dataDir, { recursive: true, force: true, maxRetries: 10 });
  });

  it(`opens one window of its own, ${TRIES} times in a row`, async (t) => {
    current = start();
    let waited = 0;
    for (let attempt = 1; attempt <= TRIES; attempt++) {
      const running = current;
      await waitFor(() => desktop.windowsOf(running.pid).length > 0,
        { what: `the window of start ${attempt}`, timeoutMs: 60000 });
      // Busy, as a user's app is: its page has started the worker, which it stops as it closes.
      await waitFor(() => running.log.includes("Page loaded: vellumo://localhost/index.html") &&
        appProcess(dataDir, "VellumoProcessor"), { what: `the page and worker of start ${attempt}`, timeoutMs: 60000 });
      running.kill("SIGTERM");
      // The next start comes as the running app begins to close.
      await waitFor(() => running.log.includes("Stopping the processor before Vellumo exits"), { what: "the app to begin closing" });
      const next = start();
      current = next;
      assert.equal(await running.ended, 0, running.log);
      const windows = await waitFor(() => {
        const shown = desktop.windowsOf(next.pid);
        return shown.length > 0 ? shown : null;
      }, { what: `a window of the start made while start ${attempt} closed`, timeoutMs: 60000 });
      assert.equal(next.exitCode, null, `try ${attempt}: the later start runs (${next.log})`);
      assert.deepEqual(desktop.windowsTitled("Vellumo"), windows, `try ${attempt}: one Vellumo window`);
      if (next.log.includes("this start waits for it to end")) waited += 1;
    }
    // How often the later start met the closing app rather than its end: the machine's speed
    // decides, so it is told, not judged.
    t.diagnostic(`${waited} of ${TRIES} starts waited for the closing app`);
  });
});
