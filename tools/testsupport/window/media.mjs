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
