// The window and its monitor on a HiDPI laptop's screen (run under
// tools/testsupport/window/run_under_xvfb.sh), on an X display of its own whose pointer the test
// drives with xdotool: under GDK_SCALE=2 on a 1920x1080 screen the window opens inside the screen
// with its buttons on it; a portrait picture, a clip a phone turned on its side and a clip of
// samples twice as wide as tall are shown whole in the monitor, at their display shape, in both
// modes; "Before / After" of a file not yet
// exported shows the message where the blurred picture would be, never the original beneath it;
// a right-click on the monitor's video opens no menu and nothing reaches $HOME; a download the
// page starts is refused, and the log does not name it. In a window that composites, the first
// screenshot of a turned clip and of one of wide samples shows each upright and at its shape.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { endApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { Desktop } from "../../../tools/testsupport/window/desktop.mjs";
import { distanceFromFrame, ffmpeg, pixels, strongColour, videoPicture } from "../../../tools/testsupport/window/media.mjs";
import { Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "app");
const SCREEN = { width: 1920, height: 1080 };
const PROCESS_MESSAGE = "Process this file to generate the blurred output.";

// Every file under `folder`, as paths inside it.
function filesUnder(folder, inside = "") {
  return readdirSync(join(folder, inside), { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(folder, join(inside, entry.name)) : [join(inside, entry.name)]);
}

// The monitor's box and, for each picture in its layers, the element's box, the picture's own
// size and the part of the element the picture fills ("object-fit: contain"), in CSS pixels.
const monitorPictures = (session) =>
  session.execute(`const box = (element) => { const r = element.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
    const monitor = box(document.getElementById("compare"));
    const pictures = [...document.querySelectorAll("#compare > .before, #compare > .after")]
      .filter((layer) => getComputedStyle(layer).display !== "none")
      .flatMap((layer) => [...layer.querySelectorAll(".media-preview-element")].map((element) => {
        const [width, height] = element instanceof HTMLVideoElement ? [element.videoWidth, element.videoHeight]
          : [element.naturalWidth, element.naturalHeight];
        const own = box(element);
        const scale = Math.min(own.width / width, own.height / height);
        const [shownWidth, shownHeight] = [width * scale, height * scale];
        const left = own.left + (own.width - shownWidth) / 2;
        const top = own.top + (own.height - shownHeight) / 2;
        return { layer: layer.className, width, height, element: own,
          shown: { left, top, right: left + shownWidth, bottom: top + shownHeight, width: shownWidth, height: shownHeight } };
      }));
    return { monitor, pictures };`);

// Two clips shown 360x640: a phone's, 640x360 as stored and turned by the rotation it carries, and
// one stored 180x640 whose samples are twice as wide as tall.
function makeTallClips(work, turned, narrow) {
  const stored = join(work, "stored.mp4");
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", stored);
  ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned);
  ffmpeg("-f", "lavfi", "-i", "testsrc2=size=180x640:rate=10,setsar=2", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", narrow);
}

const inside = (inner, outer) =>
  inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5 && inner.right <= outer.right + 0.5 && inner.bottom <= outer.bottom + 0.5;

describe("the window and its monitor on a HiDPI screen", { timeout: 300000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-monitor-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const home = join(work, "home");
  const answers = join(work, "dialog-answers.json");
  const portrait = join(media, "portrait.png");
  const turned = join(media, "turned.mp4");
  const narrow = join(media, "narrow.mp4");
  let desktop;
  let driver;
  let session;
  let window;

  // How many windows the screen shows: a menu is one of them.
  const visibleWindows = () => desktop.xdotool("search", "--onlyvisible", "--maxdepth", "1", "--name", "").split("\n").length;
  // Where a point of the page lies on the screen, in the screen's own pixels.
  const onScreen = async (x, y) => {
    const [where, ratio] = [desktop.geometry(window), await session.execute("return devicePixelRatio;")];
    return { x: Math.round(where.x + x * ratio), y: Math.round(where.y + y * ratio) };
  };
  // A click on an entry the library has not drawn yet waits for it.
  const click = (css) => waitFor(async () => {
    await session.click(css);
    return true;
  }, { what: `a click on ${css}` });
  const select = async (id, tab) => {
    await click(`.media-item[data-media-id="${id}"] .media-open`);
    await click(`.tabs .tab[data-tab="${tab}"]`);
  };

  before(async () => {
    for (const folder of [dataDir, media, home]) mkdirSync(folder);
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=360x640", "-frames:v", "1", portrait);
    makeTallClips(work, turned, narrow);
    writeFileSync(answers, `${JSON.stringify([[portrait, turned, narrow]])}\n`);
    desktop = await Desktop.start();
    driver = await startDriver({
      env: { ...desktop.env, ...testDesktop(join(work, "desktop"), join(work, "opened.log")), HOME: home, GDK_SCALE: "2",
        VELLUMO_USER_DATA_DIR: dataDir, VELLUMO_TEST_DIALOG_ANSWERS: answers, HTTPS_PROXY: "http://127.0.0.1:1" },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
    window = await desktop.window("Vellumo");
    await session.textOf("#binQueueSummary");
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    await desktop?.stop();
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
  });

  it("opens inside a 1920x1080 screen at twice the scale, its buttons on the screen", async () => {
    const where = desktop.geometry(window);
    // 90 % of the 960 x 540 logical pixels the screen has at this scale.
    assert.deepEqual([where.width, where.height], [1728, 972]);
    assert.ok(where.x >= 0 && where.y >= 0 && where.x + where.width <= SCREEN.width && where.y + where.height <= SCREEN.height,
      JSON.stringify(where));
    const [view, buttons] = await session.execute(`return [[innerWidth, innerHeight],
      ['[data-window-action="close"]', "[data-shell-drag-region]", "#processQueueBtn"].map((css) => {
        const r = document.querySelector(css).getBoundingClientRect();
        return { css, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      })];`);
    for (const button of buttons) {
      assert.ok(inside(button, { left: 0, top: 0, right: view[0], bottom: view[1] }), JSON.stringify(button));
    }
    await session.screenshot(join(artifacts, "hidpi-window.png"));
  });

  it("shows a portrait picture, a turned clip and one of wide samples whole, at their display shape, in both modes", async () => {
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "3 files in queue", { what: "the files in the library" });
    for (const id of ["m1", "m2", "m3"]) {
      for (const tab of ["preview", "compare"]) {
        await select(id, tab);
        const { monitor, pictures } = await waitFor(async () => {
          const found = await monitorPictures(session);
          return found.pictures.length > 0 && found.pictures.every((picture) => picture.width > 0) ? found : null;
        }, { what: `the pictures of ${id} in ${tab}`, timeoutMs: 30000 });
        for (const picture of pictures) {
          const what = `${id} in ${tab}: ${JSON.stringify({ monitor, picture })}`;
          assert.ok(inside(picture.element, monitor) && inside(picture.shown, monitor), what);
          // Upright and unstretched: as tall as 640 is to 360, and centred.
          assert.ok(Math.abs(picture.shown.height / picture.shown.width - 640 / 360) < 0.02, what);
          assert.ok(Math.abs(picture.shown.left + picture.shown.width / 2 - (monitor.left + monitor.width / 2)) < 1.5, what);
        }
        await session.screenshot(join(artifacts, `hidpi-${id}-${tab}.png`));
      }
    }
  });

  it("shows the message under BLURRED for a clip not yet exported, never the clip itself", async () => {
    await select("m2", "compare");
    await waitFor(async () => session.execute(`return document.querySelector("#compare > .before video")?.readyState >= 2;`),
      { what: "the clip in the before layer", timeoutMs: 30000 });
    const layout = await session.execute(`const box = (element) => { const r = element.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
      const message = document.querySelector("#compare > .after .layer-message");
      return { monitor: box(document.getElementById("compare")), message: message && box(message), text: message?.textContent,
        tag: document.querySelector("#compare .tag.r").textContent, ratio: devicePixelRatio,
        split: Number.parseFloat(document.getElementById("divider").style.left) };`);
    assert.equal(layout.tag, "BLURRED");
    assert.equal(layout.text, PROCESS_MESSAGE);
    const seen = { ...layout.monitor, left: layout.monitor.left + (layout.monitor.width * layout.split) / 100 };
    assert.ok(inside(layout.message, seen), JSON.stringify(layout));
    // What a person sees right of the divider: the monitor's grey and dark ground around the
    // message, never a cell of the clip's saturated test colours.
    const shot = join(artifacts, "hidpi-before-after-unexported.png");
    await session.screenshot(shot);
    const crop = [seen.right - seen.left - 4, seen.bottom - seen.top, seen.left + 2, seen.top].map((value) => Math.round(value * layout.ratio));
    const grid = pixels("-i", shot, "-vf", `crop=${crop.join(":")},scale=16:9:flags=area`);
    const colourful = [];
    for (let i = 0; i + 2 < grid.length; i += 3) {
      const cell = [grid[i], grid[i + 1], grid[i + 2]];
      if (strongColour(cell)) colourful.push(cell.join(","));
    }
    assert.deepEqual(colourful, [], "the blurred side shows the clip");
  });

  it("opens no menu on a right-click on the monitor's video and writes nothing to $HOME, but a text field keeps its own", async () => {
    await select("m2", "preview");
    await waitFor(async () => session.execute(`return document.querySelector("#compare > .after video")?.readyState >= 2;`),
      { what: "the clip in the monitor", timeoutMs: 30000 });
    const video = await session.execute(`const r = document.querySelector("#compare > .after video").getBoundingClientRect();
      window.__rightClicks = 0;
      document.addEventListener("contextmenu", () => { window.__rightClicks += 1; });
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    const homeBefore = filesUnder(home);
    const windowsBefore = visibleWindows();
    const at = await onScreen(video.x, video.y);
    desktop.xdotool("mousemove", at.x, at.y, "click", "3");
    await waitFor(async () => (await session.execute("return window.__rightClicks;")) === 1, { what: "the page to see the right-click" });
    // A menu comes up within moments of the page letting the click through; none may come.
    await sleep(1500);
    const windowsAfter = visibleWindows();
    await session.screenshot(join(artifacts, "hidpi-right-click.png"));
    desktop.xdotool("key", "Escape");
    assert.equal(windowsAfter, windowsBefore, "a menu opened");
    assert.deepEqual(filesUnder(home), homeBefore);

    // A text field keeps its own menu of cut, copy and paste.
    await click("#studio-tab-output");
    const field = await session.execute(`const input = document.getElementById("outputPrefixInput");
      input.scrollIntoView({ block: "center" });
      const r = input.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    const inField = await onScreen(field.x, field.y);
    desktop.xdotool("mousemove", inField.x, inField.y, "click", "3");
    await waitFor(() => visibleWindows() > windowsBefore, { what: "the text field's menu" });
    desktop.xdotool("key", "Escape");
    await waitFor(() => visibleWindows() === windowsBefore, { what: "the text field's menu to close" });
  });

  it("refuses a download the page starts and keeps its address out of the log", async () => {
    const logged = driver.log().length;
    await session.execute(`const link = document.createElement("a");
      link.href = "vellumo://localhost/logo.png";
      link.download = "vellumo-copy.png";
      document.body.append(link);
      link.click();
      link.remove();`);
    await waitFor(() => driver.log().slice(logged).includes("Refused a download in the window"), { what: "the refusal in the log" });
    assert.ok(!driver.log().slice(logged).includes("logo.png"), driver.log().slice(logged));
    assert.deepEqual(filesUnder(work).filter((path) => path.includes("vellumo-copy") || path.endsWith("logo.png")), []);
  });
});

// A desktop that composites, as one with a graphics card does (the suite's other windows paint
// without): there the web view may paint a clip's first frame before it has turned it.
describe("a tall clip's first look in a window that composites", { timeout: 120000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-first-look-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const answers = join(work, "dialog-answers.json");
  const turned = join(media, "turned.mp4");
  const narrow = join(media, "narrow.mp4");
  let driver;
  let session;

  before(async () => {
    for (const folder of [dataDir, media]) mkdirSync(folder);
    makeTallClips(work, turned, narrow);
    writeFileSync(answers, `${JSON.stringify([[turned, narrow]])}\n`);
    const { WEBKIT_DISABLE_COMPOSITING_MODE: _, ...composited } = process.env;
    driver = await startDriver({ env: { ...composited, VELLUMO_USER_DATA_DIR: dataDir, VELLUMO_TEST_DIALOG_ANSWERS: answers } });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
    await session.textOf("#binQueueSummary");
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "2 files in queue", { what: "the files in the library" });
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
  });

  // How far a screenshot may be from a frame and still show it.
  const near = 40;
  // The first screenshot in which the monitor shows the clip, and how far it is from the clip's
  // frame. On a busy machine the web view may still paint the clip opened `before` when the page
  // already holds this one: that is no look at this clip yet.
  const firstLook = (id, clip, before, shot) => waitFor(async () => {
    const picture = await videoPicture(session, `#compare > .after video[data-media-id="${id}"]`);
    if (!picture) return null;
    await session.screenshot(shot);
    const { distance, colourful } = distanceFromFrame(shot, picture, clip, "9:16");
    // Only the monitor's dark ground: nothing shown yet.
    if (colourful < 0.5) return null;
    if (before && distanceFromFrame(shot, picture, before, "9:16").distance < near) return null;
    return { distance, picture };
  }, { what: "the clip in the monitor", timeoutMs: 30000, intervalMs: 50 });

  it("shows a phone's clip and one of wide samples upright and at their shape in the first screenshot", async () => {
    let before = null;
    for (const [id, clip] of [["m1", turned], ["m2", narrow]]) {
      await session.click(`.media-item[data-media-id="${id}"] .media-open`);
      const { distance, picture } = await firstLook(id, clip, before, join(artifacts, `first-look-${id}.png`));
      assert.ok(distance < near, `${clip}: ${distance} away from its own frame, ${JSON.stringify(picture)}`);
      before = clip;
    }
  });
});
