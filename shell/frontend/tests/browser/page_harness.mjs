// Drives the built page in the system's Chromium: a static server for dist/ on 127.0.0.1, one
// headless browser with a fresh profile, a scripted stand-in for the desktop shell's page bridge
// that records every call, and screenshots kept under $VELLUMO_BUILD_DIR/artifacts/frontend/.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendRoot = resolve(here, "../..");
const repoRoot = resolve(frontendRoot, "../..");
export const distDir = join(frontendRoot, "dist");
export const VIEWPORT = { width: 1360, height: 860 };

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".svg": "image/svg+xml",
  ".webm": "video/webm",
};

// A small opaque PNG of one colour, made here so no binary fixture is needed.
export function solidPng(width, height, [r, g, b]) {
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x += 1) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (kind, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(kind, "ascii"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Answers a request for a whole file or, for media elements, one byte range of it.
function sendBytes(request, response, body, type) {
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? "");
  if (!range) {
    response.writeHead(200, { "content-type": type, "content-length": body.length, "accept-ranges": "bytes" });
    return response.end(body);
  }
  const start = range[1] === "" ? Math.max(0, body.length - Number(range[2])) : Number(range[1]);
  const end = range[1] === "" || range[2] === "" ? body.length - 1 : Math.min(Number(range[2]), body.length - 1);
  if (start > end || start >= body.length) {
    response.writeHead(416, { "content-range": `bytes */${body.length}` });
    return response.end();
  }
  response.writeHead(206, { "content-type": type, "content-length": end - start + 1, "content-range": `bytes ${start}-${end}/${body.length}`, "accept-ranges": "bytes" });
  return response.end(body.subarray(start, end + 1));
}

// Serves dist/ and, under /__asset__?path=..., the file the scripted shell names by that path:
// one of `assets` (path to file on disk), else a small picture for any image path.
export async function serveBuiltPage({ assets = {} } = {}) {
  statSync(join(distDir, "index.html"));
  const thumbnail = solidPng(64, 48, [90, 160, 220]);
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/__asset__") {
      const path = url.searchParams.get("path") ?? "";
      if (assets[path]) return sendBytes(request, response, readFileSync(assets[path]), MIME[extname(path).toLowerCase()] ?? "application/octet-stream");
      if (/\.(png|jpe?g|webp)$/i.test(path)) return sendBytes(request, response, thumbnail, "image/png");
      response.writeHead(404);
      return response.end();
    }
    const relative = normalize(decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(distDir, relative);
    if (!file.startsWith(distDir)) {
      response.writeHead(403);
      return response.end();
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((done) => server.close(done)),
  };
}

// One Chromium with a fresh profile folder, removed again by close().
// One served page and one browser for a suite: the returned object's `server` and `browser` are
// set before its tests run and closed after them. `serveOptions` may be a function, called first,
// for suites that make their assets on the way.
export function useBuiltPageInChromium(serveOptions = {}) {
  const suite = { server: null, browser: null };
  before(async () => {
    suite.server = await serveBuiltPage(typeof serveOptions === "function" ? await serveOptions() : serveOptions);
    suite.browser = await launchChromium();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), "vellumo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
    viewport: VIEWPORT,
    timeout: 30000,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page side of the scripted shell, run before any page script. `script.answers` maps a
// command name to its reply, or to a list of replies used in turn (the last one repeats); a
// reply {reject: text} rejects the call, and a reply {hold: key} waits until the test hands
// over the real one through releaseShellAnswer. Calls and window operations are recorded in
// order. A test changes an answer later through window.__shellScript.
function scriptedShell(script) {
  const calls = [];
  const listeners = new Map();
  const turns = new Map();
  const held = new Map();
  const answer = (name) => {
    const planned = script.answers[name];
    if (!Array.isArray(planned) || script.sequences?.includes(name) !== true) return planned;
    const turn = turns.get(name) ?? 0;
    turns.set(name, turn + 1);
    return planned[Math.min(turn, planned.length - 1)];
  };
  const shell = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      const reply = answer(name);
      if (reply === undefined) return Promise.reject(`Command ${name} not found`);
      if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
      if (reply && typeof reply === "object" && "hold" in reply) return new Promise((resolve) => held.set(reply.hold, resolve));
      return Promise.resolve(JSON.parse(JSON.stringify(reply)));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    assetUrl: (path) => `/__asset__?path=${encodeURIComponent(path)}`,
    minimize: async () => void calls.push({ name: "window:minimize" }),
    toggleMaximize: async () => void calls.push({ name: "window:toggleMaximize" }),
    close: async () => void calls.push({ name: "window:close" }),
    startDragging: async () => void calls.push({ name: "window:startDragging" }),
  };
  Object.defineProperty(window, "__VELLUMO_SHELL__", { value: shell });
  Object.defineProperty(window, "__shellCalls", { value: calls });
  Object.defineProperty(window, "__shellScript", { value: script });
  Object.defineProperty(window, "__shellRelease", { value: (key, reply) => held.get(key)?.(reply) });
  Object.defineProperty(window, "__shellEmit", {
    value: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  });
}

export async function withScriptedShell(page, script) {
  await page.addInitScript(scriptedShell, script);
}

// Every text the status line shows, in order, recorded from the page's start: a test waits for
// the text its action writes, whatever a timer writes over it afterwards.
function statusRecorder() {
  const texts = [];
  Object.defineProperty(window, "__statusTexts", { value: texts });
  new MutationObserver(() => {
    const text = document.getElementById("statusText")?.textContent;
    if (text !== undefined && texts.at(-1) !== text) texts.push(text);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

export async function withStatusRecorder(page) {
  await page.addInitScript(statusRecorder);
}

// How many status texts were shown so far, to wait for one shown after it.
export const statusMark = (page) => page.evaluate(() => window.__statusTexts.length);

export const waitForStatus = (page, text, mark = 0) =>
  page.waitForFunction(([wanted, from]) => window.__statusTexts.slice(from).includes(wanted), [text, mark]);

export const shellCalls = (page) => page.evaluate(() => window.__shellCalls.map((call) => ({ ...call })));

export const setShellAnswer = (page, name, answer) => page.evaluate(([command, reply]) => (window.__shellScript.answers[command] = reply), [name, answer]);

export const releaseShellAnswer = (page, key, reply) => page.evaluate(([held, value]) => window.__shellRelease(held, value), [key, reply]);

export const emitShellEvent = (page, name, payload) => page.evaluate(([event, value]) => window.__shellEmit(event, value), [name, payload]);

export function artifactPath(name) {
  const build = process.env.VELLUMO_BUILD_DIR ?? join(repoRoot, "build");
  const folder = join(build, "artifacts", "frontend");
  mkdirSync(folder, { recursive: true });
  return join(folder, `${name}.png`);
}

// Runs the body and keeps a screenshot of the page afterwards, whether the body passed or not.
export async function withScreenshot(page, name, body) {
  try {
    await body();
  } finally {
    const path = artifactPath(name);
    await page.screenshot({ path }).catch((error) => console.log(`screenshot ${name} failed: ${error}`));
    console.log(`screenshot: ${path}`);
  }
}

export async function openWorkspace(page, url) {
  await page.goto(url);
  await page.waitForSelector("#binAddBtn");
  await page.waitForFunction(() => window.__VELLUMO_PROCESSING_SETTINGS__ !== undefined);
}
