// The processes of one app under test, told apart by the user-data folder only that app was given
// (VELLUMO_USER_DATA_DIR): the app, its web view's processes, its worker and what they start. A
// test's teardown ends them all before it removes the folder, since WebKit's network process
// outlives the app by a moment and writes into it as it goes. Every wait is bounded.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

// Every running process: its id, its parent and its start time (which tells a process from a
// later one given the same id). One that has ended and waits to be reaped is left out.
function processTable() {
  const table = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The name in brackets may hold spaces and brackets itself.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] === "Z" || fields[0] === "X") continue;
      table.push({ pid: Number(entry), ppid: Number(fields[1]), start: fields[19] });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

function startedWith(pid, dataDir) {
  try {
    return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`VELLUMO_USER_DATA_DIR=${dataDir}`);
  } catch {
    return false;  // gone, or not ours to read
  }
}

// The processes started with `dataDir` as their user-data folder, each with its executable.
export function appProcesses(dataDir) {
  const found = [];
  for (const { pid } of processTable()) {
    if (!startedWith(pid, dataDir)) continue;
    try {
      found.push({ pid, executable: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// The first of them whose executable is `name`.
export function appProcess(dataDir, name) {
  return appProcesses(dataDir).find(({ executable }) => executable.split("/").at(-1) === name)?.pid;
}

// Ends the app of `dataDir` and waits until every process it started has ended: the WebDriver
// session and the driver (whose end closes the app), or a `child` started without a driver (asked
// with SIGTERM). What is still running after `graceMs` is killed, with a line in the test's log.
// The app's processes are watched from before it is told to end, so one that left the app's
// environment behind is still known as its child's child.
export async function endApp(dataDir, { session, driver, child } = {}, { graceMs = 30000 } = {}) {
  const watched = new Map();
  const look = () => {
    const table = processTable();
    const running = new Set(table.map(({ pid, start }) => `${pid}:${start}`));
    for (const key of [...watched.keys()]) if (!running.has(key)) watched.delete(key);
    for (const row of table) if (startedWith(row.pid, dataDir)) watched.set(`${row.pid}:${row.start}`, row);
    // Children of watched processes, to any depth, as far as this look sees them.
    for (let grew = true; grew;) {
      grew = false;
      const parents = new Set([...watched.values()].map(({ pid }) => pid));
      for (const row of table) {
        const key = `${row.pid}:${row.start}`;
        if (!watched.has(key) && parents.has(row.ppid)) {
          watched.set(key, row);
          grew = true;
        }
      }
    }
    return watched.size;
  };
  const until = async (ms) => {
    const deadline = performance.now() + ms;
    while (look() > 0 && performance.now() < deadline) await sleep(100);
    return watched.size;
  };

  look();
  await session?.end();
  await driver?.stop();
  if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  if ((await until(graceMs)) === 0) return;
  process.stderr.write(`endApp: still running after ${graceMs} ms, killed: ${[...watched.values()].map(({ pid }) => pid).join(" ")}\n`);
  for (const { pid } of watched.values()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
  await until(10000);
}

// A start of the app `app` as a launcher makes it, without the driver, in environment `env`. Its
// standard error is kept (`log`); `ended` settles with its exit status (or signal), and
// `endWithin(ms)` with that or "still running" after `ms`.
export function launchApp(app, env) {
  const child = spawn(app, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  child.log = "";
  child.stderr.on("data", (chunk) => (child.log += chunk));
  child.ended = new Promise((done) => child.once("exit", (code, signal) => done(signal ?? code)));
  child.endWithin = (ms) => {
    let timer;
    const late = new Promise((done) => { timer = setTimeout(done, ms, "still running"); });
    return Promise.race([child.ended, late]).finally(() => clearTimeout(timer));
  };
  return child;
}
