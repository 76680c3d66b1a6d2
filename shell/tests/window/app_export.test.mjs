// The real app exports through its window (run under tools/testsupport/window/run_under_xvfb.sh):
// the page warms the models up through the shell as soon as it opens, and shows the answer on the
// status line, in the console and in the About row without leaving anything busy. Then a copy of
// the street sample and a short clip made from it come through the file dialog, answered from the
// queue file named by VELLUMO_TEST_DIALOG_ANSWERS; once the automatic preview has answered, "Blur &
// save" writes both redacted files beside their inputs. The clip and then its saved result play in
// the monitor, in step with each other, and seek from the timeline; an output action the desktop
// cannot take is said as a failure. With a third, longer clip, a cancel during it (its press held
// over a progress update) keeps the two files saved before it, and a worker killed during the
// second file ends the run with the first saved, the rest failed and no partial file left. Then,
// with a clip, a clip of two people and a large picture, a worker killed during the second file or
// during the picture leaves no file said to be processing, and the people of the exported clip are
// reviewed on the first click while the picture's automatic preview runs, a rule taking effect
// without a refresh; with the worker killed after that review, the update it asks for is refused
// and the review panel says the review must be redone, its rule kept. A build whose shell refuses the warm-up or the jobs, or whose window cannot
// play a video, fails here.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { appProcess, endApp } from "../../../tools/testsupport/window/app_processes.mjs";
import { distanceFromFrame, ffmpeg, videoPicture } from "../../../tools/testsupport/window/media.mjs";
import { Session, startDriver, testDesktop, waitFor } from "../../../tools/testsupport/window/webdriver.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const build = process.env.VELLUMO_BUILD_DIR ?? join(root, "build");
const app = join(build, "shell", "Vellumo");
const artifacts = join(build, "artifacts", "app");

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

// What the monitor's videos are doing: the main one (after layer, else before) first.
const monitorVideos = (session) =>
  session.execute(`return ["after", "before"].flatMap((layer) => [...document.querySelectorAll("#compare > ." + layer + " video")]
    .map((video) => ({ layer, src: video.currentSrc, readyState: video.readyState, time: video.currentTime,
      duration: video.duration, paused: video.paused })));`);

// Plays the monitor's videos for a moment and pauses them again; their times then.
async function playAWhile(session) {
  const start = await monitorVideos(session);
  await session.click("#playBtn");
  await waitFor(async () => (await monitorVideos(session)).every((video, i) => video.time > start[i].time + 0.3),
    { what: "every video to play on", timeoutMs: 20000 });
  await session.click("#playBtn");
  return waitFor(async () => {
    const videos = await monitorVideos(session);
    return videos.every((video) => video.paused) ? videos : null;
  }, { what: "the videos to pause" });
}

// Clicks the track at `fraction` of its width (as a user's mouse does) and waits until every
// video stands at that part of the clip.
async function seekFromTrack(session, fraction) {
  const track = await session.rect("#track");
  await session.pointer([
    { type: "pointerMove", origin: "#track", x: Math.round((fraction - 0.5) * track.width), y: 0, duration: 0 },
    { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
  ]);
  return waitFor(async () => {
    const videos = await monitorVideos(session);
    return videos.every((video) => Math.abs(video.time - fraction * video.duration) < 0.15) ? videos : null;
  }, { what: `the videos at ${fraction} of the clip` });
}

// Takes a screenshot into `shot` and tells how far the monitor's picture in it is from `clip`'s
// own frame at the main video's time.
async function distanceFromClip(session, clip, shot) {
  const picture = await videoPicture(session, "#compare > .after video");
  await session.screenshot(shot);
  return picture ? distanceFromFrame(shot, picture, clip, "32:18").distance : 255;
}

// Waits until a screenshot shows a frame of `clip` where the monitor's video is.
function showsTheClip(session, clip, shot) {
  return waitFor(async () => {
    const distance = await distanceFromClip(session, clip, shot);
    if (distance < 40) return { distance };
    throw new Error(`the monitor's picture is ${distance.toFixed(1)} away from the clip's frame`);
  }, { what: "a screenshot that shows the clip's frame", timeoutMs: 20000, intervalMs: 500 });
}

describe("exporting through the app window", { timeout: 420000 }, () => {
  const work = mkdtempSync(join(tmpdir(), "vellumo-app-export-"));
  const dataDir = join(work, "data");
  const media = join(work, "media");
  const answers = join(work, "dialog-answers.json");
  const street = join(media, "street.png");
  const clip = join(media, "crossing.mp4");
  const long = join(media, "long.mp4");
  const people = join(media, "people.mp4");
  const noise = join(media, "noise.png");
  const opened = join(work, "opened.log");
  let driver;
  let session;

  before(async () => {
    for (const folder of [dataDir, media]) mkdirSync(folder);
    copyFileSync(join(root, "samples", "street.png"), street);
    // Six seconds of a moving test picture, so a frame shown is told from a frame that is not, and
    // a loaded machine's slow driver still pauses the clip before it ends.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10", "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", clip);
    // A clip long enough that a cancel lands while it is written.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10", "-t", "30", "-pix_fmt", "yuv420p", "-c:v", "libx264", long);
    // The street's two people standing still: a clip whose people can be reviewed.
    ffmpeg("-loop", "1", "-i", street, "-t", "6", "-r", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", people);
    // A large picture of noise, which the worker takes a second or more to blur and write.
    ffmpeg("-f", "lavfi", "-i", "nullsrc=s=4000x3000,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'", "-frames:v", "1", noise);
    // The open-files dialog's answer: both files.
    writeDialogAnswers(answers, [[street, clip]]);
    // A desktop that opens pages and folders but no video.
    const desktop = testDesktop(join(work, "desktop"), opened, "x-scheme-handler/https;inode/directory;");
    driver = await startDriver({
      env: { ...process.env, ...desktop, VELLUMO_USER_DATA_DIR: dataDir, VELLUMO_TEST_DIALOG_ANSWERS: answers },
    });
    session = await Session.start(driver, { binary: app, args: ["--automation"] });
  });

  after(async () => {
    await endApp(dataDir, { session, driver });
    rmSync(work, { recursive: true, force: true, maxRetries: 10 });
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

  it("plays the clip in the monitor and seeks it from the track, the playhead and the seek bar", async () => {
    await session.click('.media-item[data-media-id="m2"] .media-open');
    const [loaded] = await waitFor(async () => {
      const videos = await monitorVideos(session);
      return videos.length === 1 && videos[0].readyState >= 2 ? videos : null;
    }, { what: "the clip's first frame in the monitor", timeoutMs: 30000 });
    assert.equal(loaded.layer, "after");
    assert.ok(Math.abs(loaded.duration - 6) < 0.05, String(loaded.duration));
    assert.ok(loaded.src.startsWith("http://127.0.0.1:"), loaded.src);
    // The ruler names the clip's times once its duration is known.
    const ruler = await waitFor(async () => {
      const ticks = await session.execute(`return [...document.querySelectorAll("#ruler .tick")].map((tick) => tick.textContent);`);
      return ticks.at(-1) === "00:06" ? ticks : null;
    }, { what: "the ruler of a 6 s clip" });
    assert.equal(ruler[0], "00:00");
    assert.equal(await session.execute(`return document.getElementById("totalTime").textContent;`), "00:06");

    await playAWhile(session);
    await session.click("#skipBackBtn");
    await waitFor(async () => (await monitorVideos(session))[0].time === 0, { what: "the skip back to the start" });
    await seekFromTrack(session, 0.5);
    assert.equal(await session.execute(`return document.getElementById("curTime").textContent;`), "00:03");

    // The playhead dragged to three quarters of the track, then the seek bar clicked at a quarter.
    const track = await session.rect("#track");
    await session.pointer([
      { type: "pointerMove", origin: "#playhead", x: 0, y: 0, duration: 0 }, { type: "pointerDown", button: 0 },
      { type: "pointerMove", origin: "#track", x: Math.round(track.width / 4), y: 0, duration: 100 }, { type: "pointerUp", button: 0 },
    ]);
    await waitFor(async () => Math.abs((await monitorVideos(session))[0].time - 4.5) < 0.15, { what: "the playhead's drag" });
    const seekBar = await session.rect("#transportSeek");
    await session.pointer([
      { type: "pointerMove", origin: "#transportSeek", x: -Math.round(seekBar.width / 4), y: 0, duration: 0 },
      { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
    ]);
    await waitFor(async () => Math.abs((await monitorVideos(session))[0].time - 1.5) < 0.25, { what: "the seek bar's click" });
    const messages = await session.execute(`return [...document.querySelectorAll("#compare .layer-message")].map((message) => message.textContent);`);
    assert.deepEqual(messages, []);
    await showsTheClip(session, clip, join(artifacts, "monitor-clip.png"));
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
    // The clip was selected, so its result is the one presented.
    assert.equal(await session.text("#resultReviewTitle"), "Video ready - crossing.mp4");
    await session.screenshot(join(artifacts, "export-result.png"));
  });

  it("plays the saved result beside its source, the two in step, and seeks both from the track and a lane", async () => {
    await session.click('.media-item[data-media-id="m2"] .media-open');
    const videos = await waitFor(async () => {
      const current = await monitorVideos(session);
      return current.length === 2 && current.every((video) => video.readyState >= 2) ? current : null;
    }, { what: "the saved result and its source in Before / After", timeoutMs: 30000 });
    assert.deepEqual(videos.map((video) => video.layer), ["after", "before"]);
    assert.ok(videos[0].src.includes("crossing_blurred.mp4"), videos[0].src);
    assert.ok(videos[1].src.includes("crossing.mp4"), videos[1].src);

    const played = await playAWhile(session);
    assert.ok(Math.abs(played[0].time - played[1].time) <= 0.2, JSON.stringify(played));
    await seekFromTrack(session, 0.5);
    // The export's analysis drew what it found on the lanes; a click on one seeks to its start.
    const start = Number(await session.execute(`return document.querySelector("#detectionsLane .timeline-event").dataset.startMs;`)) / 1000;
    await session.click("#detectionsLane .timeline-event");
    await waitFor(async () => (await monitorVideos(session)).every((video) => Math.abs(video.time - start) < 0.1),
      { what: `the videos at the interval's start, ${start} s` });
    const messages = await session.execute(`return [...document.querySelectorAll("#compare .layer-message")].map((message) => message.textContent);`);
    assert.deepEqual(messages, []);
    // The source on one side, the saved result (the clip with a few regions hidden) on the other.
    await showsTheClip(session, clip, join(artifacts, "monitor-result.png"));
  });

  it("says an output action the desktop refused as a failure, and a reveal it took as done", async () => {
    const statusAfter = async (button, what) => {
      await session.click(button);
      return waitFor(async () => {
        const text = await session.execute(`return document.getElementById("statusText").textContent;`);
        return text.endsWith("...") ? null : text;
      }, { what });
    };
    await session.click("#studio-tab-output");
    assert.equal(await statusAfter("#openOutputBtn", "the open's answer"),
      "Failed to open output: No application is registered as handling this file");
    const failed = (await consoleLines(session)).at(-1);
    assert.deepEqual(failed, { text: "Failed to open output: No application is registered as handling this file", warn: true });
    assert.equal(await statusAfter("#revealOutputBtn", "the reveal's answer"), "Output shown in folder.");
    const starts = await waitFor(() => {
      try {
        return readFileSync(opened, "utf8").trim().split("\n");
      } catch {
        return null;
      }
    }, { what: "the folder's application" });
    assert.deepEqual(starts, [`default-app\t${media}`]);
  });

  // The partial files in the media folder (an output being written), and the closing status.
  const partials = () => readdirSync(media).filter((name) => name.includes(".partial-"));
  const closingStatus = (what) =>
    waitFor(async () => {
      const text = await session.execute(`return document.getElementById("statusText").textContent;`);
      return /^Processing (complete|cancelled|backend unavailable)/.test(text) ? text : null;
    }, { what, timeoutMs: 300000, intervalMs: 250 });
  const states = () => session.execute(`return [...document.querySelectorAll(".media-item .media-state")].map((entry) => entry.textContent);`);
  // Whether the Output section offers to open each file's saved output.
  async function openable(ids) {
    await session.click("#studio-tab-output");
    const offered = [];
    for (const id of ids) {
      await session.click(`.media-item[data-media-id="${id}"] .media-open`);
      offered.push(await session.execute(`return !document.getElementById("openOutputBtn").disabled;`));
    }
    return offered;
  }

  it("keeps what it saved before a cancel during the third file", async () => {
    writeDialogAnswers(answers, [[street, clip], [long]]);
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "3 files in queue", { what: "the third file in the library" });
    await session.click("#processQueueBtn");
    // The third file is being written once its partial file is there.
    await waitFor(() => partials().some((name) => name.startsWith("long_blurred.")), { what: "the third file's export", timeoutMs: 300000, intervalMs: 50 });
    // A user's click on Cancel spans progress updates of the card: the press is held over one.
    const frames = () => session.execute(`return document.getElementById("processingFrames").textContent;`);
    const pressedAt = await frames();
    await session.pointer([{ type: "pointerMove", origin: "#processingCancelBtn", x: 0, y: 0, duration: 0 }, { type: "pointerDown", button: 0 }], { hold: true });
    await waitFor(async () => (await frames()) !== pressedAt, { what: "a progress update during the press", intervalMs: 20 });
    await session.pointer([{ type: "pointerUp", button: 0 }]);
    assert.equal(await closingStatus("the cancel"), "Processing cancelled.");
    assert.deepEqual(await states(), ["Result ready", "Result ready", "Cancelled"]);
    assert.deepEqual(await openable(["m1", "m2", "m3"]), [true, true, false]);
    assert.deepEqual(partials(), []);
    assert.equal(existsSync(join(media, "long_blurred.mp4")), false);
    await session.screenshot(join(artifacts, "export-cancelled.png"));
  });

  it("ends a run whose worker was killed during the second file truthfully and leaves no partial file", async () => {
    const earlier = readFileSync(join(media, "crossing_blurred.mp4"));
    await session.click("#processQueueBtn");
    await waitFor(() => partials().some((name) => name.startsWith("crossing_blurred.")), { what: "the second file's export", timeoutMs: 300000, intervalMs: 20 });
    const worker = appProcess(dataDir, "VellumoProcessor");
    assert.ok(worker, "the app's processor");
    process.kill(worker, "SIGKILL");
    assert.match(await closingStatus("the end of the run"), /^Processing backend unavailable: /);
    assert.deepEqual(await states(), ["Result ready", "Processing failed", "Processing failed"]);
    assert.deepEqual(await openable(["m1"]), [true]);
    assert.deepEqual(partials(), []);
    // What was saved before the run is as it was.
    assert.ok(readFileSync(join(media, "crossing_blurred.mp4")).equals(earlier));
  });

  // Whether process `pid` has `path` open.
  const holdsOpen = (pid, path) => {
    try {
      return readdirSync(`/proc/${pid}/fd`).some((fd) => {
        try {
          return readlinkSync(`/proc/${pid}/fd/${fd}`) === path;
        } catch {
          return false;
        }
      });
    } catch {
      return false;
    }
  };
  // The library's clip, clip and picture below.
  let ids;
  // Kills the app's worker the moment `ready` holds of it.
  const killWorkerWhen = async (ready, what) => {
    const worker = await waitFor(() => appProcess(dataDir, "VellumoProcessor"), { what: "the app's worker", timeoutMs: 60000 });
    await waitFor(() => ready(worker), { what, timeoutMs: 300000, intervalMs: 10 });
    process.kill(worker, "SIGKILL");
  };

  it("ends runs of a clip, a clip and a picture whose worker was killed during the second and during the third with no file left processing", async () => {
    for (const id of ["m3", "m2", "m1"]) await session.click(`.media-item[data-media-id="${id}"] .media-remove`);
    writeDialogAnswers(answers, [[street, clip], [long], [clip, people, noise]]);
    await session.click("#binAddBtn");
    await waitFor(async () => (await session.text("#binQueueSummary")) === "3 files in queue", { what: "the clips and the picture in the library" });
    ids = await session.execute(`return [...document.querySelectorAll(".media-item")].map((item) => item.dataset.mediaId);`);
    const peopleOutput = join(media, "people_blurred.mp4");

    await session.click("#processQueueBtn");
    await killWorkerWhen(() => partials().some((name) => name.startsWith("people_blurred.")), "the second file's export");
    assert.match(await closingStatus("the end of the run killed on the second file"), /^Processing backend unavailable: /);
    assert.deepEqual(await states(), ["Result ready", "Processing failed", "Processing failed"]);
    assert.deepEqual(partials(), []);
    assert.equal(existsSync(peopleOutput), false);

    // The second file is saved and told before the worker opens the picture.
    await session.click("#processQueueBtn");
    await killWorkerWhen((pid) => existsSync(peopleOutput) && holdsOpen(pid, noise), "the picture's export");
    assert.match(await closingStatus("the end of the run killed on the picture"), /^Processing backend unavailable: /);
    assert.deepEqual(await states(), ["Result ready", "Result ready", "Processing failed"]);
    assert.deepEqual(await openable(ids), [true, true, false]);
    assert.deepEqual(partials(), []);
    assert.equal(existsSync(join(media, "noise_blurred.png")), false);
    await session.screenshot(join(artifacts, "export-killed-on-picture.png"));
  });

  it("reviews the people of an exported clip on the first click while another file's automatic preview runs, and takes a rule without a refresh", async () => {
    await session.click("#processQueueBtn");
    assert.equal(await closingStatus("the export"), "Processing complete for 3 files.");
    const reviewBar = () => session.execute(`return [document.getElementById("identityReviewCopy").textContent,
      document.getElementById("identityReviewMeta").textContent];`);
    const logged = (await consoleLines(session)).length;
    // A new blur strength makes the picture's automatic preview due; the clip is reviewed while
    // that preview runs.
    await session.click(`.media-item[data-media-id="${ids[2]}"] .media-open`);
    await session.click("#studio-tab-effects");
    const slider = await session.rect("#intensitySlider");
    await session.pointer([
      { type: "pointerMove", origin: "#intensitySlider", x: Math.round(slider.width / 4), y: 0, duration: 0 },
      { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 },
    ]);
    await waitFor(async () => /^(Updating image blur|Detecting and blurring image)/.test(await session.execute(`return document.getElementById("statusText").textContent;`)),
      { what: "the picture's automatic preview", intervalMs: 20 });
    await session.click(`.media-item[data-media-id="${ids[1]}"] .media-open`);
    await session.click("#studio-tab-people");
    await session.click("#reviewPeopleBtn");
    const reviewing = "Reviewing faces · Click a person to set a rule.";
    const [, found] = await waitFor(async () => {
      const bar = await reviewBar();
      return bar[0] === reviewing ? bar : null;
    }, { what: "the review frame", timeoutMs: 60000 });
    assert.equal(found, "2 detected · 2 selectable");

    await session.click(".selective-detection");
    await session.click('#identityPolicyActions [data-identity-policy="unblur"]');
    await waitFor(async () => (await session.execute(`return [...document.querySelectorAll(".selective-detection .detection-label")]
      .some((label) => label.textContent.endsWith("· Visible"));`)) && (await reviewBar())[0] === reviewing,
    { what: "the frame with the person kept visible", timeoutMs: 60000 });
    assert.equal((await reviewBar())[1], "2 detected · 2 selectable");
    const lines = (await consoleLines(session)).slice(logged);
    assert.deepEqual(lines.filter((line) => line.warn), []);
    // The picture's preview was answered, not refused: its result is shown, or set aside as the
    // review's settings came after it was asked for.
    assert.ok(lines.some((line) => /^(Auto-processed|Ignored stale automatic image result for) noise\.png/.test(line.text)), JSON.stringify(lines));
    await session.screenshot(join(artifacts, "review-kept-visible.png"));
  });

  it("says in the review panel that a review lost with its killed worker must be redone, and keeps its choice pending", async () => {
    await session.click("#finishIdentityReviewBtn");
    const worker = appProcess(dataDir, "VellumoProcessor");
    assert.ok(worker, "the app's processor");
    process.kill(worker, "SIGKILL");
    // The kill may be noticed by the first export asked for, which then finds no worker.
    let closing;
    for (let attempt = 0; attempt < 2; attempt += 1) {
      await session.click("#studio-tab-output");
      await session.click("#exportUpdatedVideoBtn");
      closing = await closingStatus("the updated export");
      if (!closing.startsWith("Processing backend unavailable")) break;
    }
    assert.equal(closing, "Processing complete with 1 failed file.");
    await session.click("#studio-tab-people");
    const [context, state, choices] = await session.execute(`return [document.getElementById("selectionRosterContext").textContent,
      document.querySelector('.media-item[data-media-id="${ids[1]}"] .media-state').textContent,
      [...document.querySelectorAll("#selectionRuleList .selection-rule select")].map((select) => select.value)];`);
    assert.equal(context, "The completed detection cache is unavailable. Reset the 1 saved rule before processing this video again to rebuild the cache.");
    assert.equal(state, "Update failed - changes still pending");
    assert.deepEqual(choices.filter((choice) => choice !== "default"), ["unblur"]);
    await session.screenshot(join(artifacts, "review-lost-with-worker.png"));
  });
});
