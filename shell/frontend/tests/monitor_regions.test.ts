import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { zoomScaleText } from "../src/studio/monitor";
import { centredRegion, containedRect, drawnRegion, movedRegion, normalizeRegion, placedBox, resizedRegion } from "../src/studio/region_geometry";
import { installScriptedShell, removeScriptedShell, ScriptedShell } from "./support/scripted_shell";
import { mountUnderFakeTimers, Workspace } from "./support/workspace";

const LINUX = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };

describe("area arithmetic", () => {
  it("keeps a clicked area inside the picture, its right edge at 1 near the right", () => {
    const box = centredRegion({ x: 0.99, y: 0.5 });
    expect(box.width).toBe(0.16);
    expect(box.x + box.width).toBeCloseTo(1, 10);
    expect(box.y).toBeCloseTo(0.41, 10);
  });

  it.each([
    ["a short drag to the right and up", { x: 0.5, y: 0.5 }, { x: 0.51, y: 0.2 }, { x: 0.5, y: 0.2, width: 0.035, height: 0.3 }],
    ["a short drag to the left", { x: 0.5, y: 0.5 }, { x: 0.49, y: 0.9 }, { x: 0.465, y: 0.5, width: 0.035, height: 0.4 }],
    ["a drag past the picture", { x: 0.2, y: 0.2 }, { x: 1.7, y: -3 }, { x: 0.2, y: 0, width: 0.8, height: 0.2 }],
    ["a short drag at the right edge", { x: 0.99, y: 0.5 }, { x: 1, y: 0.6 }, { x: 0.965, y: 0.5, width: 0.035, height: 0.1 }],
  ])("%s", (_name, anchor, pointer, expected) => {
    const box = drawnRegion(anchor, pointer);
    for (const key of ["x", "y", "width", "height"] as const) expect(box[key]).toBeCloseTo(expected[key], 10);
  });

  it("resizes from the nw handle down to the minimum, never past the opposite edges", () => {
    const start = { x: 0.2, y: 0.3, width: 0.4, height: 0.3 };
    const shrunk = resizedRegion(start, "nw", 0.9, 0.9);
    expect(shrunk.x + shrunk.width).toBeCloseTo(0.6, 10);
    expect(shrunk.y + shrunk.height).toBeCloseTo(0.6, 10);
    expect(shrunk.width).toBeCloseTo(0.035, 10);
    expect(shrunk.height).toBeCloseTo(0.035, 10);
    const grown = resizedRegion(start, "se", 5, 5);
    expect([grown.x, grown.y, grown.width, grown.height]).toEqual([0.2, 0.3, 0.8, 0.7]);
    expect(resizedRegion(start, "n", 0.5, -1)).toEqual({ x: 0.2, y: 0, width: expect.closeTo(0.4, 10), height: expect.closeTo(0.6, 10) });
  });

  it("moves an area only within the picture", () => {
    expect(movedRegion({ x: 0.5, y: 0.5, width: 0.2, height: 0.2 }, 0.9, -0.9)).toEqual({ x: 0.8, y: 0, width: 0.2, height: 0.2 });
  });

  it.each([
    [{ x: 0.95, width: 0.3, type: "triangle" }, { x: 0.7, y: 0, width: 0.3, height: 0.18, type: "rect" }],
    [{ width: 0.001, height: "tall", y: 2, type: "ellipse" }, { x: 0, y: expect.closeTo(0.82, 10), width: 0.035, height: 0.18, type: "ellipse" }],
  ])("normalises %j", (raw, expected) => {
    const region = normalizeRegion(raw, 2, 1700000000000);
    expect(region).toMatchObject({ ...expected, normalized: true });
    expect(region.id).toMatch(/^region-1700000000000-2-[0-9a-f]{8}$/);
  });

  it("lines boxes up with a letterboxed picture, not with the empty bands", () => {
    const compare = { left: 0, top: 0, width: 800, height: 600 };
    const picture = containedRect(compare, 1600, 400);
    expect(picture).toEqual({ left: 0, top: 200, width: 800, height: 200 });
    expect(containedRect(compare, 300, 600)).toEqual({ left: 250, top: 0, width: 300, height: 600 });
    const placed = placedBox(compare, picture, { x: 0.25, y: 0.5, width: 0.5, height: 0.5 });
    expect(placed.left).toBeCloseTo(25, 10);
    expect(placed.top).toBeCloseTo(50, 10);
    expect(placed.width).toBeCloseTo(50, 10);
    expect(placed.height).toBeCloseTo(100 / 6, 10);
    expect(placedBox(compare, { left: 10, top: 10, width: 0, height: 0 }, { x: 0.5, y: 0.5, width: 0.1, height: 0.1 })).toEqual({ left: 50, top: 50, width: 10, height: 10 });
  });

  it.each([[100, "1"], [125, "1.25"], [50, "0.5"], [200, "2"]])("zoom %i is written as %s", (zoom, text) => expect(zoomScaleText(zoom)).toBe(text));
});

describe("the monitor and its areas", () => {
  let workspace: Workspace | null = null;
  let shell: ScriptedShell;
  // The compare view and the pictures in it fill 800 x 400 pixels at (100, 50).
  const BOX = { left: 100, top: 50, width: 800, height: 400 };
  const at = (x: number, y: number) => ({ clientX: BOX.left + x * BOX.width, clientY: BOX.top + y * BOX.height });
  const pointer = (target: EventTarget, type: string, x: number, y: number) =>
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, ...at(x, y) }));
  const compare = () => document.getElementById("compare")!;
  const regions = () => [...document.querySelectorAll<HTMLElement>("#compare .region-box")];

  beforeEach(async () => {
    localStorage.clear();
    vi.useFakeTimers();
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ ...BOX, x: BOX.left, y: BOX.top, right: BOX.left + BOX.width, bottom: BOX.top + BOX.height, toJSON: () => ({}) }) as DOMRect,
    );
    shell = installScriptedShell({
      get_runtime_snapshot: LINUX,
      select_media_files: [{ path: "/media/a.png", name: "a.png", kind: "image", size: 10, mimeType: "image/png" }],
      prepare_processing_model: { ok: true, status: "ready", message: "" },
      create_processing_job: { ok: false, jobId: "blocked-1", status: "blocked", message: "Not in this test." },
    });
    workspace = await mountUnderFakeTimers();
    workspace.click("#binAddBtn");
    await vi.advanceTimersByTimeAsync(400);
  });

  afterEach(() => {
    workspace?.unmount();
    workspace = null;
    removeScriptedShell();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const previewRegions = () =>
    shell.calls.filter((call) => call.name === "create_processing_job").map((call) => (call.args.request as { payload: { manual_regions: unknown[] } }).payload.manual_regions);

  it("adds one default area for a press and release without movement, and previews it", async () => {
    workspace!.click('.tool-btn[data-tool="region"]');
    expect(workspace!.byId("regionOptionsBar").classList.contains("show")).toBe(true);
    pointer(compare(), "pointerdown", 0.5, 0.5);
    pointer(window, "pointerup", 0.5, 0.5);
    pointer(compare(), "click", 0.5, 0.5);
    await vi.advanceTimersByTimeAsync(0);
    expect(regions()).toHaveLength(1);
    expect(workspace!.text("regionCount")).toBe("1 area");
    expect(workspace!.text("manualRegionCount")).toBe("1");
    expect(workspace!.text("manualRegionSelected")).toBe("Area 1");
    expect(workspace!.text("statusText")).toBe("Blur area added.");
    expect(regions()[0].style.left).toBe("42%");
    expect(regions()[0].style.width).toBe("16%");
    const before = previewRegions().length;
    await vi.advanceTimersByTimeAsync(150);
    const sent = previewRegions().slice(before);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toEqual([expect.objectContaining({ type: "rect", normalized: true, x: 0.42, width: 0.16, height: 0.18 })]);
  });

  it("draws by dragging, resizes from a handle and moves within the picture", () => {
    workspace!.click('.tool-btn[data-tool="region"]');
    pointer(compare(), "pointerdown", 0.5, 0.5);
    expect(document.body.classList.contains("manual-region-dragging")).toBe(true);
    pointer(window, "pointermove", 0.51, 0.2);
    pointer(window, "pointerup", 0.51, 0.2);
    const region = () => document.querySelector<HTMLElement>(".region-box")!;
    expect(region().style.top).toBe("20%");
    expect(parseFloat(region().style.width)).toBeCloseTo(3.5, 6);
    expect(parseFloat(region().style.height)).toBeCloseTo(30, 6);
    expect(document.body.classList.contains("manual-region-dragging")).toBe(false);

    const handle = region().querySelector(".region-handle.nw")!;
    pointer(handle, "pointerdown", 0.5, 0.2);
    pointer(window, "pointermove", 0.0, 0.0);
    pointer(window, "pointerup", 0.0, 0.0);
    expect(workspace!.text("statusText")).toBe("Blur area resized.");
    expect([region().style.left, region().style.top]).toEqual(["0%", "0%"]);
    expect(parseFloat(region().style.width)).toBeCloseTo(53.5, 6);

    pointer(region(), "pointerdown", 0.2, 0.2);
    pointer(window, "pointermove", 0.9, 0.95);
    pointer(window, "pointerup", 0.9, 0.95);
    expect(workspace!.text("statusText")).toBe("Blur area moved.");
    expect(parseFloat(region().style.left) + parseFloat(region().style.width)).toBeCloseTo(100, 6);
    expect(parseFloat(region().style.top) + parseFloat(region().style.height)).toBeCloseTo(100, 6);
  });

  it("numbers areas by position, deletes with Backspace in a box but not in a text field, and clears all", () => {
    workspace!.click('.tool-btn[data-tool="region"]');
    for (const x of [0.2, 0.7]) pointer(compare(), "click", x, 0.5);
    expect(regions().map((box) => box.getAttribute("aria-label"))).toEqual(["Blur area 1", "Blur area 2"]);
    regions()[0].focus();
    expect(workspace!.text("manualRegionSelected")).toBe("Area 1");
    const field = document.getElementById("outputPrefixInput") as HTMLInputElement;
    field.focus();
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true }));
    expect(regions()).toHaveLength(2);
    regions()[0].focus();
    const press = new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true });
    regions()[0].dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    expect(regions()).toHaveLength(1);
    expect(regions()[0].querySelector(".region-label")?.textContent).toBe("Area 1");
    expect(workspace!.text("statusText")).toBe("Blur area deleted.");

    document.querySelector<HTMLElement>('#regionOptionsBar [data-shape="ellipse"]')!.click();
    pointer(compare(), "click", 0.5, 0.2);
    expect(regions()[1].style.borderRadius).toBe("50%");
    workspace!.click("#clearRegionsBtn");
    expect(regions()).toHaveLength(0);
    expect(workspace!.text("regionCount")).toBe("0 areas");
    expect(workspace!.text("statusText")).toBe("Drawn areas cleared.");
  });

  it("shows the message alone on the blurred side of a picture without a result, never the original", () => {
    const layerOf = (name: string) => document.querySelector<HTMLElement>(`#compare > .${name}`)!;
    const pictures = (name: string) => [...layerOf(name).querySelectorAll("img")].map((image) => image.getAttribute("src"));
    expect(pictures("after")).toHaveLength(1);
    workspace!.click('.tab[data-tab="compare"]');
    expect(pictures("before")).toHaveLength(1);
    expect(pictures("after")).toEqual([]);
    expect(layerOf("after").textContent).toBe("Process this file to generate the blurred output.");
    workspace!.click('.tab[data-tab="preview"]');
    expect(pictures("after")).toHaveLength(1);
  });

  it("keeps the divider within 4 to 96 % across tab switches and zooms in steps of 25 between 50 and 200", () => {
    workspace!.click('.tab[data-tab="compare"]');
    const after = document.querySelector<HTMLElement>("#compare > .after")!;
    expect(after.style.clipPath).toBe("inset(0 0 0 50%)");
    expect(compare().classList.contains("preview-mode")).toBe(false);
    pointer(document.getElementById("divider")!, "pointerdown", 0.3, 0.5);
    pointer(window, "pointermove", -1, 0.5);
    expect(document.getElementById("divider")!.style.left).toBe("4%");
    pointer(window, "pointermove", 5, 0.5);
    pointer(window, "pointerup", 5, 0.5);
    expect(after.style.clipPath).toBe("inset(0 0 0 96%)");
    pointer(window, "pointermove", 0.3, 0.5);
    expect(document.getElementById("divider")!.style.left).toBe("96%");
    workspace!.click('.tab[data-tab="preview"]');
    expect(compare().classList.contains("preview-mode")).toBe(true);
    workspace!.click('.tab[data-tab="compare"]');
    expect(after.style.clipPath).toBe("inset(0 0 0 96%)");

    const zoomIn = document.querySelector<HTMLButtonElement>('[data-zoom-action="in"]')!;
    for (let step = 0; step < 8; step += 1) zoomIn.click();
    expect(workspace!.text("zoomLabel")).toBe("200%");
    expect(zoomIn.disabled).toBe(true);
    expect(workspace!.byId("previewPane").style.getPropertyValue("--canvas-zoom")).toBe("2");
    expect(workspace!.byId("stage").classList.contains("is-zoomed")).toBe(true);
    workspace!.click('[data-zoom-action="fit"]');
    expect(workspace!.text("zoomLabel")).toBe("100%");
    workspace!.click('.tool-btn[data-tool="zoom"]');
    expect(workspace!.text("zoomLabel")).toBe("125%");
    for (let step = 0; step < 4; step += 1) workspace!.click('[data-zoom-action="out"]');
    expect(workspace!.text("zoomLabel")).toBe("50%");
    expect(document.querySelector<HTMLButtonElement>('[data-zoom-action="out"]')!.disabled).toBe(true);
  });
});
