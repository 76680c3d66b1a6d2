// Media for window tests, made and read back with the real ffmpeg. Every run is bounded.
import { execFileSync } from "node:child_process";

// Runs ffmpeg on `args` (its output file overwritten); its errors go to the test's log.
export function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: ["ignore", "ignore", "inherit"], timeout: 60000 });
}

// A picture read by ffmpeg from `args` (an input and its filters), as raw RGB bytes.
export function pixels(...args) {
  return execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", ...args, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
    { stdio: ["ignore", "pipe", "inherit"], timeout: 60000 });
}

// Whether an RGB cell is in strong colour, as the test clips' colours are and the window's
// grounds and text are not.
export const strongColour = (cell) => Math.max(...cell) - Math.min(...cell) > 60;

// Where the video `css` of the page shows its picture ("object-fit: contain"), as an ffmpeg crop
// (width:height:x:y) of a screenshot, and the time of its frame; null while it has no size.
export async function videoPicture(session, css) {
  const box = await session.execute(`const video = document.querySelector(${JSON.stringify(css)});
    if (!video || !video.videoWidth) return null;
    const rect = video.getBoundingClientRect();
    return { x: rect.x, y: rect.y, width: rect.width, height: rect.height, videoWidth: video.videoWidth,
      videoHeight: video.videoHeight, time: video.currentTime, ratio: devicePixelRatio };`);
  if (!box) return null;
  const scale = Math.min(box.width / box.videoWidth, box.height / box.videoHeight);
  const [width, height] = [box.videoWidth * scale, box.videoHeight * scale];
  const crop = [width, height, box.x + (box.width - width) / 2, box.y + (box.height - height) / 2]
    .map((value) => Math.round(value * box.ratio));
  return { crop: crop.join(":"), time: box.time, box };
}

// How far `picture` (from videoPicture) in the screenshot `shot` is from `clip`'s own frame at its
// time, turned and shaped as ffmpeg shows it: the median colour difference (0 to 255) over a
// coarse grid of `grid` cells ("32:18"), so a card or a box over part of it does not count, while
// a video that paints nothing is far off; and the share of the shown cells in strong colour.
export function distanceFromFrame(shot, picture, clip, grid) {
  const scale = `scale=${grid}:flags=area`;
  const shown = pixels("-i", shot, "-vf", `crop=${picture.crop},${scale}`);
  const own = pixels("-ss", picture.time.toFixed(3), "-i", clip, "-frames:v", "1", "-vf", scale);
  const cells = [];
  let colourful = 0;
  for (let i = 0; i + 2 < Math.min(shown.length, own.length); i += 3) {
    if (strongColour([shown[i], shown[i + 1], shown[i + 2]])) colourful += 1;
    cells.push((Math.abs(shown[i] - own[i]) + Math.abs(shown[i + 1] - own[i + 1]) + Math.abs(shown[i + 2] - own[i + 2])) / 3);
  }
  cells.sort((a, b) => a - b);
  return { distance: cells[cells.length >> 1] ?? 255, colourful: cells.length ? colourful / cells.length : 0 };
}
