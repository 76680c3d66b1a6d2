// Front-end benchmark on the built page in Chromium, each a ratio of medians over alternating
// rounds (goal <= 3 each):
// - one settings publication per slider input (read every control, normalise, build the flat
//   payload, store, announce) against JSON.stringify plus localStorage.setItem of the same detail;
// - the timeline of a video with 4096 intervals in each lane, drawn when the video is selected,
//   against building as many plain buttons in one fragment;
// - a live frame with 20 moving people (roster and markers) against the same frame with none.
//
//   (cd shell/frontend && npm run bench)      or      node bench/frontend_bench.mjs after a build
import { launchChromium, openWorkspace, serveBuiltPage, withScriptedShell } from "../shell/frontend/tests/browser/page_harness.mjs";

const INPUTS = 500;
const ROUNDS = 15;

const server = await serveBuiltPage();
const browser = await launchChromium();
try {
  const page = await browser.context.newPage();
  await openWorkspace(page, server.url);
  const result = await page.evaluate(
    ({ inputs, rounds }) => {
      const slider = document.getElementById("intensitySlider");
      const publishRound = () => {
        const start = performance.now();
        for (let i = 0; i < inputs; i += 1) {
          slider.value = String(i % 101);
          slider.dispatchEvent(new Event("input", { bubbles: true }));
        }
        return performance.now() - start;
      };
      const baselineRound = () => {
        const detail = window.__VELLUMO_PROCESSING_SETTINGS__;
        const start = performance.now();
        for (let i = 0; i < inputs; i += 1) {
          detail.settings.blur.intensity = i % 101;
          localStorage.setItem("vellumo:bench:v1", JSON.stringify(detail));
        }
        return performance.now() - start;
      };
      const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
      publishRound();
      baselineRound();
      // Rounds alternate, so a pause of the collector or the machine falls on both sides alike.
      const publish = [];
      const baseline = [];
      const ratios = [];
      for (let round = 0; round < rounds; round += 1) {
        publish.push(publishRound());
        baseline.push(baselineRound());
        ratios.push(publish[round] / baseline[round]);
      }
      localStorage.removeItem("vellumo:bench:v1");
      return { publish: median(publish) / inputs, baseline: median(baseline) / inputs, ratio: median(ratios) };
    },
    { inputs: INPUTS, rounds: ROUNDS },
  );
  const micro = (ms) => `${(ms * 1000).toFixed(1)} us`;
  console.log(`settings publication per slider input: ${micro(result.publish)}`);
  console.log(`JSON.stringify + localStorage.setItem of the detail: ${micro(result.baseline)}`);
  console.log(`ratio: ${result.ratio.toFixed(2)} (median of ${ROUNDS} alternating rounds; goal <= 3)`);

  // A video exported with a large analysis, then a running live session, on a scripted shell.
  const LANE = 4096;
  const intervals = (kind) =>
    Array.from({ length: LANE }, (_, i) => ({ start_ms: i * 100, end_ms: i * 100 + 80, class_name: kind, peak_count: 1 + (i % 3), min_confidence: 0.5, max_confidence: 0.9, staff_label: "Ana", threshold: 0.5 }));
  const analysis = { duration_ms: LANE * 100, sampled_frames: LANE, truncated: false, detections: intervals("face"), staff: intervals("face"), review: intervals("body") };
  const job = { ok: true, jobId: "local-1", operation: "redact_batch", status: "running", mediaId: "batch", progress: 0 };
  const timelinePage = await browser.context.newPage();
  await withScriptedShell(timelinePage, {
    answers: {
      get_runtime_snapshot: { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null },
      prepare_processing_model: { ok: true, status: "ready", message: "" },
      select_media_files: [{ path: "/bench/clip.mp4", name: "clip.mp4", kind: "video", size: 1000, mimeType: "video/mp4" }],
      create_processing_job: job,
      get_processing_job: { ...job, status: "complete", progress: 100, payload: { result: { ok: true, status: "complete", results: [{ ok: true, status: "complete", media_id: "m1", output_path: "/bench/clip_blurred.mp4", timeline_analysis: analysis }] } } },
      validate_live_source: { ok: true, status: "reachable", message: "" },
      start_live_session: { ok: true, jobId: "live-1", status: "running" },
    },
  });
  await openWorkspace(timelinePage, server.url);
  await timelinePage.click("#binAddBtn");
  await timelinePage.click("#processQueueBtn");
  await timelinePage.waitForFunction(() => document.querySelectorAll("#reviewLane .timeline-event").length === 4096, null, { timeout: 60000 });
  const timeline = await timelinePage.evaluate(({ rounds, lane }) => {
    const open = document.querySelector('.media-item[data-media-id="m1"] .media-open');
    const drawRound = () => {
      const start = performance.now();
      open.click();
      return performance.now() - start;
    };
    const buttonsRound = () => {
      const start = performance.now();
      const target = document.createElement("div");
      document.body.append(target);
      const fragment = document.createDocumentFragment();
      for (let i = 0; i < lane * 3; i += 1) {
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = String(i);
        fragment.append(button);
      }
      target.append(fragment);
      target.remove();
      return performance.now() - start;
    };
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    drawRound();
    buttonsRound();
    const ratios = [];
    const drawn = [];
    for (let round = 0; round < rounds; round += 1) {
      const draw = drawRound();
      drawn.push(draw);
      ratios.push(draw / buttonsRound());
    }
    return { drawn: median(drawn), ratio: median(ratios) };
  }, { rounds: ROUNDS, lane: LANE });
  console.log(`timeline of 3 x ${LANE} intervals, drawn on selection: ${timeline.drawn.toFixed(1)} ms`);
  console.log(`ratio to as many plain buttons: ${timeline.ratio.toFixed(2)} (median of ${ROUNDS} alternating rounds; goal <= 3)`);

  await timelinePage.click('.mode-opt[data-mode="live"]');
  await timelinePage.click("#testBtn");
  await timelinePage.waitForFunction(() => document.getElementById("testBtn")?.textContent === "Stop Live");
  const liveFrames = await timelinePage.evaluate(({ rounds }) => {
    const FRAMES = 200;
    const src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    const people = (frame) =>
      Array.from({ length: 20 }, (_, i) => ({
        policy_key: `track:${i + 1}`, track_id: i + 1, confidence: 0.9, blurred: i % 2 === 0, policy: i % 2 === 0 ? "blur" : "unblur",
        normalized_bbox: { x: ((i * 0.05 + frame * 0.001) % 0.9), y: 0.2, width: 0.04, height: 0.3 },
      }));
    let frames = 0;
    const round = (withPeople) => {
      const start = performance.now();
      for (let i = 0; i < FRAMES; i += 1) {
        frames += 1;
        window.dispatchEvent(new CustomEvent("vellumo:live-frame", {
          detail: { job_id: "live-1", frame_src: src, frames_processed: frames, fps: 4, tracking_epoch: 0, people: withPeople ? people(frames) : [] },
        }));
      }
      return performance.now() - start;
    };
    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    round(true);
    round(false);
    const ratios = [];
    const busy = [];
    for (let r = 0; r < rounds; r += 1) {
      const crowded = round(true);
      busy.push(crowded / FRAMES);
      ratios.push(crowded / round(false));
    }
    return { perFrame: median(busy), ratio: median(ratios) };
  }, { rounds: ROUNDS });
  console.log(`live frame with 20 moving people: ${(liveFrames.perFrame * 1000).toFixed(1)} us`);
  console.log(`ratio to the same frame with nobody: ${liveFrames.ratio.toFixed(2)} (median of ${ROUNDS} alternating rounds; goal <= 3)`);
} finally {
  await browser.close();
  await server.close();
}
