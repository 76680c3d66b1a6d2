// The edges of the real app window (run under tools/testsupport/window/run_under_xvfb.sh), on an
// X display of its own whose pointer the test drives with xdotool: the window never leaves the
// app's page, whether a page script, the driver or a drop from another program asks it to, and
// nothing such a foreign page would run ever runs (it would open a page in the test desktop's
// recording browser, and the loopback server would see it asked for); a picture dropped from another
// program joins the library with its real path and is previewed; a new window asked for a video
// the monitor plays is refused, and no log line names its address's token or path; while another
// user of the machine holds 2,000 silent connections to the media server, the monitor's video
// still loads and the log says nothing of them; the window resizes from its edges down to its
// minimum; SIGTERM with the open-files dialog up ends the app within 5 s.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { endApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { Desktop } from "../../../tools/testsupport/window/desktop.mjs";
import { ffmpeg } from "../../../tools/testsupport/window/media.mjs";
import { alive, pageWarmedUp, Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "shell");
const APP_PAGE = "vellumo://localhost/index.html";

// What a foreign page in the window would do with the bridge, or with the message channel
// beneath it: open a page, which the test desktop's recording browser would log.
const FOREIGN_PAGE = `<!doctype html><meta charset="utf-8"><title>foreign</title><script>
try { window.__VELLUMO_SHELL__.invoke("open_documentation", {}); } catch (error) {}
try {
  window.webkit.messageHandlers.vellumo.postMessage(JSON.stringify({ kind: "invoke", name: "open_privacy_policy", args: "{}" }));
} catch (error) {}
</script>`;

// Another user's program: it connects `COUNT` times to the loopback port `PORT`, says nothing and
// holds its connections, then prints how many connected and whether any got an answer.
const FLOOD = `import { connect } from "node:net";
const count = Number(process.env.COUNT);
let settled = 0;
let connected = 0;
let answered = false;
for (let i = 0; i < count; i += 1) {
  const socket = connect(Number(process.env.PORT), "127.0.0.1");
  let counted = false;
  const settle = (ok) => {
    if (counted) return;
    counted = true;
    if (ok) connected += 1;
    settled += 1;
    if (settled === count) console.log(JSON.stringify({ connected, answered }));
  };
  socket.on("connect", () => settle(true));
  socket.on("data", () => { answered = true; });
  socket.on("error", () => settle(false));
}
setInterval(() => {}, 1000);`;

// The console lines, without their time stamps, and whether each is a warning; the answer of the
// page's own update check, which comes whenever it comes, is left out.
const consoleLines = (session) =>
  session.execute(`return [...document.querySelectorAll("#logPanel .log-line")].map((line) =>
    ({ text: line.textContent.replace(/^\\[[\\d:]+\\] /, ""), warn: line.classList.contains("warn") }))
    .filter((line) => !line.text.startsWith("macOS update check failed: "));`);

describe("the edges of the app window", { timeout: 420000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-edges-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const openerLog = join(work, "opened.log");
  const picture = join(media, "street.png");
  const clip = join(media, "crossing clip.mp4");
  const flooded = join(media, "harbour.mp4");
  const foreignFile = join(media, "foreign.html");
  const foreignRequests = [];
  const server = createServer((request, response) => {
    foreignRequests.push(request.url);
    response.writeHead(200, { "content-type": "text/html" }).end(FOREIGN_PAGE);
  });
  let foreignUrl;
  let foreignOrigin;  // all a log line shows of the address
  let desktop;
  let driver;
  let session;
  let window;

  // The page as it was: the same document (a mark set on it), on the app's address.
  const samePage = async () => {
    assert.equal(await session.send("GET", "/url"), APP_PAGE);
    assert.equal(await session.execute("return window.__testMark;"), "still here");
  };
  const nothingForeignRan = () => {
    assert.deepEqual(foreignRequests, []);
    assert.equal(existsSync(openerLog), false, "a foreign page opened something");
  };
  // Waits for the `count`-th log line that holds `text`.
  const refused = (text, count = 1) =>
    waitFor(() => driver.log().split(text).length > count, { what: `${count} log lines "${text}"` });
  // A click lets the page open windows (a script alone is stopped by WebKit's popup blocker):
  // through window.open, and through a link to a new window. Each is refused with a log line
  // that names the address's origin alone, and the window stays the only one.
  const refusesNewWindows = async (url) => {
    const line = `Refused a new window for ${new URL(url).origin}: `;
    const before = driver.log().split(line).length - 1;
    await session.execute(`const button = document.createElement("button");
      button.id = "testOpener";
      button.textContent = "open";
      button.onclick = () => { window.__opened = window.open(arguments[0], "_blank"); };
      const link = document.createElement("a");
      link.id = "testLink";
      link.href = arguments[0];
      link.target = "_blank";
      link.textContent = "link";
      document.body.prepend(button, link);`, url);
    await session.click("#testOpener");
    await refused(line, before + 1);
    assert.equal(await session.execute("return window.__opened;"), null);
    await session.click("#testLink");
    await refused(line, before + 2);
    await session.execute(`document.getElementById("testOpener").remove(); document.getElementById("testLink").remove();`);
    assert.equal((await session.send("GET", "/window/handles")).length, 1);
  };
  // The centre of an element of the page, on the screen.
  const onScreen = async (css) => {
    const [where, rect] = [desktop.geometry(window), await session.rect(css)];
    return { x: Math.round(where.x + rect.x + rect.width / 2), y: Math.round(where.y + rect.y + rect.height / 2) };
  };

  before(async () => {
    for (const folder of [dataDir, media]) mkdirSync(folder);
    copyFileSync(join(root, "samples", "street.png"), picture);
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip);
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", flooded);
    writeFileSync(foreignFile, FOREIGN_PAGE);
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    foreignOrigin = `http://127.0.0.1:${server.address().port}`;
    foreignUrl = `${foreignOrigin}/foreign.html`;
    desktop = await Desktop.start();
    driver = await startDriver({
      env: { ...desktop.env, ...testDesktop(join(work, "desktop"), openerLog), VELLUMO_USER_DATA_DIR: dataDir,
        // The update check's way out, and where its diagnostics go.
        HTTPS_PROXY: "http://127.0.0.1:1", APPDATA: dataDir },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
    window = await desktop.window("Vellumo");
    await session.textOf("#binQueueSummary");
    await session.execute(`window.__testMark = "still here";`);
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    await desktop?.stop();
    server.close();
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
  });

  it("keeps its page when a page script or the driver would load another address", async () => {
    await session.execute(`location = arguments[0];`, foreignUrl);
    await refused(`Refused to load ${foreignOrigin} into the window`);
    await samePage();

    // WebKit already keeps a page of another origin from loading a local file, before asking the
    // shell; the new window asked for next is decided only after that.
    await session.execute(`location = arguments[0];`, pathToFileURL(foreignFile).href);
    await refusesNewWindows(foreignUrl);
    await samePage();

    await session.send("POST", "/timeouts", { pageLoad: 1000 });
    await session.send("POST", "/url", { url: foreignUrl }).catch(() => {});
    await refused(`Refused to load ${foreignOrigin} into the window`, 2);
    await samePage();
    nothingForeignRan();
  });

  it("refuses a dropped page and a dropped link, and runs nothing of them", async () => {
    const refusals = async () =>
      (await consoleLines(session)).filter((line) => line.warn && line.text === "No supported media files were selected.").length;
    // The page's own warm-up says when it is done in the same status line the refusal is read from.
    await pageWarmedUp(session);
    const monitor = await onScreen("#stage");
    for (const [count, uri] of [[1, pathToFileURL(foreignFile).href], [2, foreignUrl]]) {
      assert.equal(await desktop.drop([uri], monitor), true, `${uri} was dropped`);
      await waitFor(async () => (await refusals()) === count, { what: `the page's refusal of ${uri}` });
    }
    assert.ok(driver.log().includes(`Refused a drop that is not a photo or video file: ${foreignFile}`));
    assert.ok(driver.log().includes(`Refused a dropped link: ${foreignOrigin}\n`));
    assert.equal(await session.execute(`return document.getElementById("statusText").textContent;`),
      "No supported image or video files were selected.");
    assert.equal(await session.text("#binQueueSummary"), "Add files to get started");
    await samePage();
    nothingForeignRan();
  });

  it("adds a picture dropped on the monitor with its real path and previews it", async () => {
    // A preview due while the page's own warm-up holds the worker would be refused.
    await pageWarmedUp(session);
    assert.equal(await desktop.drop([pathToFileURL(picture).href], await onScreen("#stage")), true);
    await waitFor(async () => (await session.text("#binQueueSummary")) === "1 file in queue", { what: "the picture in the library" });
    assert.deepEqual(await session.execute(`return [...document.querySelectorAll(".media-item .media-name")].map((name) => name.textContent);`),
      ["street.png"]);
    // Only a file with a path of its own is previewed. The page's update check fails on its own
    // time here (the suite's proxy is closed) and says nothing of the preview.
    const outcome = await waitFor(
      async () => (await consoleLines(session)).find((line) => line.text.startsWith("Auto-processed street.png") ||
        (line.warn && line.text !== "No supported media files were selected." && !line.text.startsWith("Update check failed:"))),
      { what: "the automatic preview's answer", timeoutMs: 240000 },
    );
    assert.equal(outcome.warn, false, outcome.text);
    assert.ok((await consoleLines(session)).some((line) => line.text === "1 media file selected from disk."));
    await samePage();
    await session.screenshot(join(artifacts, "dropped-picture.png"));
  });

  it("refuses a new window for the monitor's video and logs neither its token nor its path", async () => {
    assert.equal(await desktop.drop([pathToFileURL(clip).href], await onScreen("#stage")), true);
    await waitFor(async () => (await session.text("#binQueueSummary")) === "2 files in queue", { what: "the clip in the library" });
    await session.click('.media-item[data-media-id="m2"] .media-open');
    const src = await waitFor(async () => session.execute(`const video = document.querySelector("#compare video");
      return video && video.readyState >= 2 ? video.currentSrc : null;`), { what: "the clip in the monitor", timeoutMs: 30000 });
    const address = new URL(src);
    const token = address.pathname.split("/")[1];
    assert.match(token, /^[0-9a-f]{64}$/, src);
    await refusesNewWindows(src);
    const log = driver.log();
    assert.equal(log.includes(token), false, "a log line names the media token");
    for (const path of [encodeURIComponent(clip), address.pathname]) assert.equal(log.includes(path), false, path);
    await samePage();
  });

  it("loads the monitor's video while another user holds 2,000 silent connections to its media server", async (t) => {
    if (process.getuid() !== 0) {
      t.skip("skipped: switching to another user needs root");
      return;
    }
    const src = await session.execute(`return document.querySelector("#compare video")?.currentSrc;`);
    const logged = driver.log().length;
    const flood = spawn(process.execPath, ["--input-type=module", "-e", FLOOD], {
      uid: 65534, gid: 65534, cwd: "/", env: { PORT: new URL(src).port, COUNT: "2000" }, stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      let said = "";
      flood.stdout.on("data", (bytes) => { said += bytes; });
      const report = await waitFor(() => (said.includes("\n") ? JSON.parse(said) : null), { what: "the flood", timeoutMs: 60000 });
      assert.deepEqual(report, { connected: 2000, answered: false });
      // A clip the web view has never loaded, while the crowd still holds its connections.
      assert.equal(await desktop.drop([pathToFileURL(flooded).href], await onScreen("#stage")), true);
      await waitFor(async () => (await session.text("#binQueueSummary")) === "3 files in queue", { what: "the new clip in the library" });
      await session.click('.media-item[data-media-id="m3"] .media-open');
      await waitFor(async () => session.execute(`const video = document.querySelector("#compare video");
        return video !== null && video.readyState >= 2 && decodeURIComponent(video.currentSrc).endsWith("/harbour.mp4");`),
      { what: "the new clip in the monitor", timeoutMs: 15000 });
      const lines = driver.log().slice(logged).split("\n").filter((line) => /media (connection|request)/i.test(line));
      assert.deepEqual(lines, []);
    } finally {
      flood.kill("SIGKILL");
    }
  });

  it("resizes from its edges and never below its minimum size", async () => {
    // The window's geometry once the window has laid itself out at it: its edges take a press
    // only where the window has placed them, which a loaded machine does a while after X resized it.
    const laidOut = () => waitFor(async () => {
      const [width, height] = await session.execute("return [innerWidth, innerHeight];");
      const where = desktop.geometry(window);
      return width === where.width && height === where.height ? where : null;
    }, { what: "the page to fill the window" });
    const start = await laidOut();
    assert.deepEqual([start.width, start.height], [1360, 860]);
    const corner = (where) => ({ x: where.x + where.width - 2, y: where.y + where.height - 2 });
    const sized = (width, height) => () => {
      const now = desktop.geometry(window);
      return now.width === width && now.height === height;
    };
    const from = corner(start);
    await desktop.pressAndMove(from, { x: from.x + 100, y: from.y + 60 }, sized(1460, 920), "the window to grow to 1460 x 920");
    const grown = corner(await laidOut());
    await desktop.pressAndMove(grown, { x: grown.x - 700, y: grown.y - 500 }, sized(1080, 720), "the window to stop at 1080 x 720");
    // The left edge works the same way.
    const now = await laidOut();
    const left = { x: now.x + 2, y: now.y + now.height / 2 };
    await desktop.pressAndMove(left, { x: left.x - 120, y: left.y }, sized(1200, 720), "the window to grow to the left");
    await samePage();
  });

  it("ends within 5 s of SIGTERM while the open-files dialog is up", async () => {
    const pid = Number(desktop.xdotool("getwindowpid", window));
    void session.click("#binAddBtn").catch(() => {});
    await waitFor(() => desktop.windowsOf(pid).length >= 2, { what: "the open-files dialog" });
    const logged = driver.log().length;
    process.kill(pid, "SIGTERM");
    await waitFor(() => !alive(pid), { what: "the app to end", timeoutMs: 5000 });
    // It went the normal way: once through the exit thread.
    assert.equal(driver.log().slice(logged).split("Stopping the processor before Vellumo exits").length - 1, 1);
  });
});
