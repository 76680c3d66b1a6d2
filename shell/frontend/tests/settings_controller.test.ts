import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeProcessingSettings, presetSettings } from "../src/settings/processing_settings";
import { mountForTest, Workspace } from "./support/workspace";

const SETTINGS_KEY = "vellumo:processing-settings:v1";
const PRESETS_KEY = "vellumo:custom-processing-presets:v1";

let workspace: Workspace | null = null;
let notices: { message: string; error: boolean }[] = [];
const onNotice = (event: Event) => notices.push((event as CustomEvent).detail);

beforeEach(() => {
  localStorage.clear();
  notices = [];
  window.addEventListener("vellumo:preset-notice", onNotice);
});

afterEach(() => {
  workspace?.unmount();
  workspace = null;
  window.removeEventListener("vellumo:preset-notice", onNotice);
  vi.restoreAllMocks();
  delete window.__VELLUMO_OUTPUT_FOLDER__;
});

const presetOptions = () => [...document.querySelectorAll<HTMLOptionElement>("#studioPresetSelect option")].map((option) => option.textContent);
const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null");
const customSettings = (change: object) => normalizeProcessingSettings({ ...presetSettings("default"), ...change });

describe("publishing settings", () => {
  it("publishes, stores and announces every slider input", async () => {
    workspace = await mountForTest();
    const seen: unknown[] = [];
    window.addEventListener("vellumo:settings-changed", (event) => seen.push((event as CustomEvent).detail), { once: true });
    workspace.slide("intensitySlider", 0);
    expect(workspace.text("intensityVal")).toBe("0%");
    const detail = workspace.settings();
    expect(seen[0]).toBe(detail);
    expect(detail).toMatchObject({ presetId: "default", presetLabel: "Default" });
    expect(detail.enterprisePayload.intensity).toBe(1);
    expect(Date.parse(detail.updatedAt)).not.toBeNaN();
    expect(stored(SETTINGS_KEY)).toEqual({ presetId: "default", settings: detail.settings, outputFolder: null });
  });

  it("applies a built-in preset to the controls and keeps the chosen output folder", async () => {
    workspace = await mountForTest();
    window.__VELLUMO_OUTPUT_FOLDER__ = "/exports";
    const select = workspace.byId<HTMLSelectElement>("studioPresetSelect");
    select.value = "street_footage";
    select.dispatchEvent(new Event("change"));
    const { presetId, settings, enterprisePayload } = workspace.settings();
    expect(presetId).toBe("street_footage");
    expect(settings.detection).toMatchObject({ model: "ultra_super", targets: ["face", "body", "plate"], maxDetections: 300, frameStride: 2 });
    expect(enterprisePayload).toMatchObject({ blur_type: "pixelated", output_folder: "/exports", video_quality: "high" });
    expect(document.querySelector("#detectModel .seg.active")?.textContent).toBe("Ultra Super");
    expect(workspace.text("targetTypeDesc")).toBe("Detecting: Face, Body, License Plate.");
  });

  it("adds the identification target to the published targets when People is turned on", async () => {
    workspace = await mountForTest();
    const people = document.querySelector<HTMLElement>('.accordion[data-key="staff"] [data-toggle]')!;
    people.click();
    workspace.click('#targetType .pill-option[data-value="plate"]');
    workspace.click('#targetType .pill-option[data-value="face"]');
    expect(workspace.settings().settings.detection.targets).toEqual(["plate"]);
    people.click();
    expect(workspace.settings().settings.detection).toMatchObject({ targets: ["face", "plate"], selectiveBlur: true });
  });

  it("moves identification to a target still selected, or turns People off when none is left", async () => {
    workspace = await mountForTest();
    const target = (name: string) => workspace!.click(`#targetType .pill-option[data-value="${name}"]`);
    target("body");
    workspace.click('#embeddingType .pill-option[data-value="body"]');
    expect(workspace.settings().settings.detection.selectiveBlurTarget).toBe("body");
    target("body");
    expect(workspace.settings().settings.detection).toMatchObject({ selectiveBlurTarget: "face", selectiveBlur: true, targets: ["face"] });
    target("plate");
    target("face");
    expect(workspace.settings().settings.detection).toMatchObject({ selectiveBlur: false, targets: ["plate"] });
    expect(workspace.text("selectiveBlurDesc")).toMatch(/^Turn this on before Blur & save/);
  });
});

describe("custom presets", () => {
  it.each([
    ["", "Preset was not saved. Enter a name."],
    ["    ", "Preset was not saved. Enter a name."],
    ["x".repeat(61), "Preset name must be 60 characters or fewer."],
    ["DeFault", "A preset named “DeFault” already exists."],
    ["street footage", "A preset named “street footage” already exists."],
  ])("refuses the name %j", async (name, message) => {
    workspace = await mountForTest();
    vi.spyOn(window, "prompt").mockReturnValue(name);
    workspace.click(".save-preset-btn");
    expect(notices).toEqual([{ message, error: true }]);
    expect(workspace.text("statusText")).toBe(message);
    expect(localStorage.getItem(PRESETS_KEY)).toBeNull();
  });

  it("saves a preset, selects it, and refuses its name in another case afterwards", async () => {
    workspace = await mountForTest();
    workspace.slide("intensitySlider", 77);
    vi.spyOn(window, "prompt").mockReturnValueOnce("  Night ").mockReturnValueOnce("NIGHT");
    workspace.click(".save-preset-btn");
    const detail = workspace.settings();
    expect(detail.presetId).toMatch(/^custom:/);
    expect(detail.presetLabel).toBe("Night");
    expect(workspace.byId<HTMLSelectElement>("studioPresetSelect").value).toBe(detail.presetId);
    expect(stored(PRESETS_KEY)).toEqual([{ id: detail.presetId, label: "Night", settings: detail.settings }]);
    expect(notices.at(-1)).toEqual({ message: "Preset “Night” saved.", error: false });
    workspace.click(".save-preset-btn");
    expect(notices.at(-1)).toEqual({ message: "A preset named “NIGHT” already exists.", error: true });
  });

  it("loads stored presets, skipping a bad or repeated one", async () => {
    localStorage.setItem(
      PRESETS_KEY,
      JSON.stringify([
        { id: "custom:a", label: " Night ", settings: customSettings({}) },
        { id: "custom:b", label: "night", settings: customSettings({}) },
        { id: "plain", label: "Dusk", settings: customSettings({}) },
        { id: "custom:c", label: "Broken", settings: { detection: { maxDetections: 0 } } },
        { id: "custom:d", label: "Dawn", settings: customSettings({ blur: { blurType: "solid" } }) },
      ]),
    );
    workspace = await mountForTest();
    expect(presetOptions()).toEqual(["Default", "Street Footage", "Office CCTV", "Night", "Dawn"]);
  });

  it("falls back to Default for a stored preset that is gone, keeping the stored settings but Default's two hidden values", async () => {
    const settings = customSettings({ detection: { ...presetSettings("default").detection, maxDetections: 250, frameStride: 3 }, blur: { intensity: 77 } });
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ presetId: "custom:gone", settings, outputFolder: "/kept" }));
    workspace = await mountForTest();
    const detail = workspace.settings();
    expect(detail.presetId).toBe("default");
    expect(detail.settings.blur.intensity).toBe(77);
    expect(detail.settings.detection).toMatchObject({ maxDetections: 100, frameStride: 1 });
    expect(window.__VELLUMO_OUTPUT_FOLDER__).toBe("/kept");
  });

  it("keeps a custom preset's hidden values", async () => {
    const settings = customSettings({ detection: { ...presetSettings("default").detection, maxDetections: 250, frameStride: 3 } });
    localStorage.setItem(PRESETS_KEY, JSON.stringify([{ id: "custom:x", label: "Wide", settings }]));
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ presetId: "custom:x", settings, outputFolder: null }));
    workspace = await mountForTest();
    expect(workspace.settings()).toMatchObject({ presetId: "custom:x", presetLabel: "Wide", settings: { detection: { maxDetections: 250, frameStride: 3 } } });
  });
});

describe("storage that misbehaves", () => {
  it.each([
    ["bad JSON", "{not json"],
    ["settings out of range", JSON.stringify({ presetId: "office_cctv", settings: { blur: { intensity: 900 } } })],
    ["a list", JSON.stringify([1, 2])],
  ])("ignores stored state with %s", async (_name, text) => {
    localStorage.setItem(SETTINGS_KEY, text);
    localStorage.setItem(PRESETS_KEY, "{not json");
    workspace = await mountForTest();
    expect(workspace.settings().presetId).toBe("default");
    expect(workspace.settings().settings).toEqual(presetSettings("default"));
    expect(presetOptions()).toHaveLength(3);
  });

  it("breaks nothing when every storage call throws, and says a preset could not be saved", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    workspace = await mountForTest();
    expect(workspace.settings().presetId).toBe("default");
    workspace.slide("paddingSlider", 60);
    expect(workspace.settings().enterprisePayload.face_padding).toBe(0.5);
    workspace.click("#studioLibraryToggle");
    expect(document.querySelector<HTMLElement>(".app")!.dataset.studioLibrary).toBe("compact");
    vi.spyOn(window, "prompt").mockReturnValue("Kept");
    workspace.click(".save-preset-btn");
    expect(notices).toEqual([{ message: "Preset could not be saved because local storage is unavailable.", error: true }]);
    expect(presetOptions()).toHaveLength(3);
  });
});
