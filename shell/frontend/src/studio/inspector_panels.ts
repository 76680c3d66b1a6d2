// The inspector's four panels of collapsible sections: their markup, each control's local
// behaviour (selection, value labels, enabling, mode scoping) and the two folder pickers. What
// the controls mean as settings is the settings controller's business.
import { desktopRuntimePresent } from "../bridge/native_shell";
import { writeText } from "../helpers/dom_text";
import { errorText } from "../helpers/values";
import type { StudioContext } from "./studio_context";

interface SectionDefinition {
  key: string;
  title: string;
  badge?: string;
  open: boolean;
  mode?: "live";
  body: string;
  after?: (context: StudioContext, section: HTMLElement) => void;
}

export const PANELS: { key: string; sections: string[] }[] = [
  { key: "effects", sections: ["targets", "blurstyle", "detect", "livebackground"] },
  { key: "people", sections: ["staff"] },
  { key: "manual", sections: ["manual"] },
  { key: "output", sections: ["output"] },
];

const SELECTIVE_ON =
  "Blur & save the video, choose who stays visible, then save the updated video. Finding people for review may take longer.";
const SELECTIVE_OFF =
  "Turn this on before Blur & save to choose who stays visible afterward. Finding people for review may take longer.";
export const FEATHER_HELP_ON = "Softens the outside edge while keeping the covered area hidden.";
export const FEATHER_HELP_STICKERS = "Stickers keep their own edges, so this setting is off.";

const icon = (name: string) => `<span class="icon icon-${name}" aria-hidden="true"></span>`;

function switchRow(label: string, on: boolean, accessible?: string): string {
  const aria = accessible ? ` aria-label="${accessible}"` : ` aria-label="${label}"`;
  return `<div class="control-row"><span class="control-label">${label}</span>
    <button type="button" class="switch${on ? " on" : ""}" data-toggle role="switch" aria-checked="${on}"${aria}><span class="switch-knob"></span></button></div>`;
}

function slider(id: string, label: string, min: number, max: number, value: number, valueText: string, ends?: [string, string], accessible?: string): string {
  const endLabels = ends ? `<div class="slider-ends"><span>${ends[0]}</span><span>${ends[1]}</span></div>` : "";
  return `<div class="slider-field"><div class="slider-head"><label for="${id}">${label}</label><span class="slider-value" id="${id.replace("Slider", "Val")}">${valueText}</span></div>
    <input type="range" id="${id}" min="${min}" max="${max}" value="${value}"${accessible ? ` aria-label="${accessible}"` : ""} />${endLabels}</div>`;
}

function pill(value: string, label: string, selected: boolean, iconName?: string): string {
  return `<button type="button" class="pill-option${selected ? " selected" : ""}" data-value="${value}" aria-pressed="${selected}">${iconName ? icon(iconName) : ""}<span>${label}</span></button>`;
}

interface OverlayOption {
  value: string;
  slot: "full-face" | "eyewear" | "headwear" | "face_covering";
  art: string;
  short: string;
  name: string;
  label: string;
}

const OVERLAY_OPTIONS: OverlayOption[] = [
  { value: "builtin_smiley", slot: "full-face", art: "😀", short: "Smiley", name: "Smiley", label: "Smiley emoji" },
  { value: "builtin_anonymous", slot: "full-face", art: "🎭", short: "Anon", name: "Anonymous", label: "Anonymous mask" },
  { value: "builtin_redact", slot: "full-face", art: '<span class="overlay-mark">R</span>', short: "Redact", name: "Redact", label: "Redacted face" },
  { value: "builtin_sunglasses", slot: "eyewear", art: "🕶️", short: "Shades", name: "Sunglasses", label: "Sunglasses accessory" },
  { value: "builtin_round_glasses", slot: "eyewear", art: "👓", short: "Round", name: "Round Glasses", label: "Round glasses accessory" },
  { value: "builtin_aviators", slot: "eyewear", art: "😎", short: "Aviators", name: "Aviators", label: "Aviator sunglasses accessory" },
  { value: "builtin_cap", slot: "headwear", art: "🧢", short: "Cap", name: "Cap", label: "Baseball cap accessory" },
  { value: "builtin_beanie", slot: "headwear", art: "🧶", short: "Beanie", name: "Beanie", label: "Knit beanie accessory" },
  { value: "builtin_cowboy_hat", slot: "headwear", art: "🤠", short: "Cowboy", name: "Cowboy Hat", label: "Cowboy hat accessory" },
  { value: "builtin_mask", slot: "face_covering", art: "😷", short: "Mask", name: "Face Mask", label: "Protective face mask accessory" },
  { value: "builtin_respirator", slot: "face_covering", art: '<span class="overlay-mark">N95</span>', short: "N95", name: "N95 Respirator", label: "N95 respirator accessory" },
  { value: "builtin_bandana", slot: "face_covering", art: "🧣", short: "Bandana", name: "Bandana", label: "Bandana face covering accessory" },
  { value: "builtin_beard", slot: "face_covering", art: '<img src="/overlays/accessory_beard.png" width="48" height="32" alt="" />', short: "Full Beard", name: "Full Beard", label: "Full Beard accessory" },
  { value: "builtin_mustache", slot: "face_covering", art: '<img src="/overlays/accessory_mustache.png" width="48" height="32" alt="" />', short: "Mustache", name: "Mustache", label: "Mustache accessory" },
];

function overlayButton(option: OverlayOption, selected: boolean): string {
  return `<button type="button" class="overlay-option${selected ? " selected" : ""}" data-group="overlayAsset" data-value="${option.value}" data-overlay-slot="${option.slot}" data-overlay-name="${option.name}" aria-label="${option.label}" aria-pressed="${selected}"><span class="overlay-art">${option.art}</span><span class="overlay-short">${option.short}</span></button>`;
}

function overlayGroup(title: string, slot: OverlayOption["slot"], withDynamic = false): string {
  const options = OVERLAY_OPTIONS.filter((option) => option.slot === slot).map((option) => overlayButton(option, option.value === "builtin_smiley"));
  if (withDynamic) {
    options.push(
      `<button type="button" class="overlay-option" data-group="overlayAsset" data-value="" data-overlay-slot="full-face" data-overlay-name="Custom overlay" data-overlay-dynamic aria-label="Custom overlay" aria-pressed="false" hidden><span class="overlay-art"><span class="overlay-mark">IMG</span></span><span class="overlay-short">Custom</span></button>`,
    );
  }
  return `<div class="overlay-group"><div class="overlay-group-title">${title}</div><div class="overlay-grid">${options.join("")}</div></div>`;
}

function styleCard(value: string, title: string, selected: boolean): string {
  return `<div class="style-card${selected ? " selected" : ""}" role="button" tabindex="0" data-value="${value}" aria-pressed="${selected}"><span class="style-swatch style-${value}" aria-hidden="true"></span><span class="style-title">${title}</span></div>`;
}

const SECTIONS: SectionDefinition[] = [
  {
    key: "targets",
    title: "What to blur",
    open: true,
    body: `<div class="pill-group" id="targetType" data-group="targetType" role="group" aria-label="What to blur">
        ${pill("face", "Face", true, "face")}${pill("body", "Body", false, "body")}${pill("plate", "Plate", false, "plate")}</div>
      <p class="field-desc" id="targetTypeDesc">Detecting: Face.</p>
      <div class="field-head">Detection accuracy <span class="info-icon" title="More accurate options may take longer." aria-label="More accurate options may take longer.">i</span></div>
      <div class="segmented" id="detectModel" role="group" aria-label="Detection accuracy">
        <button type="button" class="seg active" data-model="standard" aria-pressed="true">Standard</button>
        <button type="button" class="seg" data-model="ultra" aria-pressed="false">Ultra</button>
        <button type="button" class="seg" data-model="ultra_super" aria-pressed="false">Ultra Super</button></div>`,
    after: wireTargets,
  },
  {
    key: "detect",
    title: "Detection sensitivity",
    open: false,
    body: `${switchRow("360° Detection", false)}
      <p class="field-note">Lower values find more matches. Higher values are stricter.</p>
      ${slider("faceConfSlider", "Face", 0, 100, 40, "0.40", ["More", "Stricter"])}
      ${slider("headConfSlider", "Head", 0, 100, 50, "0.50", ["More", "Stricter"])}
      ${slider("bodyConfSlider", "Body", 0, 100, 35, "0.35", ["More", "Stricter"])}
      ${slider("plateConfSlider", "Plate", 0, 100, 40, "0.40", ["More", "Stricter"])}`,
  },
  {
    key: "blurstyle",
    title: "Choose a style",
    open: true,
    body: `<div class="style-grid" id="blurStyle" data-group="blurStyle" role="group" aria-label="Choose a style">
        ${styleCard("gaussian", "Soft blur", true)}${styleCard("mosaic", "Pixelate", false)}${styleCard("solid", "Solid cover", false)}${styleCard("overlay", "Stickers", false)}</div>
      <div class="overlay-assets" id="overlayAssets" hidden>
        <div class="field-head">Choose your stickers</div>
        <p class="field-desc">Combine a hat, glasses, and a face covering, or choose one sticker to cover the whole face.</p>
        ${overlayGroup("Full-face sticker", "full-face", true)}${overlayGroup("Eyewear", "eyewear")}${overlayGroup("Headwear", "headwear")}${overlayGroup("Face covering &amp; facial hair", "face_covering")}
        <p class="field-desc" id="overlaySelectionSummary" aria-live="polite">Full-face sticker: Smiley.</p>
        <p class="field-note">All stickers are included and work offline.</p></div>
      ${slider("intensitySlider", "Strength", 0, 100, 50, "50%")}
      ${slider("paddingSlider", "Extra face coverage", 0, 100, 10, "10%")}
      <div id="featherControl">${slider("featherSlider", "Soft edges", 0, 40, 8, "8%", ["Sharp", "Soft"])}
        <p class="field-note" id="featherHelp">${FEATHER_HELP_ON}</p></div>
      <details class="troubleshooting"><summary>Troubleshooting</summary>
        ${switchRow("Show detected areas", false)}${switchRow("Log processing time", false)}</details>`,
    after: wireBlurStyle,
  },
  {
    key: "livebackground",
    title: "Background Blur",
    badge: "LIVE",
    open: true,
    mode: "live",
    body: `${switchRow("Enabled", false, "Background blur")}
      <p class="field-desc">Blur the camera background while keeping people in focus. Face, body, and plate privacy blur still applies.</p>
      <div class="field-head">Blur Strength</div>
      ${slider("backgroundBlurStrengthSlider", "Strength", 0, 100, 50, "50%", undefined, "Background blur strength")}
      <p class="field-note">Blurring the background may slow down the live preview.</p>`,
  },
  {
    key: "staff",
    title: "Who stays visible",
    open: true,
    body: `<div class="staff-batch" data-mode-scope="batch">
        ${switchRow("Enabled", true)}
        <p class="field-desc" id="selectiveBlurDesc">Blur &amp; save first, review people in the processed result, set rules, then export the updated video.</p>
        <div class="field-head">Identify people by</div>
        <div class="pill-group" id="embeddingType" data-group="embeddingType" role="group" aria-label="Identify people by">${pill("face", "Face", true)}${pill("body", "Body", false)}</div>
        <div class="field-head">Recognized staff</div>
        <div class="pill-group" id="staffMode" data-group="staffMode" role="group" aria-label="Recognized staff">${pill("keep", "Keep Visible", true)}${pill("blur", "Blur Staff", false)}</div>
        <button type="button" class="btn btn-wide" id="reviewPeopleBtn">Review people after processing</button>
        <div class="selection-roster" id="selectionRoster" aria-label="People and selective blur rules" role="region">
          <div class="roster-head"><span class="roster-title">People &amp; rules</span><span class="roster-count" id="selectionRuleCount">0 people</span></div>
          <p class="field-desc" id="selectionRosterContext"></p>
          <ul class="roster-list" id="selectionRuleList"></ul>
          <button type="button" class="btn btn-ghost" id="clearIdentityRulesBtn">Reset custom rules</button></div>
        <p class="field-note">Plates stay blurred by default and cannot receive a keep-visible rule.</p>
        <div class="field-head">Staff Gallery</div>
        <button type="button" class="btn btn-wide" id="selectStaffGalleryBtn">${icon("folder")}<span>Select Gallery Folder</span></button>
        <p class="path-text" id="staffGalleryPath">No staff gallery selected</p>
        <p class="field-note">Only photos in this folder are used to recognize staff. Vellumo does not save separate photos of unrecognized people.</p>
        <div class="field-head">Match sensitivity</div>
        ${slider("matchSlider", "Sensitivity", 0, 100, 60, "0.60")}</div>
      <div class="live-people" id="livePeopleRoster" data-mode-scope="live">
        <div class="roster-head"><span class="roster-title">People in view</span><span class="roster-count" id="livePeopleCount">0 people</span></div>
        <p class="field-desc" id="livePeopleContext">Start the camera to find people.</p>
        <ul class="roster-list" id="livePeopleList"></ul>
        <p class="field-note">Everyone starts blurred. Unblur only after they give permission.</p></div>`,
    after: wireStaff,
  },
  {
    key: "output",
    title: "Output",
    open: true,
    body: `<div class="field-head">Save location</div>
      <button type="button" class="btn btn-wide" id="setOutputFolderBtn">${icon("folder")}<span>Choose a folder</span></button>
      <p class="path-text" id="outputFolderDesc">Save next to each original file.</p>
      <div class="field-head">Saved Result</div>
      <p class="path-text" id="outputResultPath">Choose a file to see its saved result.</p>
      <button type="button" class="btn btn-accent btn-wide" id="exportUpdatedVideoBtn" hidden>Export updated video</button>
      <div class="button-row">
        <button type="button" class="btn" id="openOutputBtn" title="Open saved output" disabled>${icon("open")}<span>Open</span></button>
        <button type="button" class="btn" id="revealOutputBtn" title="Show saved output in folder" disabled>${icon("folder")}<span>Show folder</span></button>
        <button type="button" class="btn" id="saveOutputAsBtn" title="Save another copy of the output" disabled>${icon("save")}<span>Save copy...</span></button></div>
      <div class="field-head">Image Quality</div>
      ${slider("qualitySlider", "Quality", 1, 100, 95, "95%")}
      <div class="field-head"><label for="videoQualitySelect">Video Quality</label></div>
      <select id="videoQualitySelect" class="select"><option>Standard (default)</option><option>High</option><option>Lossless</option></select>
      <div class="field-head">File names</div>
      <input type="text" class="text-input" id="outputPrefixInput" aria-label="Add before the name" placeholder="e.g. blurred_" />
      <input type="text" class="text-input" id="outputSuffixInput" aria-label="Add after the name" placeholder="e.g. _done" />
      <label class="check-row"><input type="checkbox" id="skipProcessedCheckbox" /><span>Skip files already blurred</span></label>`,
    after: wireOutput,
  },
  {
    key: "manual",
    title: "Areas you draw",
    open: true,
    body: `<p class="field-desc">Draw over anything you want to hide. Select an area to move, resize, or delete it.</p>
      <button type="button" class="btn btn-wide" id="studioDrawRegionBtn">Draw an area</button>
      <div class="info-row"><span>Areas on this file</span><span id="manualRegionCount">0</span></div>
      <div class="info-row"><span>Selected area</span><span id="manualRegionSelected">None</span></div>
      <p class="field-note">Choose Rectangle or Ellipse above the preview, then draw over the area you want to cover.</p>`,
  },
];

export function setPanelShown(element: HTMLElement, shown: boolean): void {
  element.hidden = !shown;
  element.inert = !shown;
  element.setAttribute("aria-hidden", shown ? "false" : "true");
}

// Builds every panel into inspectorScroll and wires the sections.
export function buildInspector(context: StudioContext): void {
  const { doc } = context;
  const scroll = doc.getElementById("inspectorScroll");
  if (!scroll) return;
  scroll.replaceChildren();
  const sectionsByKey = new Map(SECTIONS.map((section) => [section.key, section]));
  PANELS.forEach((panel, index) => {
    const container = doc.createElement("div");
    container.id = `studio-panel-${panel.key}`;
    container.className = "inspector-panel";
    container.dataset.inspectorPanel = panel.key;
    container.setAttribute("role", "tabpanel");
    container.setAttribute("aria-labelledby", `studio-tab-${panel.key}`);
    setPanelShown(container, index === 0);
    for (const key of panel.sections) {
      const definition = sectionsByKey.get(key)!;
      const section = doc.createElement("section");
      section.className = `accordion${definition.open ? " open" : ""}`;
      section.dataset.key = key;
      if (definition.mode) section.dataset.modeScope = definition.mode;
      const badge = definition.badge ? `<span class="badge">${definition.badge}</span>` : "";
      section.innerHTML = `<button type="button" class="accordion-header" aria-expanded="${definition.open}" aria-controls="studio-section-${key}"><span class="accordion-title">${definition.title}</span>${badge}<span class="chevron" aria-hidden="true"></span></button>
        <div class="accordion-body" id="studio-section-${key}">${definition.body}</div>`;
      const header = section.querySelector<HTMLButtonElement>(".accordion-header")!;
      header.addEventListener("click", () => {
        const open = section.classList.toggle("open");
        header.setAttribute("aria-expanded", String(open));
      });
      container.append(section);
    }
    scroll.append(container);
  });
  wireSwitches(scroll);
  wireChoiceGroups(scroll);
  wireValueLabels(scroll);
  for (const definition of SECTIONS) {
    const section = scroll.querySelector<HTMLElement>(`.accordion[data-key="${definition.key}"]`);
    if (section && definition.after) definition.after(context, section);
  }
  context.features.refreshSavedResult();
  applyModeScoping(doc, context.state.mode);
}

const CONTROL_SELECTOR = "button, input, select, textarea, [data-toggle]";

// Elements of the other mode are hidden, inert and their controls disabled; their own disabled
// state is remembered once and given back when the mode returns.
export function applyModeScoping(doc: Document, mode: string): void {
  for (const scoped of doc.querySelectorAll<HTMLElement>("[data-mode-scope]")) {
    const shown = scoped.dataset.modeScope === mode;
    scoped.hidden = !shown;
    scoped.inert = !shown;
    scoped.setAttribute("aria-hidden", shown ? "false" : "true");
    for (const control of scoped.querySelectorAll<HTMLElement>(CONTROL_SELECTOR)) {
      const isSwitch = control.hasAttribute("data-toggle");
      if (!shown) {
        if (!control.hasAttribute("data-mode-was-disabled")) {
          control.setAttribute("data-mode-was-disabled", String((control as HTMLButtonElement).disabled === true));
          const aria = control.getAttribute("aria-disabled");
          if (aria !== null) control.setAttribute("data-mode-was-aria-disabled", aria);
        }
        if ("disabled" in control) (control as HTMLButtonElement).disabled = true;
        control.setAttribute("aria-disabled", "true");
      } else if (control.hasAttribute("data-mode-was-disabled")) {
        if ("disabled" in control) (control as HTMLButtonElement).disabled = control.getAttribute("data-mode-was-disabled") === "true";
        const aria = control.getAttribute("data-mode-was-aria-disabled");
        if (aria !== null) control.setAttribute("aria-disabled", aria);
        else if (isSwitch) control.setAttribute("aria-disabled", "false");
        else control.removeAttribute("aria-disabled");
        control.removeAttribute("data-mode-was-disabled");
        control.removeAttribute("data-mode-was-aria-disabled");
      }
    }
  }
}

// Opens the People section and asks the tabs to show its panel.
export function openPeopleSection(context: StudioContext, scroll: boolean): void {
  const section = context.doc.querySelector<HTMLElement>('#inspectorScroll .accordion[data-key="staff"]');
  if (!section) return;
  section.classList.add("open");
  section.querySelector(".accordion-header")?.setAttribute("aria-expanded", "true");
  context.win.dispatchEvent(new CustomEvent("vellumo:inspector-section", { detail: { section: "people" } }));
  if (scroll) section.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
}

function wireSwitches(root: HTMLElement): void {
  for (const toggle of root.querySelectorAll<HTMLElement>("[data-toggle]")) {
    // Capture phase, so listeners of the settings controller see the new state.
    toggle.addEventListener(
      "click",
      (event) => {
        if (toggle.getAttribute("aria-disabled") === "true") {
          event.stopImmediatePropagation();
          event.preventDefault();
          return;
        }
        const on = toggle.classList.toggle("on");
        if (toggle.hasAttribute("aria-checked")) toggle.setAttribute("aria-checked", String(on));
      },
      true,
    );
  }
}

function wireChoiceGroups(root: HTMLElement): void {
  for (const group of root.querySelectorAll<HTMLElement>("#embeddingType, #staffMode")) {
    group.addEventListener("click", (event) => {
      const option = (event.target as Element).closest<HTMLElement>(".pill-option");
      if (!option || !group.contains(option)) return;
      for (const other of group.querySelectorAll<HTMLElement>(".pill-option")) {
        other.classList.toggle("selected", other === option);
        other.setAttribute("aria-pressed", String(other === option));
      }
    });
  }
  const model = root.querySelector<HTMLElement>("#detectModel");
  model?.addEventListener("click", (event) => {
    const button = (event.target as Element).closest<HTMLElement>(".seg");
    if (!button) return;
    for (const other of model.querySelectorAll<HTMLElement>(".seg")) {
      other.classList.toggle("active", other === button);
      other.setAttribute("aria-pressed", String(other === button));
    }
  });
  const styles = root.querySelector<HTMLElement>("#blurStyle");
  if (styles) {
    styles.addEventListener("click", (event) => {
      const card = (event.target as Element).closest<HTMLElement>(".style-card");
      if (!card) return;
      for (const other of styles.querySelectorAll<HTMLElement>(".style-card")) {
        other.classList.toggle("selected", other === card);
        other.setAttribute("aria-pressed", String(other === card));
      }
    });
    styles.addEventListener("keydown", (event) => {
      const card = (event.target as Element).closest<HTMLElement>(".style-card");
      if (!card || (event.key !== "Enter" && event.key !== " ")) return;
      event.preventDefault();
      card.click();
    });
  }
}

const TWO_DECIMAL_SLIDERS = ["faceConfSlider", "headConfSlider", "bodyConfSlider", "plateConfSlider", "matchSlider"];

export function sliderValueText(id: string, value: number): string {
  return TWO_DECIMAL_SLIDERS.includes(id) ? (value / 100).toFixed(2) : `${value}%`;
}

function wireValueLabels(root: HTMLElement): void {
  for (const input of root.querySelectorAll<HTMLInputElement>('input[type="range"]')) {
    const label = root.querySelector<HTMLElement>(`#${input.id.replace("Slider", "Val")}`);
    input.addEventListener("input", () => {
      writeText(label, sliderValueText(input.id, Number(input.value)));
    });
  }
}

const TARGET_NAMES: Record<string, string> = { face: "Face", body: "Body", plate: "License Plate" };

export function targetDescription(targets: string[]): string {
  return `Detecting: ${["face", "body", "plate"].filter((name) => targets.includes(name)).map((name) => TARGET_NAMES[name]).join(", ")}.`;
}

function wireTargets(context: StudioContext, section: HTMLElement): void {
  const group = section.querySelector<HTMLElement>("#targetType")!;
  // Capture phase: the toggle is done before the settings controller reads the pills.
  group.addEventListener(
    "click",
    (event) => {
      const option = (event.target as Element).closest<HTMLElement>(".pill-option");
      if (!option || !group.contains(option)) return;
      option.classList.toggle("selected");
      const options = [...group.querySelectorAll<HTMLElement>(".pill-option")];
      if (!options.some((entry) => entry.classList.contains("selected"))) options[0]?.classList.add("selected");
      for (const entry of options) entry.setAttribute("aria-pressed", String(entry.classList.contains("selected")));
      const description = context.doc.getElementById("targetTypeDesc");
      if (description) {
        description.textContent = targetDescription(options.filter((entry) => entry.classList.contains("selected")).map((entry) => entry.dataset.value ?? ""));
      }
    },
    true,
  );
}

const SLOT_LABEL_ORDER = ["headwear", "face_covering", "eyewear"];

export function overlaySummary(root: ParentNode): string {
  const selected = [...root.querySelectorAll<HTMLElement>('.overlay-option[data-group="overlayAsset"].selected')];
  const nameOf = (option: HTMLElement) => option.dataset.overlayName || option.querySelector(".overlay-short")?.textContent || "Overlay";
  const fullFace = selected.find((option) => (option.dataset.overlaySlot || "full-face") === "full-face");
  if (fullFace) return `Full-face sticker: ${nameOf(fullFace)}.`;
  const accessories = SLOT_LABEL_ORDER.flatMap((slot) =>
    selected.filter((option) => option.dataset.overlaySlot === slot).map((option) => `${nameOf(option)} (${slot.replace("_", " ")})`),
  );
  return accessories.length > 0 ? `Selected accessories: ${accessories.join(", ")}.` : "No accessory selected.";
}

// The sticker block, the soft-edge slider and its help follow the chosen style.
export function applyStyleState(doc: Document): void {
  const style = doc.querySelector<HTMLElement>("#blurStyle .style-card.selected")?.dataset.value;
  const stickers = style === "overlay";
  const assets = doc.getElementById("overlayAssets");
  if (assets) assets.hidden = !stickers;
  const feather = doc.getElementById("featherSlider") as HTMLInputElement | null;
  if (feather) feather.disabled = stickers;
  doc.getElementById("featherControl")?.classList.toggle("is-disabled", stickers);
  const help = doc.getElementById("featherHelp");
  if (help) help.textContent = stickers ? FEATHER_HELP_STICKERS : FEATHER_HELP_ON;
}

function wireBlurStyle(context: StudioContext, section: HTMLElement): void {
  const { doc } = context;
  section.querySelector("#blurStyle")?.addEventListener("click", () => applyStyleState(doc));
  const summary = doc.getElementById("overlaySelectionSummary");
  const options = () => [...section.querySelectorAll<HTMLElement>('.overlay-option[data-group="overlayAsset"]')];
  const update = () => {
    for (const option of options()) option.setAttribute("aria-pressed", String(option.classList.contains("selected")));
    if (summary) summary.textContent = overlaySummary(section);
  };
  section.querySelector("#overlayAssets")?.addEventListener(
    "click",
    (event) => {
      const clicked = (event.target as Element).closest<HTMLElement>('.overlay-option[data-group="overlayAsset"]');
      if (!clicked) return;
      const slot = clicked.dataset.overlaySlot || "full-face";
      const wasSelected = clicked.classList.contains("selected");
      for (const option of options()) {
        const optionSlot = option.dataset.overlaySlot || "full-face";
        if (optionSlot === "full-face" || optionSlot === slot || slot === "full-face") option.classList.remove("selected");
      }
      if (slot === "full-face" || !wasSelected) clicked.classList.add("selected");
      if (!options().some((option) => option.classList.contains("selected"))) {
        const fallback = wasSelected && slot !== "full-face" ? clicked : options().find((option) => option.dataset.value === "builtin_smiley") ?? options()[0];
        fallback?.classList.add("selected");
      }
      update();
    },
    true,
  );
  update();
  applyStyleState(doc);
}

export function refreshSelectiveBlurDescription(doc: Document): void {
  const toggle = doc.querySelector<HTMLElement>('#inspectorScroll .accordion[data-key="staff"] [data-toggle]');
  const description = doc.getElementById("selectiveBlurDesc");
  if (toggle && description) description.textContent = toggle.classList.contains("on") ? SELECTIVE_ON : SELECTIVE_OFF;
}

function wireStaff(context: StudioContext, section: HTMLElement): void {
  const { doc } = context;
  const toggle = section.querySelector<HTMLElement>("[data-toggle]");
  toggle?.addEventListener("click", () => {
    if (toggle.classList.contains("on")) openPeopleSection(context, false);
    // After the settings controller's own handling of the same click.
    setTimeout(() => refreshSelectiveBlurDescription(doc), 0);
  });
  refreshSelectiveBlurDescription(doc);
  section.querySelector("#selectStaffGalleryBtn")?.addEventListener("click", () => void chooseStaffGallery(context));
}

let staffGalleryInput: HTMLInputElement | null = null;

// Only a folder chosen through the desktop's picker can reach the processor. The browser's
// folder input serves only without one, and says so instead of claiming a gallery.
async function chooseStaffGallery(context: StudioContext): Promise<void> {
  const { doc, state } = context;
  const bridge = context.bridge();
  const pathText = doc.getElementById("staffGalleryPath");
  if (desktopRuntimePresent() && bridge?.selectFolder) {
    let chosen: unknown;
    try {
      chosen = await bridge.selectFolder("Select Staff Gallery Folder");
    } catch (error) {
      context.logLine(`Staff gallery picker failed: ${errorText(error)}`, true);
      return;
    }
    if (typeof chosen !== "string" || chosen === "") return;
    state.staffGalleryPath = chosen;
    if (pathText) pathText.textContent = chosen;
    context.setStatus("Staff gallery folder selected.", false);
    context.logLine(`Staff gallery folder selected: ${chosen}`);
    context.features.staffGalleryChanged();
    return;
  }
  if (!staffGalleryInput || !staffGalleryInput.isConnected) {
    staffGalleryInput = doc.createElement("input");
    staffGalleryInput.type = "file";
    staffGalleryInput.multiple = true;
    staffGalleryInput.accept = "image/*";
    staffGalleryInput.setAttribute("webkitdirectory", "");
    staffGalleryInput.style.display = "none";
    doc.body.append(staffGalleryInput);
    staffGalleryInput.addEventListener("change", () => {
      const count = staffGalleryInput?.files?.length ?? 0;
      if (count > 0) {
        const noun = `staff reference image${count === 1 ? "" : "s"}`;
        if (pathText) pathText.textContent = `${count} ${noun} chosen in the browser - not used for processing`;
        context.setStatus("Staff galleries need the desktop app's folder picker.", false);
        context.logLine(`Staff gallery of ${count} image file${count === 1 ? "" : "s"} chosen in the browser cannot be used for processing.`, true);
      } else {
        if (pathText) pathText.textContent = "No staff gallery selected";
        context.setStatus("No staff gallery selected.", false);
        context.logLine("Staff gallery selection cleared.");
      }
    });
  }
  staffGalleryInput.click();
}

function wireOutput(context: StudioContext, section: HTMLElement): void {
  section.querySelector("#setOutputFolderBtn")?.addEventListener("click", () => void chooseOutputFolder(context));
}

async function chooseOutputFolder(context: StudioContext): Promise<void> {
  const { doc, state, win } = context;
  const description = doc.getElementById("outputFolderDesc");
  const bridge = context.bridge();
  if (desktopRuntimePresent() && bridge?.selectFolder) {
    try {
      const chosen = await bridge.selectFolder("Select Vellumo Save location");
      if (typeof chosen !== "string" || chosen === "") return;
      state.outputFolder = chosen;
      win.__VELLUMO_OUTPUT_FOLDER__ = chosen;
      win.dispatchEvent(new CustomEvent("vellumo:output-folder-changed"));
      if (description) description.textContent = chosen;
      context.setStatus("Output folder selected.", false);
      context.logLine(`Output folder selected: ${chosen}`);
      return;
    } catch (error) {
      context.logLine(`Output folder picker failed: ${errorText(error)}`, true);
    }
  }
  if (description) description.textContent = "Output folder selection requires the native file-system backend.";
  context.setStatus("Output folder picker is not configured.", false);
  context.logLine("Output folder picker is not configured for this build.", true);
}
