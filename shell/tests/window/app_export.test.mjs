// The real app exports through its window (run under tools/testsupport/window/run_under_xvfb.sh):
// the page warms the models up through the shell as soon as it opens, and shows the answer on the
// status line, in the console and in the About row without leaving anything busy. Then a copy of
// the street sample and a short clip made from it come through the file dialog, answered from the
// queue file named by VELLUMO_TEST_DIALOG_ANSWERS; once the automatic preview has answered,
// "Blur & save" writes both redacted files beside their inputs. A build whose shell refuses the
// warm-up or the jobs fails here.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { Session, startDriver, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "app");

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: ["ignore", "ignore", "inherit"], timeout: 60000 });
}

// The dialog queue: one entry per dialog in the order they open, a list of paths for the
// open-files dialog, one path for a folder or save dialog, null for a cancel.
function writeDialogAnswers(path, entries) {
  writeFileSync(path, `${JSON.stringify(entries)}\n`);
}

// The console lines, without their time stamps, and whether each is a warning; the answer of the
// page's own update check, which comes whenever it comes, is left out.
const consoleLines = (session) =>
  session.execute(`return [...document.querySelectorAll("#logPanel .log-line")].map((line) =>
    ({ text: line.textContent.replace(/^\\[[\\d:]+\\] /, ""), warn: line.classList.contains("warn") }))
    .filter((line) => !line.text.startsWith("Update check failed: "));`);

const WARMING = /^Preparing (Standard|Ultra|Ultra Super) model\.\.\.$/;

describe("exporting through the app window", { timeout: 420000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-export-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const answers = join(work, "dialog-answers.json");
  const street = join(media, "street.png");
  const clip = join(media, "crossing.mp4");
  let driver;
  let session;

  before(async () => {
    for (const folder of [dataDir, media]) mkdirSync(folder);
    copyFileSync(join(root, "samples", "street.png"), street);
    ffmpeg("-loop", "1", "-i", street, "-t", "1", "-r", "10", "-vf", "scale=640:-2,format=yuv420p", "-c:v", "libx264", clip);
    // The open-files dialog's answer: both files.
    writeDialogAnswers(answers, [[street, clip]]);
    driver = await startDriver({
      env: { ...process.env, VELLUMO_USER_DATA_DIR: dataDir, VELLUMO_TEST_DIALOG_ANSWERS: answers },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
  });

  after(async () => {
    await session?.end();
    await driver?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("warms the models up once on opening and shows the shell's answer", async () => {
    await session.textOf("#binQueueSummary");
    // The answer is the console line after the announcement.
    const lines = await waitFor(
      async () => {
        const current = await consoleLines(session);
        const start = current.findIndex((line) => WARMING.test(line.text));
        return start >= 0 && current.length > start + 1 ? current.slice(start) : null;
      },
      { what: "the warm-up's answer", timeoutMs: 180000 },
    );
    const [announced, answer] = lines;
    assert.equal(lines.filter((line) => WARMING.test(line.text)).length, 1, "one warm-up");
    assert.equal(announced.warn, false);
    assert.equal(answer.warn, false, answer.text);
    const [busy, device] = await session.execute(`return [document.querySelector(".status-dot").classList.contains("active"),
      document.getElementById("aboutProcessingDevice").textContent];`);
    assert.equal(busy, false);
    assert.notEqual(device, "Unavailable");
  });

  it("takes a picture and a clip from the file dialog and previews the picture on its own", async () => {
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "2 files in queue", { what: "both files in the library" });
    const names = await session.execute(`return [...document.querySelectorAll(".media-item .media-name")].map((name) => name.textContent);`);
    assert.deepEqual(names, ["street.png", "crossing.mp4"]);
    assert.equal(await session.execute(`return document.querySelector(".media-item.selected")?.dataset.mediaId;`), "m1");
    // The picture is selected first and previewed on its own; the export waits for that answer.
    const outcome = await waitFor(
      async () => (await consoleLines(session)).find((line) => line.text.startsWith("Auto-processed street.png") || line.warn),
      { what: "the automatic preview's answer", timeoutMs: 120000 },
    );
    assert.equal(outcome.warn, false, outcome.text);
    const [busy, button] = await session.execute(`return [document.querySelector(".status-dot").classList.contains("active"),
      document.getElementById("processQueueBtn").disabled];`);
    assert.deepEqual([busy, button], [false, false], "nothing is left busy");
    await session.screenshot(join(artifacts, "library.png"));
  });

  it("exports both files beside their inputs", async () => {
    await session.click("#processQueueBtn");
    const closing = await waitFor(
      async () => {
        // Read as text content: WebDriver reports no text for the status line clipped by this window.
        const text = await session.execute(`return document.getElementById("statusText").textContent;`);
        return text.startsWith("Processing complete") || text.startsWith("Processing failed") ? text : null;
      },
      { what: "the export to end", timeoutMs: 300000, intervalMs: 500 },
    );
    assert.equal(closing, "Processing complete for 2 files.");
    for (const output of [join(media, "street_blurred.png"), join(media, "crossing_blurred.mp4")]) {
      assert.ok(existsSync(output) && statSync(output).size > 0, output);
    }
    const entries = await session.execute(`return [...document.querySelectorAll(".media-item .media-state")].map((entry) => entry.textContent);`);
    assert.deepEqual(entries, ["Result ready", "Result ready"]);
    assert.equal(await session.text("#resultReviewTitle"), "Image ready - street.png");
    await session.screenshot(join(artifacts, "export-result.png"));
  });
});
