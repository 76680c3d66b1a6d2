// The real app exports through its window (run under tools/testsupport/window/run_under_xvfb.sh):
// the page warms the models up through the shell as soon as it opens, and shows the answer on the
// status line, in the console and in the About row without leaving anything busy. Then a copy of
// the street sample and a short clip made from it come through the file dialog, answered from the
// queue file named by VELLUMO_TEST_DIALOG_ANSWERS; once the automatic preview has answered,
// "Blur & save" writes both redacted files beside their inputs. A build whose snapshot says it
// cannot process media stops after the warm-up.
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

// The console lines, without their time stamps, and whether each is a warning.
const consoleLines = (session) =>
  session.execute(`return [...document.querySelectorAll("#logPanel .log-line")].map((line) =>
    ({ text: line.textContent.replace(/^\\[[\\d:]+\\] /, ""), warn: line.classList.contains("warn") }));`);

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

  let canProcess = false;

  it("warms the models up once on opening and shows the shell's answer", async () => {
    await session.textOf("#binQueueSummary");
    const snapshot = await session.execute(`return window.__VELLUMO_SHELL__.invoke("get_runtime_snapshot", {});`);
    canProcess = snapshot.canUseNativeProcessing === true;

    // The answer is the console line after the announcement.
    const lines = await waitFor(
      async () => {
        const current = await consoleLines(session);
        const start = current.findIndex((line) => WARMING.test(line.text));
        return start >= 0 && current.length > start + 1 ? current.slice(start) : null;
      },
      { what: "the warm-up's answer", timeoutMs: canProcess ? 180000 : 15000 },
    );
    const [announced, answer] = lines;
    assert.equal(lines.filter((line) => WARMING.test(line.text)).length, 1, "one warm-up");
    assert.equal(announced.warn, false);
    const state = await session.execute(`return [document.getElementById("statusText").textContent,
      document.querySelector(".status-dot").classList.contains("active"),
      document.getElementById("aboutProcessingDevice").textContent];`);
    const [status, busy, device] = state;
    if (canProcess) {
      assert.equal(answer.warn, false, answer.text);
      assert.notEqual(device, "Unavailable");
    } else {
      // A refusal is a status and a console warning (an alert would stop the driver's next call).
      const refusal = "prepare_processing_model is not available in this build yet.";
      assert.deepEqual([answer, status, busy, device], [{ text: refusal, warn: true }, refusal, false, "Unavailable"]);
    }
  });

  it("exports a picture and a clip from the file dialog beside their inputs", async (t) => {
    if (!canProcess) {
      t.skip("this build cannot process media yet");
      return;
    }
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "2 files in queue", { what: "both files in the library" });

    // The picture is selected first and previewed on its own; the export waits for that answer.
    await waitFor(
      async () => (await consoleLines(session)).some((line) => line.text.startsWith("Auto-processed street.png")),
      { what: "the automatic preview", timeoutMs: 120000 },
    );
    await session.click("#processQueueBtn");
    const closing = await waitFor(
      async () => {
        const text = await session.text("#statusText");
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
