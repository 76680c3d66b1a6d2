import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startStudioController } from "../src/studio/studio_controller";
import { installScriptedShell, reject } from "./support/scripted_shell";
import { fakeClockPerTest, mountUnderFakeTimers, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: false, backendMode: "shell", processingDevice: null };
const picked = (name: string, kind: string, size = 1000) => ({ path: `/media/${name}`, name, kind, size, mimeType: kind === "image" ? "image/png" : null });

let workspace: Workspace | null = null;

// Every test on a fake clock: the model warm-up, 250 ms after the first settings, would
// otherwise take the status line and the console whenever a test runs slowly.
fakeClockPerTest();
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  document.documentElement.removeAttribute("data-vellumo-platform");
});

afterEach(() => {
  workspace = null;
});

describe("mounting the workspace", () => {
  it("asks a shell for its snapshot first, installs the globals and publishes the first settings", async () => {
    const shell = installScriptedShell({ get_runtime_snapshot: LINUX });
    workspace = await mountUnderFakeTimers();
    await settle();
    expect(shell.calls[0].name).toBe("get_runtime_snapshot");
    expect(document.documentElement.getAttribute("data-vellumo-platform")).toBe("linux");
    expect(window.__VELLUMO_BACKEND__).toBeDefined();
    expect(window.__VELLUMO_WORKSPACE_HELPERS__).toBeDefined();
    expect(window.__VELLUMO_WORKSPACE_DISPOSE__).toBeTypeOf("function");
    expect(workspace.settings().presetId).toBe("default");
    expect(workspace.text("aboutApp")).toBe("Desktop");
    expect(workspace.text("aboutVersion")).toBe("v2.1.11");
    expect(workspace.text("statusText")).toBe("Ready");
    expect(document.querySelector(".titlebar")?.hasAttribute("data-shell-drag-region")).toBe(true);
  });

  it("shows a usable workspace on its defaults when the shell refuses the snapshot", async () => {
    installScriptedShell({ get_runtime_snapshot: reject("Command get_runtime_snapshot not found"), select_media_files: [picked("a.png", "image")] });
    workspace = await mountUnderFakeTimers();
    await settle();
    expect(workspace.text("aboutApp")).toBe("Web");
    expect(document.documentElement.getAttribute("data-vellumo-platform")).toBe("web");
    workspace.click("#binAddBtn");
    await settle();
    expect(workspace.text("binQueueSummary")).toBe("1 file in queue");
  });

  it("hides the window buttons for macOS and shows them again for Windows", async () => {
    installScriptedShell({ get_runtime_snapshot: { ...LINUX, platform: "darwin" } });
    workspace = await mountUnderFakeTimers();
    await settle();
    const controls = document.querySelector<HTMLElement>("[data-window-chrome-controls]")!;
    expect(controls.hidden).toBe(true);
    expect(controls.getAttribute("aria-hidden")).toBe("true");
    const helpers = window.__VELLUMO_WORKSPACE_HELPERS__!;
    expect(helpers.windowChromePlatform({ runtime: "webshell", platform: "Win32" })).toBe("windows");
  });

  it.each([["linux"], [null]])("gives back the platform attribute it found (%j) when unmounted", async (before) => {
    if (before) document.documentElement.setAttribute("data-vellumo-platform", before);
    workspace = await mountUnderFakeTimers();
    expect(document.documentElement.getAttribute("data-vellumo-platform")).toBe("web");
    workspace.unmount();
    workspace = null;
    expect(document.documentElement.getAttribute("data-vellumo-platform")).toBe(before);
    expect(window.__VELLUMO_BACKEND__).toBeUndefined();
    expect(window.__VELLUMO_WORKSPACE_HELPERS__).toBeUndefined();
    expect(window.__VELLUMO_WORKSPACE_DISPOSE__).toBeUndefined();
  });
});

describe("the media library", () => {
  it("numbers items without reusing ids and selects the first remaining one after a removal", async () => {
    const answers = [[picked("one.png", "image"), picked("two.mp4", "video", 12582912)], [picked("three.png", "image")]];
    installScriptedShell({ get_runtime_snapshot: LINUX, select_media_files: () => answers.shift() });
    workspace = await mountUnderFakeTimers();
    workspace.click("#binAddBtn");
    await settle();
    expect(workspace.text("binQueueSummary")).toBe("2 files in queue");
    expect(workspace.text("queueCounter")).toBe("2 files queued");
    expect(workspace.text("statusText")).toBe("2 files queued.");
    expect([...document.querySelectorAll(".media-item .media-state")].map((state) => state.textContent)).toEqual(["1000 B", "12 MB"]);
    document.querySelectorAll<HTMLElement>(".media-remove")[1].click();
    workspace.click("#binAddBtn");
    await settle();
    const ids = () => [...document.querySelectorAll<HTMLElement>(".media-item")].map((item) => item.dataset.mediaId);
    expect(ids()).toEqual(["m1", "m3"]);
    expect(document.querySelector(".media-item.selected")?.getAttribute("data-media-id")).toBe("m3");
    (document.querySelector('.media-item[data-media-id="m3"] .media-remove') as HTMLElement).click();
    expect(document.querySelector(".media-item.selected")?.getAttribute("data-media-id")).toBe("m1");
    const remove = document.querySelector<HTMLElement>(".media-remove")!;
    remove.focus();
    remove.click();
    expect(workspace.text("binScroll")).toBe("Your photos and videos will appear here.");
    expect(document.activeElement?.id).toBe("binAddBtn");
    expect(workspace.byId<HTMLButtonElement>("processQueueBtn").disabled).toBe(true);
  });

  it("shows file names as text, never as markup", async () => {
    installScriptedShell({ select_media_files: [picked('<img src=x onerror="window.hit=1">.png', "image")] });
    workspace = await mountUnderFakeTimers();
    workspace.click("#binAddBtn");
    await settle();
    expect(document.querySelector(".media-name")?.textContent).toBe('<img src=x onerror="window.hit=1">.png');
    expect(document.querySelectorAll(".media-open img[src='x']")).toHaveLength(0);
  });

  it("does nothing when the native dialog is cancelled and falls back to the browser input when it fails", async () => {
    const opened = vi.spyOn(HTMLInputElement.prototype, "click");
    const replies: unknown[] = [[], reject("dialog crashed")];
    installScriptedShell({ select_media_files: () => replies.shift() });
    workspace = await mountUnderFakeTimers();
    workspace.click("#binAddBtn");
    await settle();
    expect(opened).not.toHaveBeenCalled();
    expect(workspace.text("statusText")).toBe("Ready");
    workspace.click("#binAddBtn");
    await settle();
    expect(opened).toHaveBeenCalledTimes(1);
    expect(workspace.text("statusText")).toBe("Native media picker failed; using browser picker.");
    expect(document.querySelector("#logPanel .log-line.warn")?.textContent).toMatch(/Native media picker failed: dialog crashed$/);
  });

  it("refuses a drop of unsupported files with a warning and takes dropped media", async () => {
    workspace = await mountUnderFakeTimers();
    const drop = (files: File[]) => {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: { files } });
      workspace!.byId("binPanel").dispatchEvent(event);
    };
    drop([new File(["x"], "notes.txt", { type: "text/plain" })]);
    expect(workspace.text("statusText")).toBe("No supported image or video files were selected.");
    expect(document.querySelector("#logPanel .log-line:last-child")?.classList.contains("warn")).toBe(true);
    expect(workspace.text("binMediaCount")).toBe("0");
    drop([new File(["x"], "CLIP.MOV"), new File(["x"], "notes.txt")]);
    expect(workspace.text("binQueueSummary")).toBe("1 file in queue");
    expect(document.querySelector(".media-badge")?.textContent).toBe("VID");
    expect(document.querySelector("#logPanel .log-line:last-child")?.textContent).toMatch(/1 media file queued for processing\.$/);
  });

  it("adds files dropped on the desktop window as picked ones, and none while in live mode", async () => {
    const shell = installScriptedShell({ get_runtime_snapshot: LINUX });
    // On a fake clock, so the model warm-up cannot take the status line before it is read.
    vi.useFakeTimers();
    workspace = await mountUnderFakeTimers();
    await vi.advanceTimersByTimeAsync(0);
    const lastLine = () => {
      const line = document.querySelector("#logPanel .log-line:last-child")!;
      return { text: line.textContent!.replace(/^\[[\d:]+\] /, ""), warn: line.classList.contains("warn") };
    };
    // The shell accepted nothing of the drop (a folder, a page, a link).
    shell.emit("vellumo-files-dropped", []);
    expect(workspace.text("statusText")).toBe("No supported image or video files were selected.");
    expect(lastLine()).toEqual({ text: "No supported media files were selected.", warn: true });
    shell.emit("vellumo-files-dropped", { path: "/media/not-a-list.png" });
    expect(workspace.text("binMediaCount")).toBe("0");

    shell.emit("vellumo-files-dropped", [picked("street.png", "image")]);
    expect(workspace.text("binQueueSummary")).toBe("1 file in queue");
    expect(workspace.text("statusText")).toBe("1 file queued.");
    expect(lastLine()).toEqual({ text: "1 media file selected from disk.", warn: false });
    expect(document.querySelector(".media-open img")?.getAttribute("src")).toBe("asset://localhost/%2Fmedia%2Fstreet.png");

    workspace.click('.mode-opt[data-mode="live"]');
    await vi.advanceTimersByTimeAsync(0);
    shell.emit("vellumo-files-dropped", [picked("later.png", "image")]);
    workspace.click('.mode-opt[data-mode="batch"]');
    await vi.advanceTimersByTimeAsync(0);
    expect(workspace.text("binQueueSummary")).toBe("1 file in queue");
    expect([...document.querySelectorAll(".media-name")].map((name) => name.textContent)).toEqual(["street.png"]);
  });

  it("keeps the last 80 console lines", async () => {
    workspace = await mountUnderFakeTimers();
    for (let line = 1; line <= 80; line += 1) window.dispatchEvent(new CustomEvent("vellumo:preset-notice", { detail: { message: `line ${line}`, error: false } }));
    const lines = [...document.querySelectorAll("#logPanel .log-line")].map((entry) => entry.textContent!.replace(/^\[\d\d:\d\d:\d\d\] /, ""));
    expect(lines).toHaveLength(80);
    expect(lines[0]).toBe("line 1");
    expect(lines[79]).toBe("line 80");
  });

  it("switches to live mode and back, scoping the inspector and restoring each control's own state", async () => {
    workspace = await mountUnderFakeTimers();
    const liveSwitch = document.querySelector<HTMLElement>('.accordion[data-key="livebackground"]')!;
    const staffButton = workspace.byId<HTMLButtonElement>("clearIdentityRulesBtn");
    staffButton.disabled = true;
    // With no file selected there is nobody to review; the switch must give that state back.
    const reviewButton = workspace.byId<HTMLButtonElement>("reviewPeopleBtn");
    expect(reviewButton.disabled).toBe(true);
    expect(liveSwitch.hidden).toBe(true);
    expect(liveSwitch.querySelector<HTMLButtonElement>("[data-toggle]")!.disabled).toBe(true);
    const contexts: unknown[] = [];
    window.addEventListener("vellumo:processing-context-changed", (event) => contexts.push((event as CustomEvent).detail));
    workspace.click('.mode-opt[data-mode="live"]');
    await settle();
    expect(workspace.text("modeHint")).toBe("Stream a live blurred feed from a webcam or RTSP source.");
    expect(workspace.text("emptyTitle")).toBe("Connect a live source");
    expect(liveSwitch.hidden).toBe(false);
    const toggle = liveSwitch.querySelector<HTMLButtonElement>("[data-toggle]")!;
    expect([toggle.disabled, toggle.getAttribute("aria-disabled")]).toEqual([false, "false"]);
    expect(staffButton.disabled).toBe(true);
    workspace.click('.mode-opt[data-mode="batch"]');
    await settle();
    expect(staffButton.disabled).toBe(true);
    expect(staffButton.hasAttribute("aria-disabled")).toBe(false);
    expect([reviewButton.disabled, reviewButton.hasAttribute("aria-disabled")]).toEqual([true, false]);
    expect(contexts).toEqual([{ mode: "live", mediaCount: 0 }, { mode: "batch", mediaCount: 0 }]);
  });
  it("refuses to switch modes while a live preview is starting", async () => {
    workspace = await mountUnderFakeTimers();
    const controller = startStudioController(document);
    controller.state.liveSessionState = "starting";
    workspace.click('.mode-opt[data-mode="live"]');
    await settle();
    expect(workspace.text("statusText")).toBe("Wait for the live preview to finish starting.");
    expect(document.querySelector(".status-dot")?.classList.contains("active")).toBe(true);
    expect(document.querySelector(".mode-opt.active")?.getAttribute("data-mode")).toBe("batch");
    expect(controller.state.mode).toBe("batch");
  });
});

describe("the inspector panels", () => {
  const sticker = (value: string) => document.querySelector<HTMLElement>(`.overlay-option[data-value="${value}"]`)!.click();
  const selectedStickers = () => [...document.querySelectorAll<HTMLElement>(".overlay-option.selected")].map((option) => option.dataset.value);

  it("combines one accessory per slot, lets a full-face sticker replace them, and never ends empty", async () => {
    workspace = await mountUnderFakeTimers();
    workspace.click('.style-card[data-value="overlay"]');
    expect(workspace.byId<HTMLInputElement>("featherSlider").disabled).toBe(true);
    expect(workspace.text("featherHelp")).toBe("Stickers keep their own edges, so this setting is off.");
    sticker("builtin_cap");
    expect(selectedStickers()).toEqual(["builtin_cap"]);
    sticker("builtin_cap");
    expect(selectedStickers()).toEqual(["builtin_cap"]);
    sticker("builtin_sunglasses");
    sticker("builtin_mask");
    expect(workspace.text("overlaySelectionSummary")).toBe("Selected accessories: Cap (headwear), Face Mask (face covering), Sunglasses (eyewear).");
    expect(workspace.settings().settings.blur.overlayIds).toEqual(["builtin_cap", "builtin_mask", "builtin_sunglasses"]);
    sticker("builtin_cap");
    expect(selectedStickers()).toEqual(["builtin_sunglasses", "builtin_mask"]);
    sticker("builtin_smiley");
    expect(selectedStickers()).toEqual(["builtin_smiley"]);
    expect(workspace.text("overlaySelectionSummary")).toBe("Full-face sticker: Smiley.");
    workspace.click('.style-card[data-value="gaussian"]');
    expect(workspace.byId<HTMLInputElement>("featherSlider").disabled).toBe(false);
    expect(workspace.settings().enterprisePayload.overlay_ids).toEqual([]);
  });

  it("keeps a cancelled native staff gallery picker from changing anything", async () => {
    const opened = vi.spyOn(HTMLInputElement.prototype, "click");
    const shell = installScriptedShell({ select_folder: null });
    workspace = await mountUnderFakeTimers();
    workspace.click("#selectStaffGalleryBtn");
    await settle();
    expect(shell.calls.at(-1)).toEqual({ name: "select_folder", args: { title: "Select Staff Gallery Folder" } });
    expect(opened).not.toHaveBeenCalled();
    expect(workspace.text("staffGalleryPath")).toBe("No staff gallery selected");
    expect(workspace.text("statusText")).toBe("Ready");
  });

  it("says a browser-chosen staff gallery cannot be used for processing", async () => {
    workspace = await mountUnderFakeTimers();
    const input = vi.spyOn(HTMLInputElement.prototype, "click");
    workspace.click("#selectStaffGalleryBtn");
    const folderInput = input.mock.contexts[0] as HTMLInputElement;
    Object.defineProperty(folderInput, "files", { value: [new File(["x"], "a.jpg"), new File(["x"], "b.jpg")], configurable: true });
    folderInput.dispatchEvent(new Event("change"));
    expect(workspace.text("staffGalleryPath")).toBe("2 staff reference images chosen in the browser - not used for processing");
    expect(workspace.text("statusText")).toBe("Staff galleries need the desktop app's folder picker.");
    expect(workspace.text("statusText")).not.toMatch(/selected/);
  });

  it("takes a chosen save location into the published settings, and leaves a cancel silent", async () => {
    const answers: unknown[] = ["/exports", null];
    installScriptedShell({ select_folder: () => answers.shift() });
    workspace = await mountUnderFakeTimers();
    workspace.click("#setOutputFolderBtn");
    await settle();
    expect(window.__VELLUMO_OUTPUT_FOLDER__).toBe("/exports");
    expect(workspace.settings().enterprisePayload.output_folder).toBe("/exports");
    expect(workspace.text("outputFolderDesc")).toBe("/exports");
    workspace.click("#setOutputFolderBtn");
    await settle();
    expect(workspace.text("outputFolderDesc")).toBe("/exports");
    expect(workspace.text("statusText")).toBe("Output folder selected.");
  });
});

describe("layout, tabs and window buttons", () => {
  it("rejects a stored layout with a word out of place as a whole", async () => {
    localStorage.setItem("vellumo:studio-layout:v1", JSON.stringify({ library: "compact", inspector: "hidden" }));
    workspace = await mountUnderFakeTimers();
    const app = document.querySelector<HTMLElement>(".app")!;
    expect([app.dataset.studioLibrary, app.dataset.studioInspector]).toEqual(["expanded", "open"]);
    workspace.click("#studioLibraryToggle");
    expect(JSON.parse(localStorage.getItem("vellumo:studio-layout:v1")!)).toEqual({ library: "compact", inspector: "open" });
  });

  it("enters focus mode from a slider, leaves it on Escape only outside text and modals, and gives focus back", async () => {
    workspace = await mountUnderFakeTimers();
    const app = document.querySelector<HTMLElement>(".app")!;
    const slider = workspace.byId("intensitySlider");
    slider.focus();
    workspace.click("#studioFocusToggle");
    expect(app.dataset.studioFocus).toBe("true");
    expect(document.activeElement?.id).toBe("studioFocusToggle");
    const escape = (target: EventTarget, init: KeyboardEventInit = {}) =>
      target.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true, ...init }));
    escape(workspace.byId("feedbackEmail"));
    escape(document.body, { shiftKey: true });
    workspace.byId("feedbackPopover").classList.add("show");
    escape(document.body);
    expect(app.dataset.studioFocus).toBe("true");
    workspace.byId("feedbackPopover").classList.remove("show");
    escape(document.body);
    expect(app.dataset.studioFocus).toBe("false");
    expect(document.activeElement).toBe(slider);
  });

  it("skips a disabled tab with the arrow keys and ignores an unknown section", async () => {
    workspace = await mountUnderFakeTimers();
    workspace.byId<HTMLButtonElement>("studio-tab-manual").disabled = true;
    workspace.click("#studio-tab-people");
    workspace.byId("studio-tab-people").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true, cancelable: true }));
    expect(workspace.byId("studio-tab-output").getAttribute("aria-selected")).toBe("true");
    expect(workspace.byId("studio-panel-output").hidden).toBe(false);
    expect(workspace.byId("studio-panel-people").getAttribute("aria-hidden")).toBe("true");
    expect(workspace.text("studioInspectorContext")).toBe("Choose where and how results are saved.");
    window.dispatchEvent(new CustomEvent("vellumo:inspector-section", { detail: { section: "settings" } }));
    expect(workspace.byId("studio-tab-output").getAttribute("aria-selected")).toBe("true");
    window.dispatchEvent(new CustomEvent("vellumo:inspector-section", { detail: { section: "people" } }));
    expect(workspace.byId("studio-tab-people").getAttribute("aria-selected")).toBe("true");
  });

  it("sends the title-bar buttons to the shell's window operations", async () => {
    const shell = installScriptedShell({});
    workspace = await mountUnderFakeTimers();
    for (const action of ["minimize", "toggle-maximize", "close"]) workspace.click(`[data-window-action="${action}"]`);
    await settle();
    expect(shell.windowActions).toEqual(["minimize", "toggleMaximize", "close"]);
  });

  it("closes a plain browser window only for the close button", async () => {
    const close = vi.spyOn(window, "close").mockImplementation(() => {});
    workspace = await mountUnderFakeTimers();
    workspace.click('[data-window-action="minimize"]');
    workspace.click('[data-window-action="toggle-maximize"]');
    expect(close).not.toHaveBeenCalled();
    workspace.click('[data-window-action="close"]');
    expect(close).toHaveBeenCalledTimes(1);
  });
});
