// Front-end benchmark on the built page in Chromium: one settings publication per slider input
// (read every control, normalise, build the flat payload, store, announce) against the bare cost
// of JSON.stringify plus localStorage.setItem of the same detail. Prints the ratio (goal <= 3).
//
//   (cd shell/frontend && npm run bench)      or      node bench/frontend_bench.mjs after a build
import { launchChromium, openWorkspace, serveBuiltPage } from "../shell/frontend/tests/browser/page_harness.mjs";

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
} finally {
  await browser.close();
  await server.close();
}
