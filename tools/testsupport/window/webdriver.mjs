// Drives the real app window through WebKitGTK's own W3C WebDriver (WebKitWebDriver, started on
// a free loopback port), speaking the protocol over HTTP with Node's fetch. Run under
// run_under_xvfb.sh. Every wait is bounded.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it gives a true value, which it returns. The limit is one on a hang, not on
// speed: a page a busy machine loads in half a minute still comes in time.
export async function waitFor(probe, { timeoutMs = 60000, intervalMs = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Waits until the page's own model warm-up, which it starts as it opens, has said in the console
// that it is done. Loading the models takes minutes on two busy processors: the wait is a ceiling
// on a hang, not a speed.
export function pageWarmedUp(session, timeoutMs = 300000) {
  return waitFor(() => session.execute(`return [...document.querySelectorAll("#logPanel .log-line")]
    .some((line) => line.textContent.endsWith(" model is ready."));`), { what: "the page's own warm-up", timeoutMs });
}

// WebKitWebDriver on 127.0.0.1. `env` is the environment of the driver, and so of the app it
// starts. The app writes its log to the driver's standard error: it is passed on and kept.
export async function startDriver({ env = process.env } = {}) {
  const port = await freeLoopbackPort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
    process.stderr.write(chunk);
  });
  const url = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  await waitFor(
    async () => (await (await fetch(`${url}/status`, { signal: AbortSignal.timeout(1000) })).json()).value?.ready,
    { what: "WebKitWebDriver to listen" },
  );
  return {
    url,
    // What the driver and the app have logged so far.
    log: () => log,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
    },
  };
}

async function command(url, method, path, body) {
  const response = await fetch(url + path, {
    method,
    headers: { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  });
  const answer = await response.json();
  if (!response.ok || answer.value?.error) {
    throw new Error(`${method} ${path}: ${answer.value?.error ?? response.status} ${answer.value?.message ?? ""}`);
  }
  return answer.value;
}

// Whether the process `pid` still runs (a zombie has ended).
export function alive(pid) {
  try {
    const state = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.[0];
    return state !== undefined && state !== "Z";
  } catch {
    return false;
  }
}

export class Session {
  // A session on the app: the driver starts `binary` with `args` (the app's automation option
  // among them) and the app answers with its own window.
  static async start(driver, { binary, args }) {
    const value = await command(driver.url, "POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    });
    return new Session(driver.url, value.sessionId, value.capabilities);
  }

  constructor(url, id, capabilities) {
    this.base = `${url}/session/${id}`;
    this.url = url;
    this.id = id;
    this.capabilities = capabilities;
  }

  send(method, path, body) {
    return command(this.url, method, `/session/${this.id}${path}`, body);
  }

  execute(script, ...args) {
    return this.send("POST", "/execute/sync", { script, args });
  }

  async find(css) {
    const found = await this.send("POST", "/element", { using: "css selector", value: css });
    return found[ELEMENT];
  }

  async text(css) {
    return this.send("GET", `/element/${await this.find(css)}/text`);
  }

  // The element's place in the page, in CSS pixels.
  async rect(css) {
    return this.send("GET", `/element/${await this.find(css)}/rect`);
  }

  // Clicks what the selector names when the click lands: the page may replace the element found
  // before the click reaches it (the library redraws its entries as previews come), and then the
  // new one is found and clicked, a few times at the most.
  async click(css) {
    for (let attempt = 1; ; attempt++) {
      try {
        await this.send("POST", `/element/${await this.find(css)}/click`, {});
        return;
      } catch (error) {
        if (attempt >= 5 || !/stale element reference/.test(error.message)) throw error;
        await sleep(100);
      }
    }
  }

  // Waits until the element's text is not empty; that text.
  textOf(css, options = {}) {
    return waitFor(() => this.text(css), { what: `text in ${css}`, ...options });
  }

  // Moves, presses and releases the mouse as a user would: each step is a W3C pointer action
  // whose `origin`, when it is a selector, names the element whose centre x and y count from.
  // With `hold`, a button pressed stays down until a later call's pointerUp, so the page can do
  // its work while a user's finger is on the mouse.
  async pointer(steps, { hold = false } = {}) {
    const actions = [];
    for (const step of steps) {
      if (typeof step.origin !== "string") {
        actions.push(step);
        continue;
      }
      actions.push({ ...step, origin: { [ELEMENT]: await this.find(step.origin) } });
    }
    await this.send("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
    });
    if (!hold) await this.send("DELETE", "/actions");
  }

  windowRect() {
    return this.send("GET", "/window/rect");
  }

  // Saves the window's page as a PNG. Without compositing the driver waits for the next paint,
  // so one is asked for (an invisible change) every 100 ms until the picture is taken, however
  // late a loaded machine's driver gets to it.
  async screenshot(path) {
    // A composited window shows what its compositor last presented, which on a loaded machine can
    // be a page from before the last click: two animation frames let the page as it is now reach
    // the screen first (a second at the most, for a window that draws no frames).
    await this.send("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        const timer = setTimeout(done, 1000);
        requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(timer); done(); }));`,
      args: [],
    });
    await this.execute(`
      const root = document.documentElement;
      clearInterval(window.__screenshotPaints);
      window.__screenshotPaints = setInterval(() => { root.style.opacity = root.style.opacity ? "" : "0.9999"; }, 100);`);
    let png;
    try {
      png = await this.send("GET", "/screenshot");
    } finally {
      await this.execute(`clearInterval(window.__screenshotPaints); document.documentElement.style.opacity = "";`);
    }
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.from(png, "base64"));
  }

  async end() {
    try {
      await command(this.url, "DELETE", `/session/${this.id}`);
    } catch {
      // the app may already have gone with its window
    }
  }
}

// A desktop of its own for the app (tools/testsupport/fakes/test-desktop) in `folder`: the
// recording default-app opens the `types` given (all of the script's own by default) and writes
// each start to `log`; nothing opens any other type. The variables to start the app with.
export function testDesktop(folder, log, types) {
  const script = join(dirname(fileURLToPath(import.meta.url)), "..", "fakes", "test-desktop");
  execFileSync(script, types === undefined ? [folder] : [folder, types], { stdio: ["ignore", "ignore", "inherit"], timeout: 30000 });
  return {
    XDG_DATA_DIRS: join(folder, "share"),
    XDG_DATA_HOME: join(folder, "home"),
    XDG_CONFIG_HOME: join(folder, "config"),
    XDG_CONFIG_DIRS: join(folder, "etc"),
    FAKE_DEFAULT_APP_LOG: log,
  };
}
