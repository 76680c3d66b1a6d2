// A private X display for window tests that drive the real pointer (xdotool): drags from another
// program's window and resizes by the window's edge need the stacking and the pointer to
// themselves, which the display the other window tests share cannot give. Run under
// run_under_xvfb.sh, whose environment (no sandbox, no GPU, X11 only) the programs started here
// inherit. Every wait is bounded.
import { execFileSync, spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { waitFor } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// The lines a child writes, each awaited by its first word (null: any line).
function lineReader(stream, who) {
  const seen = [];
  let wake = () => {};
  createInterface({ input: stream }).on("line", (line) => {
    seen.push(line);
    wake();
  });
  return {
    // The words of the first line not taken yet that starts with `word`, after that word; the
    // lines before it are passed over.
    async next(word, timeoutMs = 20000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const index = seen.findIndex((line) => word === null || line.split(" ")[0] === word);
        if (index >= 0) return seen.splice(0, index + 1).at(-1).split(" ").slice(word === null ? 0 : 1);
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${who} did not say "${word}" (said: ${seen.join(" | ") || "nothing"})`);
        // Unreferenced: a wait that was answered leaves no timer that holds the test's process.
        await Promise.race([new Promise((resolve) => { wake = resolve; }), sleep(left, undefined, { ref: false })]);
      }
    },
  };
}

export class Desktop {
  // Xvfb on a display it picks itself, as run_under_xvfb.sh starts it.
  static async start() {
    const server = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    const ended = new Promise((resolve) => server.once("exit", resolve));
    try {
      const [number] = await lineReader(server.stdout, "Xvfb").next(null, 30000);
      return new Desktop(server, ended, `:${number}`);
    } catch (error) {
      server.kill("SIGKILL");
      throw error;
    }
  }

  constructor(server, ended, display) {
    this.server = server;
    this.ended = ended;
    this.display = display;
    // The environment for programs on this display.
    this.env = { ...process.env, DISPLAY: display };
  }

  async stop() {
    if (this.server.exitCode === null) this.server.kill("SIGTERM");
    await Promise.race([this.ended, sleep(5000)]);
  }

  // Runs xdotool on this display; its output without the last line break.
  xdotool(...args) {
    return execFileSync("xdotool", args.map(String), { env: this.env, encoding: "utf8", timeout: 20000 }).trim();
  }

  // The visible windows of `pid`, by their X ids.
  windowsOf(pid) {
    try {
      return this.xdotool("search", "--onlyvisible", "--pid", pid).split("\n").filter(Boolean);
    } catch {
      return [];  // xdotool fails when nothing matches
    }
  }

  // The visible windows titled exactly `title`, by their X ids.
  windowsTitled(title) {
    try {
      return this.xdotool("search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);
    } catch {
      return [];  // xdotool fails when nothing matches
    }
  }

  // The first visible window titled exactly `title`, once there is one.
  window(title) {
    return waitFor(() => this.windowsTitled(title)[0], { what: `a window titled ${title}` });
  }

  // The window's position and size on the screen.
  geometry(window) {
    const values = Object.fromEntries(this.xdotool("getwindowgeometry", "--shell", window).split("\n").map((line) => line.split("=")));
    return { x: Number(values.X), y: Number(values.Y), width: Number(values.WIDTH), height: Number(values.HEIGHT) };
  }

  // Presses the left button at `from`, moves to `to` and lets go once `reached()` holds. Whoever
  // takes the press (a window manager, or GDK standing in for one) follows the pointer only from
  // some later move on, so the pointer moves on the spot until then.
  async pressAndMove(from, to, reached, what) {
    this.xdotool("mousemove", from.x, from.y, "mousedown", "1");
    try {
      let step = 0;
      return await waitFor(async () => {
        step += 1;
        this.xdotool("mousemove", to.x + (step % 2), to.y, "mousemove", to.x, to.y);
        return reached();
      }, { what, timeoutMs: 10000 });
    } finally {
      this.xdotool("mouseup", "1");
    }
  }

  // Drags `uris` out of another program's window (drag_source.py: a GTK drag source, as a file
  // manager or a browser is one) and drops them at `to`. Answers whether the target took the drop.
  async drop(uris, to) {
    // Debian's python, whose gi is python3-gi.
    const source = spawn("/usr/bin/python3", [join(here, "drag_source.py"), ...uris], { env: this.env, stdio: ["ignore", "pipe", "inherit"] });
    const said = lineReader(source.stdout, "the drag source");
    try {
      const [x, y] = (await said.next("ready")).map(Number);
      this.xdotool("mousemove", x, y, "mousedown", "1", "mousemove", x + 24, y + 24);
      await said.next("begin");
      // At each move the source asks the window under the pointer whether it takes the drop; a
      // release before that window has answered lands on no target.
      this.xdotool("mousemove", to.x - 8, to.y, "mousemove", to.x, to.y);
      await said.next("accepted");
      this.xdotool("mouseup", "1");
      const [outcome] = await said.next("end");
      return outcome === "ok";
    } finally {
      source.kill("SIGTERM");
    }
  }
}
