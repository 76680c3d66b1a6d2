// One Vellumo per user data folder, in real windows on an X display of their own (run under
// tools/testsupport/window/run_under_xvfb.sh): a start with another data folder opens its own
// window beside the running app's; a second start with the running app's data folder opens none,
// ends at once with status 0 and brings the running window forward, over the other one and with
// the focus, while the driver still sees its one window and its page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { endApp, launchApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { Desktop } from "../../../tools/testsupport/window/desktop.mjs";
import { Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");

const start = (env) => launchApp(app, env);

describe("one Vellumo per data folder", { timeout: 300000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-instance-"));
  const dataDir = join(work, "data");
  const otherDataDir = join(work, "other data");
  let desktop;
  let env;
  let driver;
  let session;
  let window;
  let other;
  let otherWindow;

  // The display's top-level windows from the top of the stack down, as X ids.
  const stacking = () => [...execFileSync("xwininfo", ["-root", "-children"], { env: desktop.env, encoding: "utf8", timeout: 20000 })
    .matchAll(/^\s+(0x[0-9a-f]+) /gm)].map(([, id]) => String(Number(id)));

  before(async () => {
    desktop = await Desktop.start();
    env = { ...desktop.env, ...testDesktop(join(work, "desktop"), join(work, "opened.log")),
      // The update check's way out, and where its diagnostics go.
      HTTPS_PROXY: "http://127.0.0.1:1", APPDATA: work };
    driver = await startDriver({ env: { ...env, VELLUMO_USER_DATA_DIR: dataDir } });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
    window = await desktop.window("Vellumo");
    await session.textOf("#binQueueSummary");
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    await endApp(otherDataDir, { child: other });
    await desktop?.stop();
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
  });

  it("opens a window of its own for another data folder", async () => {
    other = start({ ...env, VELLUMO_USER_DATA_DIR: otherDataDir });
    otherWindow = await waitFor(() => desktop.windowsOf(other.pid)[0], { what: "the other folder's window", timeoutMs: 60000 });
    assert.notEqual(otherWindow, window);
  });

  it("brings the running window forward for a second start with its data folder, which ends", async () => {
    assert.ok(otherWindow, "the other folder's window is up");
    desktop.xdotool("windowraise", otherWindow);
    desktop.xdotool("windowfocus", "--sync", otherWindow);
    assert.equal(desktop.xdotool("getwindowfocus"), otherWindow);
    const before = stacking();
    assert.ok(before.indexOf(otherWindow) < before.indexOf(window), "the other window is on top");

    const second = start({ ...env, VELLUMO_USER_DATA_DIR: dataDir, DESKTOP_STARTUP_ID: "vellumo-test_TIME0" });
    assert.equal(await second.endWithin(30000), 0, second.log);
    assert.match(second.log, new RegExp(`Vellumo is already running with the data folder ${dataDir}: its window was brought forward\\.`));

    await waitFor(() => desktop.xdotool("getwindowfocus") === window, { what: "the running window to take the focus" });
    const order = stacking();
    assert.ok(order.indexOf(window) < order.indexOf(otherWindow), "the running window is on top");
    assert.deepEqual(desktop.windowsTitled("Vellumo").sort(), [window, otherWindow].sort(), "no window of the second start");
    assert.equal((await session.send("GET", "/window/handles")).length, 1);
    assert.notEqual(await session.text("#binQueueSummary"), "");
    assert.match(driver.log(), /Vellumo was started again with this data folder: its window comes forward/);
  });
});
