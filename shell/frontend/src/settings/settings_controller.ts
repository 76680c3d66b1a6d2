// ProcessingSettingsController: keeps the settings in step with the inspector's controls, applies
// the built-in and the user's presets, stores the last settings and the presets, and announces
// every change as vellumo:settings-changed.
import { readStoredJson, STORAGE_KEYS, writeStoredJson } from "../helpers/local_store";
import { isObject } from "../helpers/values";
import {
  applyStyleState,
  overlaySummary,
  refreshSelectiveBlurDescription,
  sliderValueText,
  targetDescription,
} from "../studio/inspector_panels";
import {
  builtInPresets,
  EnterprisePayload,
  isBuiltInPresetId,
  normalizeOverlaySelection,
  normalizeProcessingSettings,
  payloadOfNormalized,
  ProcessingPreset,
  ProcessingSettings,
  sectionwiseNormalizer,
} from "./processing_settings";

export interface SettingsChangedDetail {
  presetId: string;
  presetLabel: string;
  settings: ProcessingSettings;
  enterprisePayload: EnterprisePayload;
  updatedAt: string;
}

declare global {
  interface Window {
    __VELLUMO_PROCESSING_SETTINGS__?: SettingsChangedDetail;
  }
}

const MAX_LABEL = 60;
const SLIDERS = [
  "paddingSlider",
  "featherSlider",
  "faceConfSlider",
  "headConfSlider",
  "bodyConfSlider",
  "plateConfSlider",
  "intensitySlider",
  "backgroundBlurStrengthSlider",
  "matchSlider",
  "qualitySlider",
];

export function newCustomPresetId(now: () => number = Date.now): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === "function") return `custom:${crypto.randomUUID()}`;
  return `custom:${now().toString(36)}-${Math.random().toString(36).slice(2, 10).padEnd(8, "0")}`;
}

// The stored custom presets that keep every rule; a bad entry is skipped, the others load.
export function loadCustomPresets(): ProcessingPreset[] {
  const stored = readStoredJson(STORAGE_KEYS.customPresets);
  if (!Array.isArray(stored)) return [];
  const taken = new Set(builtInPresets().map((preset) => preset.label.toLowerCase()));
  const presets: ProcessingPreset[] = [];
  for (const entry of stored) {
    if (!isObject(entry) || typeof entry.label !== "string") continue;
    const label = entry.label.trim();
    if (label === "" || label.length > MAX_LABEL || taken.has(label.toLowerCase())) continue;
    if (typeof entry.id !== "string" || !entry.id.startsWith("custom:") || entry.id.length > 100) continue;
    let settings: ProcessingSettings;
    try {
      settings = normalizeProcessingSettings(entry.settings);
    } catch {
      continue;
    }
    taken.add(label.toLowerCase());
    presets.push({ id: entry.id, label, settings });
  }
  return presets;
}

interface StoredState {
  preset: ProcessingPreset;
  settings: ProcessingSettings;
  outputFolder: string | null;
}

function loadStoredState(presets: ProcessingPreset[]): StoredState | null {
  const stored = readStoredJson(STORAGE_KEYS.processingSettings);
  if (!isObject(stored)) return null;
  const preset = presets.find((entry) => entry.id === stored.presetId) ?? presets[0];
  try {
    const settings = normalizeProcessingSettings(stored.settings === undefined ? preset.settings : stored.settings);
    const outputFolder = typeof stored.outputFolder === "string" ? stored.outputFolder : settings.export.outputFolder ?? null;
    return { preset, settings, outputFolder };
  } catch {
    return null;
  }
}

export function startProcessingSettingsController(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const select = doc.getElementById("studioPresetSelect") as HTMLSelectElement | null;
  const removers: (() => void)[] = [];
  const builtIns = builtInPresets();
  let customPresets = loadCustomPresets();
  const remembered = { maxDetections: 100, frameStride: 1, use360Detection: false };
  let selected: ProcessingPreset = builtIns[0];

  const on = (target: EventTarget | null, type: string, handler: (event: Event) => void) => {
    if (!target) return;
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };
  // The inspector is built once before this controller starts, so its controls are looked up
  // once: a publication runs on every slider input. Each kind of look-up has its own table, so
  // that a look-up makes no key text of its own.
  const found = new Map<string, Map<string, unknown>>();
  const once = <T>(kind: string, key: string, look: () => T): T => {
    let table = found.get(kind);
    if (!table) found.set(kind, (table = new Map()));
    if (!table.has(key)) table.set(key, look());
    return table.get(key) as T;
  };
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => once("id", id, () => doc.getElementById(id)) as T | null;
  const section = (key: string) => once("section", key, () => doc.querySelector<HTMLElement>(`#inspectorScroll .accordion[data-key="${key}"]`));
  const switches = (key: string) => once("switches", key, () => [...(section(key)?.querySelectorAll<HTMLElement>("[data-toggle]") ?? [])]);
  const switchOn = (key: string, index: number) => switches(key)[index]?.classList.contains("on") === true;
  const setSwitch = (key: string, index: number, on: boolean) => {
    const toggle = switches(key)[index];
    if (!toggle) return;
    toggle.classList.toggle("on", on);
    if (toggle.hasAttribute("aria-checked")) toggle.setAttribute("aria-checked", String(on));
  };
  const pills = (group: string) => once("pills", group, () => [...doc.querySelectorAll<HTMLElement>(`#${group} .pill-option`)]);
  const selectedPill = (group: string) => pills(group).find((option) => option.classList.contains("selected"))?.dataset.value;
  const choosePill = (group: string, value: string) => {
    for (const option of pills(group)) {
      const chosen = option.dataset.value === value;
      option.classList.toggle("selected", chosen);
      option.setAttribute("aria-pressed", String(chosen));
    }
  };
  const sliderValue = (id: string, fallback: number) => {
    const input = byId<HTMLInputElement>(id);
    const value = Number(input?.value);
    return input && Number.isFinite(value) ? value : fallback;
  };
  const setSlider = (id: string, value: number) => {
    const input = byId<HTMLInputElement>(id);
    if (input) input.value = String(value);
    const label = byId(id.replace("Slider", "Val"));
    if (label) label.textContent = sliderValueText(id, value);
  };
  const outputControls = () =>
    once("output", "", () => {
      const output = section("output");
      const texts = [...(output?.querySelectorAll<HTMLInputElement>('input[type="text"]') ?? [])];
      return {
        videoQuality: output?.querySelector<HTMLSelectElement>("select") ?? null,
        prefix: texts[0] ?? null,
        suffix: texts[1] ?? null,
        skip: output?.querySelector<HTMLInputElement>('input[type="checkbox"]') ?? null,
      };
    });
  const overlayOptions = () => once("overlays", "", () => [...doc.querySelectorAll<HTMLElement>('.overlay-option[data-group="overlayAsset"]')]);
  const modelButtons = () => once("models", "", () => [...doc.querySelectorAll<HTMLElement>("#detectModel .seg")]);
  const styleCards = () => once("styles", "", () => [...doc.querySelectorAll<HTMLElement>("#blurStyle .style-card")]);
  const normalizeControls = sectionwiseNormalizer();
  const selectedTargets = () =>
    pills("targetType")
      .filter((option) => option.classList.contains("selected"))
      .map((option) => option.dataset.value ?? "")
      .filter((value) => ["face", "body", "plate"].includes(value));

  function readControls(): ProcessingSettings {
    const identification = selectedPill("embeddingType") === "body" ? "body" : "face";
    const selective = switchOn("staff", 0);
    let targets = selectedTargets();
    if (targets.length === 0) targets = ["face"];
    if (selective && !targets.includes(identification)) {
      targets = ["face", "body", "plate"].filter((name) => name === identification || targets.includes(name));
    }
    const thresholds = {
      face: sliderValue("faceConfSlider", 40) / 100,
      head: sliderValue("headConfSlider", 50) / 100,
      body: sliderValue("bodyConfSlider", 35) / 100,
      plate: sliderValue("plateConfSlider", 40) / 100,
    };
    const match = sliderValue("matchSlider", 50) / 100;
    const modelText = (modelButtons().find((button) => button.classList.contains("active"))?.textContent ?? "").trim().toLowerCase();
    const model = modelText === "ultra super" ? "ultra_super" : modelText === "ultra" ? "ultra" : "standard";
    const style = styleCards().find((card) => card.classList.contains("selected"))?.dataset.value;
    const blurType = style === "mosaic" ? "pixelate" : style === "solid" || style === "overlay" || style === "gaussian" ? style : "gaussian";
    let overlayIds: string[] = [];
    if (blurType === "overlay") {
      overlayIds = normalizeOverlaySelection(
        overlayOptions()
          .filter((option) => option.classList.contains("selected"))
          .map((option) => option.dataset.value ?? ""),
      );
      if (overlayIds.length === 0) overlayIds = ["builtin_smiley"];
    }
    const controls = outputControls();
    const quality = controls.videoQuality;
    const qualityText = (quality?.options[quality.selectedIndex]?.textContent ?? "").toLowerCase();
    const videoQuality = qualityText.includes("lossless") ? "lossless" : qualityText.includes("high") ? "high" : "standard";
    return normalizeControls({
      detection: {
        target: targets[0],
        targets,
        model,
        confidence: thresholds[targets[0] as "face" | "body" | "plate"],
        thresholds,
        maxDetections: remembered.maxDetections,
        frameStride: remembered.frameStride,
        use360Detection: switchOn("detect", 0),
        selectiveBlur: selective,
        selectiveBlurTarget: identification,
        staffPolicy: selectedPill("staffMode") === "blur" ? "blur_staff" : "keep_visible",
        staffMatchThreshold: match,
        bodyReidThreshold: match,
      },
      blur: {
        blurType,
        overlayId: overlayIds[0] ?? null,
        overlayIds,
        intensity: sliderValue("intensitySlider", 50),
        padding: sliderValue("paddingSlider", 10),
        feather: sliderValue("featherSlider", 8),
      },
      live: { backgroundBlur: { enabled: switchOn("livebackground", 0), strength: sliderValue("backgroundBlurStrengthSlider", 50) } },
      debug: { drawDebugBoxes: switchOn("blurstyle", 0), latencyLogging: switchOn("blurstyle", 1) },
      export: {
        format: "mp4",
        quality: videoQuality === "lossless" ? "archive" : "balanced",
        imageQuality: sliderValue("qualitySlider", 95),
        videoQuality,
        stripMetadata: true,
        outputFolder: win.__VELLUMO_OUTPUT_FOLDER__ ?? null,
        fileNamePrefix: controls.prefix?.value ?? "",
        fileNameSuffix: controls.suffix?.value ?? "",
        skipAlreadyProcessed: controls.skip?.checked === true,
      },
    });
  }

  function writeTargetDescription(): void {
    const description = byId("targetTypeDesc");
    if (description) description.textContent = targetDescription(selectedTargets());
  }

  function writeTargets(targets: string[]): void {
    let shown = ["face", "body", "plate"].filter((name) => targets.map((entry) => (entry === "head" ? "face" : entry)).includes(name));
    if (shown.length === 0) shown = ["face"];
    for (const option of pills("targetType")) {
      const chosen = shown.includes(option.dataset.value ?? "");
      option.classList.toggle("selected", chosen);
      option.setAttribute("aria-pressed", String(chosen));
    }
    writeTargetDescription();
  }

  // While People is on, the identification target is always among the targets.
  function coupleIdentificationIntoTargets(): void {
    if (!switchOn("staff", 0)) return;
    const identification = selectedPill("embeddingType") === "body" ? "body" : "face";
    const option = pills("targetType").find((entry) => entry.dataset.value === identification);
    if (option && !option.classList.contains("selected")) {
      option.classList.add("selected");
      option.setAttribute("aria-pressed", "true");
    }
    writeTargetDescription();
  }

  function coupleTargetsIntoIdentification(): void {
    if (!switchOn("staff", 0)) return;
    const targets = selectedTargets();
    const identification = selectedPill("embeddingType") === "body" ? "body" : "face";
    if (targets.includes(identification)) return;
    if (targets.includes("body")) choosePill("embeddingType", "body");
    else if (targets.includes("face")) choosePill("embeddingType", "face");
    else {
      setSwitch("staff", 0, false);
      refreshSelectiveBlurDescription(doc);
    }
  }

  function writeOverlays(settings: ProcessingSettings): void {
    const normalized = normalizeOverlaySelection(settings.blur.overlayIds, settings.blur.overlayId);
    const chosen = normalized.length > 0 ? normalized : ["builtin_smiley"];
    const options = overlayOptions();
    const dynamic = options.find((option) => option.hasAttribute("data-overlay-dynamic"));
    const fixedValues = options.filter((option) => option !== dynamic).map((option) => option.dataset.value);
    if (dynamic) {
      if (normalized.length === 1 && !fixedValues.includes(normalized[0])) {
        const custom = normalized[0].startsWith("custom_");
        dynamic.hidden = false;
        dynamic.dataset.value = normalized[0];
        dynamic.dataset.overlayName = custom ? "Custom overlay" : "File overlay";
        dynamic.setAttribute("aria-label", custom ? "Custom overlay" : "File overlay");
        const short = dynamic.querySelector(".overlay-short");
        if (short) short.textContent = custom ? "Custom" : "File";
      } else {
        dynamic.hidden = true;
        dynamic.dataset.value = "";
        dynamic.classList.remove("selected");
      }
    }
    let any = false;
    for (const option of options) {
      const pick = option.dataset.value !== "" && chosen.includes(option.dataset.value ?? "") && !option.hidden;
      option.classList.toggle("selected", pick);
      any ||= pick;
    }
    if (!any) options[0]?.classList.add("selected");
    for (const option of options) option.setAttribute("aria-pressed", String(option.classList.contains("selected")));
    const summary = byId("overlaySelectionSummary");
    if (summary) summary.textContent = overlaySummary(doc);
  }

  function writeControls(settings: ProcessingSettings): void {
    const { detection, blur, live, debug } = settings;
    remembered.maxDetections = detection.maxDetections;
    remembered.frameStride = detection.frameStride;
    remembered.use360Detection = detection.use360Detection;
    writeTargets(detection.targets);
    const modelText = detection.model === "ultra_super" ? "ultra super" : detection.model;
    for (const button of modelButtons()) {
      const active = (button.textContent ?? "").trim().toLowerCase() === modelText;
      button.classList.toggle("active", active);
      button.setAttribute("aria-pressed", String(active));
    }
    setSwitch("detect", 0, detection.use360Detection);
    setSlider("paddingSlider", blur.padding);
    setSlider("featherSlider", blur.feather);
    setSlider("intensitySlider", blur.intensity);
    setSlider("faceConfSlider", Math.round(detection.thresholds.face * 100));
    setSlider("headConfSlider", Math.round(detection.thresholds.head * 100));
    setSlider("bodyConfSlider", Math.round(detection.thresholds.body * 100));
    setSlider("plateConfSlider", Math.round(detection.thresholds.plate * 100));
    const card = blur.blurType === "pixelate" ? "mosaic" : blur.blurType;
    for (const option of styleCards()) {
      const chosen = option.dataset.value === card;
      option.classList.toggle("selected", chosen);
      option.setAttribute("aria-pressed", String(chosen));
    }
    applyStyleState(doc);
    writeOverlays(settings);
    setSwitch("livebackground", 0, live.backgroundBlur.enabled);
    setSlider("backgroundBlurStrengthSlider", live.backgroundBlur.strength);
    setSwitch("blurstyle", 0, debug.drawDebugBoxes);
    setSwitch("blurstyle", 1, debug.latencyLogging);
    setSwitch("staff", 0, detection.selectiveBlur);
    choosePill("embeddingType", detection.selectiveBlurTarget);
    choosePill("staffMode", detection.staffPolicy === "blur_staff" ? "blur" : "keep");
    const match = detection.selectiveBlurTarget === "body" ? detection.bodyReidThreshold : detection.staffMatchThreshold;
    setSlider("matchSlider", Math.round(match * 100));
    setSlider("qualitySlider", settings.export.imageQuality);
    const controls = outputControls();
    if (controls.videoQuality) controls.videoQuality.selectedIndex = ["standard", "high", "lossless"].indexOf(settings.export.videoQuality);
    if (controls.prefix) controls.prefix.value = settings.export.fileNamePrefix;
    if (controls.suffix) controls.suffix.value = settings.export.fileNameSuffix;
    if (controls.skip) controls.skip.checked = settings.export.skipAlreadyProcessed;
    const folder = byId("outputFolderDesc");
    if (folder) folder.textContent = settings.export.outputFolder ?? win.__VELLUMO_OUTPUT_FOLDER__ ?? "Save next to each original file.";
    coupleIdentificationIntoTargets();
    refreshSelectiveBlurDescription(doc);
  }

  function publish(settings: ProcessingSettings): void {
    const detail: SettingsChangedDetail = {
      presetId: selected.id,
      presetLabel: selected.label,
      settings,
      enterprisePayload: payloadOfNormalized(settings),
      updatedAt: new Date().toISOString(),
    };
    win.__VELLUMO_PROCESSING_SETTINGS__ = detail;
    writeStoredJson(STORAGE_KEYS.processingSettings, {
      presetId: detail.presetId,
      settings: detail.settings,
      outputFolder: settings.export.outputFolder ?? null,
    });
    win.dispatchEvent(new CustomEvent("vellumo:settings-changed", { detail }));
  }

  const republish = () => publish(readControls());

  function notice(message: string, error: boolean): void {
    const status = byId("statusText");
    if (status) status.textContent = message;
    win.dispatchEvent(new CustomEvent("vellumo:preset-notice", { detail: { message, error } }));
  }

  function addOption(preset: ProcessingPreset): void {
    if (!select || [...select.options].some((option) => option.value === preset.id)) return;
    const option = doc.createElement("option");
    option.value = preset.id;
    option.textContent = preset.label;
    select.append(option);
  }

  function findPreset(id: string): ProcessingPreset {
    return [...builtIns, ...customPresets].find((preset) => preset.id === id) ?? builtIns[0];
  }

  function selectPreset(): void {
    const value = select?.value ?? "default";
    const id = isBuiltInPresetId(value) || value.startsWith("custom:") ? value : "default";
    selected = findPreset(id);
    writeControls(selected.settings);
    republish();
  }

  function savePreset(): void {
    const answer = win.prompt("Name these settings:", "");
    const name = (answer ?? "").trim();
    if (name === "") return notice("Preset was not saved. Enter a name.", true);
    if (name.length > MAX_LABEL) return notice("Preset name must be 60 characters or fewer.", true);
    const lower = name.toLowerCase();
    if ([...builtIns, ...customPresets].some((preset) => preset.label.toLowerCase() === lower)) {
      return notice(`A preset named “${name}” already exists.`, true);
    }
    const settings = readControls();
    const preset: ProcessingPreset = { id: newCustomPresetId(), label: name, settings };
    const list = [...customPresets, preset];
    const stored = writeStoredJson(
      STORAGE_KEYS.customPresets,
      list.map(({ id, label, settings: entry }) => ({ id, label, settings: entry })),
      { verify: true },
    );
    if (!stored) return notice("Preset could not be saved because local storage is unavailable.", true);
    customPresets = list;
    addOption(preset);
    if (select) select.value = preset.id;
    selected = preset;
    publish(settings);
    notice(`Preset “${name}” saved.`, false);
  }

  // --- start ------------------------------------------------------------------------------

  for (const preset of customPresets) addOption(preset);
  const stored = loadStoredState([...builtIns, ...customPresets]);
  selected = stored?.preset ?? builtIns[0];
  const startSettings = structuredClone(stored?.settings ?? selected.settings);
  // These two have no control and follow the built-in preset.
  if (isBuiltInPresetId(selected.id)) {
    startSettings.detection.maxDetections = selected.settings.detection.maxDetections;
    startSettings.detection.frameStride = selected.settings.detection.frameStride;
  }
  if (select) select.value = selected.id;
  win.__VELLUMO_OUTPUT_FOLDER__ = startSettings.export.outputFolder ?? stored?.outputFolder ?? null;
  writeControls(startSettings);
  republish();

  on(select, "change", selectPreset);
  on(doc.querySelector(".save-preset-btn"), "click", savePreset);
  on(byId("targetType"), "click", (event) => {
    if (!(event.target as Element).closest(".pill-option")) return;
    coupleTargetsIntoIdentification();
    republish();
  });
  on(byId("embeddingType"), "click", (event) => {
    if (!(event.target as Element).closest(".pill-option")) return;
    coupleIdentificationIntoTargets();
    republish();
  });
  for (const group of ["detectModel", "blurStyle", "overlayAssets", "staffMode"]) {
    on(byId(group), "click", (event) => {
      const control = (event.target as Element).closest(".seg, .style-card, .overlay-option, .pill-option");
      if (control) republish();
    });
  }
  for (const id of SLIDERS) on(byId(id), "input", republish);
  on(section("detect"), "click", (event) => {
    const toggle = switches("detect")[0];
    if (toggle && toggle.contains(event.target as Node)) remembered.use360Detection = toggle.classList.contains("on");
    republish();
  });
  for (const [key, index] of [["blurstyle", 0], ["blurstyle", 1], ["livebackground", 0], ["staff", 0]] as const) {
    on(switches(key)[index] ?? null, "click", republish);
  }
  on(section("output"), "input", republish);
  on(section("output"), "change", republish);
  on(win, "vellumo:output-folder-changed", republish);
  on(win, "vellumo:processing-context-changed", republish);

  return () => {
    for (const remove of removers.reverse()) remove();
  };
}
