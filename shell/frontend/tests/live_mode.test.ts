import { describe, expect, it, vi } from "vitest";
import { cameraHintText, liveBox, livePolicy } from "../src/studio/live_mode";
import { installScriptedShell, ScriptedShell } from "./support/scripted_shell";
import { fakeClockPerTest, mountUnderFakeTimers, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null, virtualCameraAvailable: true };
const LINUX_BROADCASTING =
  "Broadcasting processed video as a PipeWire camera: choose Vellumo Camera in Chromium with PipeWire Camera support on, or another app that reads PipeWire cameras.";
const LINUX_OFF = "Enable, then choose Vellumo Camera in an app that reads PipeWire cameras, such as Chromium with PipeWire Camera support on (chrome://flags).";
const person = (track: number, extra: Record<string, unknown> = {}) => ({
  policy_key: `track:${track}`, track_id: track, class_name: "person", confidence: 0.9, blurred: true, policy: "blur", normalized_bbox: { x: 0.1 * track, y: 0.2, width: 0.1, height: 0.3 }, ...extra,
});
const frame = (people: unknown[], extra: Record<string, unknown> = {}) => ({ job_id: "live-1", frame_src: "data:image/jpeg;base64,AA", frames_processed: 3, people, tracking_epoch: 0, ...extra });

let workspace: Workspace | null = null;
let shell: ScriptedShell;

function deferred() {
  let resolve!: (value: unknown) => void;
  const promise = new Promise((done) => (resolve = done));
  return { promise, resolve };
}

async function live(answers: Record<string, unknown> = {}) {
  shell = installScriptedShell({
    get_runtime_snapshot: LINUX,
    prepare_processing_model: { ok: true, status: "ready", message: "" },
    validate_live_source: { ok: true, status: "reachable", message: "" },
    start_live_session: { ok: true, jobId: "live-1", status: "running" },
    stop_live_session: { ok: true, status: "stopping", message: "" },
    update_live_session_settings: { ok: true, status: "accepted" },
    prepare_live_virtual_camera: { ok: true, status: "ready", message: "" },
    start_live_recording: { ok: true, status: "recording" },
    ...answers,
  });
  workspace = await mountUnderFakeTimers();
  await vi.advanceTimersByTimeAsync(300);
  workspace.click('.mode-opt[data-mode="live"]');
  await vi.advanceTimersByTimeAsync(0);
  return workspace;
}

const calls = (name: string) => shell.calls.filter((call) => call.name === name).map((call) => call.args);
// Straight to the window: the bridge's own subscription lives as long as the page, across tests.
const emit = async (event: string, payload: unknown) => {
  window.dispatchEvent(new CustomEvent(`vellumo:${event}`, { detail: payload }));
  await vi.advanceTimersByTimeAsync(0);
};
const test = async () => {
  workspace!.click("#testBtn");
  await vi.advanceTimersByTimeAsync(0);
};
const rosterNames = () => [...document.querySelectorAll("#livePeopleList .selection-rule")].map((card) => card.querySelector(".rule-title span")?.textContent);
const toggle = (key: string) => document.querySelector<HTMLButtonElement>(`#livePeopleList [data-live-policy-key="${key}"] .live-person-toggle`)!;

fakeClockPerTest();

describe("live values", () => {
  it.each([["Keep_Visible ", "unblur"], ["visible", "unblur"], ["keep", "unblur"], ["blur", "blur"], [null, "blur"]])("policy %j reads %s", (value, rule) => expect(livePolicy(value)).toBe(rule));
  it.each([
    [{ x: 0.9, y: -1, width: 0.5, height: 0.4 }, { x: 0.9, y: 0, width: 0.09999999999999998, height: 0.4 }],
    [{ x: 0.2, y: 0.2, width: 0, height: 0.4 }, null],
    [{ x: 0.2, y: 0.2, width: "0.1", height: 0.4 }, null],
  ])("box %j is %j", (box, expected) => expect(liveBox(box)).toEqual(expected));
});

describe("starting and stopping", () => {
  it.each([
    ["", "Enter an RTSP URL before testing the connection."],
    ["http://127.0.0.1/stream", "RTSP source must start with rtsp:// or rtsps://."],
  ])("refuses the RTSP address %j", async (url, message) => {
    await live();
    workspace!.byId<HTMLSelectElement>("sourceType").value = "rtsp";
    workspace!.byId("sourceType").dispatchEvent(new Event("change"));
    workspace!.slide("rtspUrl", url as unknown as number);
    await test();
    expect([workspace!.text("testHint"), workspace!.text("statusText"), calls("validate_live_source")]).toEqual([message, message, []]);
  });

  it("tests once when pressed twice, accepts a scheme in capitals and stops the session", async () => {
    const start = deferred();
    await live({ start_live_session: () => start.promise });
    workspace!.byId<HTMLSelectElement>("sourceType").value = "rtsp";
    workspace!.byId("sourceType").dispatchEvent(new Event("change"));
    workspace!.slide("rtspUrl", " RTSPS://127.0.0.1:8554/stream " as unknown as number);
    workspace!.click("#testBtn");
    workspace!.byId<HTMLButtonElement>("testBtn").disabled = false;
    workspace!.click("#testBtn");
    expect(workspace!.text("statusText")).toBe("Live preview is already starting.");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("validate_live_source")).toEqual([{ request: { sourceType: "rtsp", url: "RTSPS://127.0.0.1:8554/stream" } }]);
    expect(workspace!.text("testBtn")).toBe("Starting Live...");
    const [request] = calls("start_live_session").map((args) => args.request as Record<string, any>);
    expect(request.payload.previewFps).toBe(4);
    expect(request.payload.enterprisePayload).toMatchObject({ live_track_permissions: true, live_tracking_epoch: 0, identity_policy: {} });
    start.resolve({ ok: true, jobId: "live-1", status: "running" });
    await vi.advanceTimersByTimeAsync(0);
    expect([workspace!.text("testBtn"), workspace!.text("statusText"), window.__VELLUMO_LIVE_SESSION_ID__]).toEqual(["Stop Live", "Live preview started.", "live-1"]);

    await test();
    expect([calls("stop_live_session"), workspace!.text("testBtn")]).toEqual([[{ sessionId: "live-1" }], "Stopping Live..."]);
    await emit("live-status", { job_id: "live-1", status: "cancelled", message: "Live preview stopped." });
    expect([workspace!.text("testBtn"), window.__VELLUMO_LIVE_SESSION_ID__]).toEqual(["Test Connection", null]);
  });

  it("fails a start whose session ended before the reply came", async () => {
    const start = deferred();
    await live({ start_live_session: () => start.promise });
    await test();
    expect(calls("start_live_session")[0].request).toMatchObject({ sourceType: "webcam", url: "0" });
    await emit("live-status", { job_id: "live-1", ok: false, status: "failed", message: "The camera is in use." });
    start.resolve({ ok: true, jobId: "live-1", status: "running" });
    await vi.advanceTimersByTimeAsync(0);
    expect([workspace!.text("statusText"), workspace!.text("testBtn"), window.__VELLUMO_LIVE_SESSION_ID__]).toEqual(["The camera is in use.", "Test Connection", null]);
  });

  it("stays running when the stop is refused", async () => {
    await live({ stop_live_session: { ok: false, status: "failed", message: "The processor is busy." } });
    await test();
    await test();
    expect([workspace!.text("statusText"), workspace!.text("testBtn"), workspace!.text("testHint")]).toEqual(["Live preview stop failed: The processor is busy.", "Stop Live", "The processor is busy."]);
  });

  it("pushes settings changed while starting once, 400 ms after the start", async () => {
    const start = deferred();
    await live({ start_live_session: () => start.promise });
    await test();
    workspace!.slide("intensitySlider", 70);
    workspace!.slide("intensitySlider", 80);
    start.resolve({ ok: true, jobId: "live-1", status: "running" });
    await vi.advanceTimersByTimeAsync(399);
    expect(calls("update_live_session_settings")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const pushes = calls("update_live_session_settings").map((args) => args.request as Record<string, any>);
    expect(pushes).toHaveLength(1);
    expect(pushes[0].sessionId).toBe("live-1");
    expect(pushes[0].settings).toEqual(workspace!.settings().settings);
    expect(pushes[0].settings.blur.intensity).toBe(80);
  });
});

describe("people in a live session", () => {
  it("keeps a person missing for 1.5 s, drops one missing for 2.5 s and pushes the dropped rule", async () => {
    await live();
    await test();
    await emit("live-frame", frame([person(1), person(2)]));
    expect([rosterNames(), workspace!.text("livePeopleCount"), workspace!.text("livePeopleContext")]).toEqual([["Person 1", "Person 2"], "2 people", "2 people detected - blurred by default."]);
    expect([...document.querySelectorAll("#detectionOverlay .live-person-marker-label")].map((label) => label.textContent)).toEqual(["P1", "P2"]);

    toggle("track:2").click();
    await vi.advanceTimersByTimeAsync(0);
    const pushes = () => calls("update_live_session_settings").map((args) => (args.request as Record<string, any>).payload.enterprisePayload.identity_policy);
    expect(pushes()).toEqual([{ "track:2": "unblur" }]);
    expect([toggle("track:2").textContent, toggle("track:1").disabled]).toEqual(["Applying...", true]);
    await emit("live-frame", frame([person(1), person(2, { blurred: false, policy: "unblur" })]));
    expect([toggle("track:2").textContent, toggle("track:1").disabled]).toEqual(["Reblur", false]);

    await vi.advanceTimersByTimeAsync(1500);
    await emit("live-frame", frame([person(1)]));
    expect(rosterNames()).toEqual(["Person 1", "Person 2"]);
    await emit("live-frame", frame([person(1), person(2, { blurred: false, policy: "unblur" })]));
    expect(document.querySelector('[data-live-policy-key="track:2"] .rule-state')?.textContent).toBe("Visible");

    await vi.advanceTimersByTimeAsync(2500);
    await emit("live-frame", frame([person(1)]));
    expect(rosterNames()).toEqual(["Person 1"]);
    expect(pushes()).toEqual([{ "track:2": "unblur" }, {}]);
    await emit("live-frame", frame([person(1), person(2)]));
    expect(rosterNames()).toEqual(["Person 1", "Person 3"]);
  });

  it("moves the markers with their people, shows an unblurred person as visible and leaves out one not in the frame", async () => {
    await live();
    await test();
    const at = (x: number) => ({ normalized_bbox: { x, y: 0.25, width: 0.125, height: 0.5 } });
    const markers = () =>
      [...document.querySelectorAll<HTMLElement>("#detectionOverlay .live-person-marker")].map((marker) => [
        marker.dataset.livePolicyKey, marker.className, marker.textContent, marker.style.left, marker.style.top, marker.style.width, marker.style.height,
      ]);
    await emit("live-frame", frame([person(1, at(0.25)), person(2, at(0.5))]));
    expect(markers()).toEqual([
      ["track:1", "live-person-marker is-blurred", "P1", "25%", "25%", "12.5%", "50%"],
      ["track:2", "live-person-marker is-blurred", "P2", "50%", "25%", "12.5%", "50%"],
    ]);
    await emit("live-frame", frame([person(1, at(0.375)), person(2, { ...at(0.5), blurred: false, policy: "unblur" })]));
    expect(markers()).toEqual([
      ["track:1", "live-person-marker is-blurred", "P1", "37.5%", "25%", "12.5%", "50%"],
      ["track:2", "live-person-marker is-visible", "P2", "50%", "25%", "12.5%", "50%"],
    ]);
    await emit("live-frame", frame([person(2, { ...at(0.625), blurred: false, policy: "unblur" })]));
    expect(markers()).toEqual([["track:2", "live-person-marker is-visible", "P2", "62.5%", "25%", "12.5%", "50%"]]);
    expect(rosterNames()).toEqual(["Person 1", "Person 2"]);
  });

  it("starts over when tracking restarts and ignores frames of the old epoch", async () => {
    await live();
    await test();
    await emit("live-frame", frame([person(1)]));
    await emit("live-status", { job_id: "live-1", status: "settings_applied", message: "Settings applied.", tracking_reset: true, tracking_epoch: 1 });
    expect([rosterNames(), workspace!.text("livePeopleContext")]).toEqual([[], "Tracking restarted after the detection settings changed."]);
    await emit("live-frame", frame([person(1)]));
    expect(rosterNames()).toEqual([]);
    await emit("live-frame", frame([person(4)], { tracking_epoch: 1 }));
    expect(rosterNames()).toEqual(["Person 1"]);
  });

  it("reverts an unblur the processor refused", async () => {
    await live({ update_live_session_settings: { ok: false, status: "failed", message: "Settings were refused." } });
    await test();
    await emit("live-frame", frame([person(1)]));
    toggle("track:1").click();
    await vi.advanceTimersByTimeAsync(0);
    expect([workspace!.text("statusText"), workspace!.text("livePeopleContext"), toggle("track:1").textContent]).toEqual([
      "Settings were refused.", "Change was not applied. This person remains blurred.", "Unblur",
    ]);
  });
});

describe("recording and the camera", () => {
  it("refuses to record without a folder and sends nothing", async () => {
    await live();
    await test();
    workspace!.click("#recordBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect([workspace!.text("statusText"), calls("start_live_recording")]).toEqual(["Choose a recording folder before recording.", []]);
  });

  const recordBar = () => [workspace!.text("recordBtn"), workspace!.byId("recordBtn").classList.contains("recording"), workspace!.text("recordElapsed"), workspace!.text("recordStatus")];
  const lastLog = () => {
    const line = document.querySelector("#logPanel .log-line:last-child");
    return [line?.textContent?.replace(/^\[[\d:]+\] /, ""), line?.classList.contains("warn")];
  };
  const chooseFolder = async () => {
    workspace!.click("#recordingFolderBtn");
    await vi.advanceTimersByTimeAsync(0);
  };

  it("records into the chosen folder, counting the seconds from each start, and shows the saved file", async () => {
    await live({ select_folder: "/videos/live", stop_live_recording: { ok: true, status: "stop_requested" } });
    await chooseFolder();
    expect([workspace!.text("recordingFolderPath"), workspace!.text("statusText")]).toEqual(["/videos/live", "Recording folder selected."]);
    await test();
    workspace!.click("#recordBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("start_live_recording")).toEqual([{ sessionId: "live-1", recordingFolder: "/videos/live" }]);
    expect(recordBar()).toEqual(["Stop", true, "00:00:00", "Starting recording..."]);
    expect(workspace!.text("statusText")).toBe("Starting live recording...");
    await vi.advanceTimersByTimeAsync(3000);
    expect(workspace!.text("recordElapsed")).toBe("00:00:03");

    // The processor's word that it records starts the count again.
    await emit("live-recording", { job_id: "live-1", status: "recording", message: "Recording processed live video." });
    expect(recordBar()).toEqual(["Stop", true, "00:00:00", "Recording processed live video."]);
    await vi.advanceTimersByTimeAsync(3661000);
    expect(workspace!.text("recordElapsed")).toBe("01:01:01");
    await emit("live-recording", { job_id: "live-2", status: "failed", message: "Another session's recording failed." });
    expect(recordBar()).toEqual(["Stop", true, "01:01:01", "Recording processed live video."]);

    workspace!.click("#recordBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("stop_live_recording")).toEqual([{ sessionId: "live-1" }]);
    expect(recordBar()).toEqual(["Record", false, "01:01:01", "Finalizing recording..."]);
    expect(workspace!.text("statusText")).toBe("Finalizing live recording...");
    await vi.advanceTimersByTimeAsync(5000);
    expect(workspace!.text("recordElapsed")).toBe("01:01:01");
    const path = "/videos/live/Vellumo-recording-20260101-120000-000-0123456789abcdef.mp4";
    await emit("live-recording", { job_id: "live-1", status: "saved", output_path: path, message: "Live recording saved." });
    expect(recordBar()).toEqual(["Record", false, "01:01:01", "Saved: Vellumo-recording-20260101-120000-000-0123456789abcdef.mp4"]);
    expect([workspace!.byId("recordStatus").title, workspace!.text("statusText"), lastLog()]).toEqual([path, `Live recording saved: ${path}`, [`Live recording saved: ${path}`, false]]);
  });

  it("shows a refused start and a failed recording as warnings, and ignores a start while stopping", async () => {
    const starts: unknown[] = [{ ok: false, status: "failed", message: "The recording folder is gone." }, { ok: true, status: "recording_requested" }];
    const stop = deferred();
    await live({ select_folder: "/videos/live", start_live_recording: () => starts.shift(), stop_live_session: () => stop.promise });
    await chooseFolder();
    await test();
    workspace!.click("#recordBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect(recordBar()).toEqual(["Record", false, "00:00:00", ""]);
    expect([workspace!.text("statusText"), lastLog()]).toEqual(["The recording folder is gone.", ["The recording folder is gone.", true]]);

    workspace!.click("#recordBtn");
    await vi.advanceTimersByTimeAsync(0);
    const failure = "Live recording could not be finalized: Live recording encoder timed out while finalizing.";
    await emit("live-recording", { job_id: "live-1", status: "failed", message: failure });
    expect(recordBar()).toEqual(["Record", false, "00:00:00", failure]);
    expect([workspace!.text("statusText"), lastLog()]).toEqual([failure, [failure, true]]);

    await test();  // Stop Live, answered later
    await emit("live-recording", { job_id: "live-1", status: "recording", message: "Recording processed live video." });
    expect(recordBar()[1]).toBe(false);
    await emit("live-recording", { job_id: "live-1", status: "saved", message: "Live recording saved because the live session stopped." });
    expect([workspace!.text("recordStatus"), workspace!.text("statusText")]).toEqual(["Live recording saved.", "Live recording saved because the live session stopped."]);
    stop.resolve({ ok: true, status: "cancelling", message: "" });
  });

  it("switches the camera in a running session and follows what the processor reports", async () => {
    const replies: unknown[] = [
      { ok: true, status: "start_requested", message: "Starting Vellumo Camera." },
      { ok: true, status: "stop_requested" },
      { ok: false, status: "failed", message: "Vellumo Camera is not installed." },
    ];
    await live({ set_live_virtual_camera: () => replies.shift() });
    await test();
    const camera = () => [workspace!.text("virtualCameraBtn"), workspace!.text("virtualCameraHint"), workspace!.text("statusText")];
    const click = async () => {
      workspace!.click("#virtualCameraBtn");
      await vi.advanceTimersByTimeAsync(0);
    };
    await click();
    expect(calls("set_live_virtual_camera")).toEqual([{ sessionId: "live-1", enabled: true }]);
    expect(camera()).toEqual(["Disable Vellumo Camera", "Starting Vellumo Camera with processed live frames.", "Starting Vellumo Camera."]);
    await emit("live-virtual-camera", { job_id: "live-1", status: "broadcasting", message: "Vellumo Camera is broadcasting processed live video." });
    expect(camera()).toEqual(["Disable Vellumo Camera", LINUX_BROADCASTING, "Vellumo Camera is broadcasting processed live video."]);

    await click();
    expect(calls("set_live_virtual_camera")[1]).toEqual({ sessionId: "live-1", enabled: false });
    const off = LINUX_OFF;
    expect(camera()).toEqual(["Enable Vellumo Camera", off, "Stopping Vellumo Camera."]);
    await emit("live-virtual-camera", { job_id: "live-1", status: "stopped", message: "Vellumo Camera stopped." });
    expect(camera()).toEqual(["Enable Vellumo Camera", off, "Vellumo Camera stopped."]);

    await click();
    expect(camera()).toEqual(["Enable Vellumo Camera", "Vellumo Camera is not installed.", "Vellumo Camera is not installed."]);
    expect(lastLog()).toEqual(["Vellumo Camera is not installed.", true]);
    await emit("live-virtual-camera", { job_id: "live-1", status: "starting", message: "Starting Vellumo Camera with processed live frames." });
    expect(camera().slice(0, 2)).toEqual(["Disable Vellumo Camera", "Starting Vellumo Camera with processed live frames."]);
    await emit("live-virtual-camera", { job_id: "live-1", status: "failed", message: "The camera went away." });
    expect([...camera(), lastLog()]).toEqual(["Enable Vellumo Camera", "The camera went away.", "The camera went away.", ["The camera went away.", true]]);
  });

  it.each([
    ["off", false, false, null, "idle", LINUX_OFF, "Enable, then choose Vellumo Camera in OBS, Teams, Zoom, or another camera app."],
    ["ready", true, false, null, "idle", "Ready. Vellumo Camera will start with the next live preview.", "Ready. Vellumo Camera will start with the next live preview."],
    ["starting", true, false, null, "running", "Starting Vellumo Camera with processed live frames.", "Starting Vellumo Camera with processed live frames."],
    ["broadcasting", true, true, null, "running", LINUX_BROADCASTING, "Broadcasting processed video to OBS, Teams, Zoom, and other camera apps."],
    ["failed", false, false, "Vellumo Camera is not installed.", "running", "Vellumo Camera is not installed.", "Vellumo Camera is not installed."],
  ])("the camera hint when %s", (_, virtualCameraEnabled, virtualCameraActive, cameraFailure, sessionState, linux, elsewhere) => {
    const camera = { virtualCameraEnabled, virtualCameraActive, cameraFailure, sessionState };
    expect([cameraHintText(camera, true), cameraHintText(camera, false)]).toEqual([linux, elsewhere]);
  });

  it("keeps a camera failure in the hint through a new session and its frames until the next camera action", async () => {
    const wrongPlace =
      "Vellumo Camera works only in the installed Vellumo (/opt/Vellumo/Vellumo). Install it with sudo cmake --install build or its Debian package, then start it from the applications menu or with the vellumo command.";
    await live({
      prepare_live_virtual_camera: { ok: false, status: "wrong_location", message: wrongPlace },
      set_live_virtual_camera: { ok: true, status: "start_requested", message: "Starting Vellumo Camera." },
    });
    const cameraHint = () => workspace!.text("virtualCameraHint");
    workspace!.click("#virtualCameraBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect([cameraHint(), workspace!.text("statusText"), workspace!.text("virtualCameraBtn")]).toEqual([wrongPlace, wrongPlace, "Enable Vellumo Camera"]);

    await test();  // the panel is drawn again for the running session
    for (let n = 1; n <= 3; n += 1) await emit("live-frame", frame([], { frames_processed: n }));
    expect([cameraHint(), workspace!.text("statusText")]).toEqual([wrongPlace, "Live preview running - frame 3"]);

    workspace!.click("#virtualCameraBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect([cameraHint(), workspace!.text("virtualCameraBtn")]).toEqual(["Starting Vellumo Camera with processed live frames.", "Disable Vellumo Camera"]);
  });

  it("shows a start refused for the camera in the camera hint", async () => {
    const refused = "Vellumo Camera activation failed: /usr/bin/other-camera (pid 42) publishes a camera in Vellumo Camera's place and is not Vellumo's camera extension. Quit it, then enable Vellumo Camera again.";
    await live({ start_live_session: { ok: false, jobId: "blocked-1", status: "failed", message: refused } });
    workspace!.click("#virtualCameraBtn");
    await vi.advanceTimersByTimeAsync(0);
    await test();
    expect([workspace!.text("virtualCameraHint"), workspace!.text("testHint"), workspace!.text("testBtn")]).toEqual([refused, refused, "Test Connection"]);
  });

  it("only prepares the camera while idle and starts it with the next session", async () => {
    await live();
    workspace!.click("#virtualCameraBtn");
    await vi.advanceTimersByTimeAsync(0);
    expect([calls("prepare_live_virtual_camera"), workspace!.text("virtualCameraBtn"), workspace!.text("virtualCameraHint")]).toEqual([
      [{}], "Disable Vellumo Camera", "Ready. Vellumo Camera will start with the next live preview.",
    ]);
    await test();
    expect(calls("start_live_session")[0].request).toMatchObject({ virtualCameraEnabled: true });
  });
});
