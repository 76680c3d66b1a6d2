// Hand-drawn blur areas on the monitor: the boxes over the picture, drawing, moving and resizing
// them with the pointer, the region options bar and its counters, and every edit that changes an
// item's list (each one re-previews the item).
import {
  centredRegion,
  drawnRegion,
  insidePicture,
  ManualRegion,
  MIN_REGION_SIDE,
  movedRegion,
  newRegionId,
  normalizeRegion,
  placedBox,
  plainRect,
  Point,
  pointerInPicture,
  REGION_HANDLES,
  RegionHandle,
  RegionShape,
  resizedRegion,
  Box,
} from "./region_geometry";
import type { StudioController } from "./studio_controller";
import type { PictureRect, StudioFeatures } from "./studio_context";

export type { ManualRegion } from "./region_geometry";

export interface RegionDrag {
  regionId: string;
  itemId: string;
  mode: "draw" | "move" | "resize";
  handle: RegionHandle | null;
  startX: number;
  startY: number;
  start: Box;
  anchor: Point | null;
  rect: PictureRect;
  hasMoved: boolean;
}

// A drag counts as a move only beyond this many pixels.
const MOVE_THRESHOLD_PX = 3;
const NON_TEXT_INPUTS = ["button", "checkbox", "radio", "range", "color", "file", "submit", "reset", "image"];

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || target.isContentEditable) return true;
  return target instanceof HTMLInputElement && !NON_TEXT_INPUTS.includes(target.type);
}

export function startManualRegions(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state, features } = studio;
  const byId = (id: string) => doc.getElementById(id);

  function regionsOf(itemId: string): ManualRegion[] {
    let list = state.manualRegionsByMedia.get(itemId);
    if (!list) {
      list = [];
      state.manualRegionsByMedia.set(itemId, list);
    }
    return list;
  }

  function selectedShape(): RegionShape {
    const pill = doc.querySelector<HTMLElement>("#regionOptionsBar [data-shape].selected");
    return pill?.dataset.shape === "ellipse" ? "ellipse" : "rect";
  }

  function position(box: HTMLElement, region: Box): void {
    const placed = placedBox(plainRect(byId("compare")), features.pictureRect(), region);
    box.style.left = `${placed.left}%`;
    box.style.top = `${placed.top}%`;
    box.style.width = `${placed.width}%`;
    box.style.height = `${placed.height}%`;
  }

  function refreshCounters(list: ManualRegion[]): void {
    const count = list.length;
    const selectedIndex = list.findIndex((region) => region.id === state.activeManualRegionId);
    const label = byId("regionCount");
    if (label) label.textContent = `${count} ${count === 1 ? "area" : "areas"}`;
    const manualCount = byId("manualRegionCount");
    if (manualCount) manualCount.textContent = String(count);
    const selected = byId("manualRegionSelected");
    if (selected) selected.textContent = selectedIndex >= 0 ? `Area ${selectedIndex + 1}` : "None";
  }

  function refreshRegionOptions(): void {
    const item = studio.selectedItem();
    const selection = item ? regionsOf(item.id).find((region) => region.id === state.activeManualRegionId) ?? null : null;
    const bar = byId("regionOptionsBar");
    bar?.classList.toggle("show", state.activeTool === "region" || selection !== null);
    bar?.classList.toggle("has-region-selection", selection !== null);
    const hint = byId("regionActionHint");
    if (hint) hint.textContent = selection ? "Drag to move. Use handles to resize." : "Click to add an area, or drag to draw one.";
    const remove = byId("deleteRegionBtn") as HTMLButtonElement | null;
    if (remove) {
      remove.disabled = selection === null;
      remove.title = selection ? "Delete selected region" : "Select an area to delete it";
    }
    if (selection) {
      for (const pill of doc.querySelectorAll<HTMLElement>("#regionOptionsBar [data-shape]")) {
        const chosen = pill.dataset.shape === selection.type;
        pill.classList.toggle("selected", chosen);
        pill.setAttribute("aria-pressed", String(chosen));
      }
    }
    refreshCounters(item ? regionsOf(item.id) : []);
  }

  function boxOf(id: string): HTMLElement | null {
    for (const box of doc.querySelectorAll<HTMLElement>("#compare .region-box")) if (box.dataset.regionId === id) return box;
    return null;
  }

  function select(id: string | null): void {
    state.activeManualRegionId = id;
    redrawRegionBoxes();
  }

  function buildBox(region: ManualRegion, index: number): HTMLElement {
    const selected = region.id === state.activeManualRegionId;
    const box = doc.createElement("div");
    box.className = selected ? "region-box selected" : "region-box";
    box.dataset.regionId = region.id;
    box.tabIndex = 0;
    box.setAttribute("role", "group");
    box.setAttribute("aria-label", `Blur area ${index + 1}`);
    box.style.borderRadius = region.type === "ellipse" ? "50%" : "4px";
    const label = doc.createElement("span");
    label.className = "region-label";
    label.textContent = `Area ${index + 1}`;
    const remove = doc.createElement("button");
    remove.type = "button";
    remove.className = "region-delete";
    remove.textContent = "×";
    remove.title = "Delete area";
    remove.setAttribute("aria-label", "Delete blur area");
    box.append(label, remove);
    for (const handle of REGION_HANDLES) {
      const grip = doc.createElement("span");
      grip.className = `region-handle ${handle}`;
      grip.dataset.handle = handle;
      box.append(grip);
    }
    position(box, region);

    box.addEventListener("pointerdown", (event) => {
      const press = event as PointerEvent;
      if (press.button !== 0 || remove.contains(press.target as Node)) return;
      press.stopPropagation();
      press.preventDefault();
      const handle = (press.target as HTMLElement).closest<HTMLElement>(".region-handle")?.dataset.handle as RegionHandle | undefined;
      startDrag(region.id, handle ? "resize" : "move", handle ?? null, press, null);
    });
    box.addEventListener("click", (event) => {
      event.stopPropagation();
      if (state.activeManualRegionId !== region.id) select(region.id);
    });
    box.addEventListener("focus", () => {
      if (state.activeManualRegionId !== region.id) select(region.id);
    });
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      deleteRegion(region.id);
    });
    return box;
  }

  // Boxes are placed through the picture's letterbox, which moves whenever the view is resized.
  function repositionBoxes(): void {
    const item = studio.selectedItem();
    if (!item) return;
    const list = regionsOf(item.id);
    for (const box of doc.querySelectorAll<HTMLElement>("#compare .region-box")) {
      const region = list.find((entry) => entry.id === box.dataset.regionId);
      if (region) position(box, region);
    }
  }

  function redrawRegionBoxes(): void {
    const compare = byId("compare");
    const focusedId = (doc.activeElement as HTMLElement | null)?.closest?.<HTMLElement>(".region-box")?.dataset.regionId ?? null;
    for (const box of doc.querySelectorAll(".region-box")) box.remove();
    const item = studio.selectedItem();
    if (!item) state.activeManualRegionId = null;
    const list = item ? regionsOf(item.id) : [];
    list.forEach((region, index) => {
      list[index] = normalizeRegion({ ...region }, index);
    });
    if (!list.some((region) => region.id === state.activeManualRegionId)) state.activeManualRegionId = null;
    if (compare && state.mode === "batch") {
      const overlay = byId("detectionOverlay");
      list.forEach((region, index) => compare.insertBefore(buildBox(region, index), overlay?.parentElement === compare ? overlay : null));
      if (focusedId) boxOf(focusedId)?.focus({ preventScroll: true });
    }
    refreshRegionOptions();
  }

  function clearRegionInteraction(): void {
    state.regionInteraction = null;
    doc.body.classList.remove("manual-region-dragging");
    for (const box of doc.querySelectorAll(".region-box.is-dragging")) box.classList.remove("is-dragging");
  }

  function drag(): RegionDrag | null {
    return (state.regionInteraction as RegionDrag | null) ?? null;
  }

  function startDrag(regionId: string, mode: RegionDrag["mode"], handle: RegionHandle | null, press: PointerEvent, anchor: Point | null): void {
    const item = studio.selectedItem();
    const region = item ? regionsOf(item.id).find((entry) => entry.id === regionId) : undefined;
    if (!item || !region) return;
    const rect = features.pictureRect();
    state.regionInteraction = {
      regionId,
      itemId: item.id,
      mode,
      handle,
      startX: press.clientX,
      startY: press.clientY,
      start: { x: region.x, y: region.y, width: region.width, height: region.height },
      anchor,
      rect: rect.width > 0 && rect.height > 0 ? rect : plainRect(byId("compare")),
      hasMoved: false,
    } satisfies RegionDrag;
    doc.body.classList.add("manual-region-dragging");
  }

  function draggedRegion(current: RegionDrag): ManualRegion | null {
    return regionsOf(current.itemId).find((entry) => entry.id === current.regionId) ?? null;
  }

  // One step of the running drag at the pointer's position.
  function dragTo(current: RegionDrag, clientX: number, clientY: number): void {
    const region = draggedRegion(current);
    if (!region) return;
    const travelX = clientX - current.startX;
    const travelY = clientY - current.startY;
    if (Math.abs(travelX) > MOVE_THRESHOLD_PX || Math.abs(travelY) > MOVE_THRESHOLD_PX) current.hasMoved = true;
    const dx = travelX / (current.rect.width || 1);
    const dy = travelY / (current.rect.height || 1);
    let next: Box;
    if (current.mode === "draw" && current.anchor) next = drawnRegion(current.anchor, pointerInPicture(current.rect, clientX, clientY));
    else if (current.mode === "resize" && current.handle) next = resizedRegion(current.start, current.handle, dx, dy);
    else next = movedRegion(current.start, dx, dy);
    Object.assign(region, normalizeRegion({ ...region, ...next }));
    const box = boxOf(region.id);
    if (box) {
      position(box, region);
      box.classList.add("is-dragging");
    }
  }

  function endDrag(clientX: number, clientY: number): void {
    const current = drag();
    if (!current) return;
    dragTo(current, clientX, clientY);
    clearRegionInteraction();
    const region = draggedRegion(current);
    if (current.mode === "draw" && !current.hasMoved && region && current.anchor) {
      Object.assign(region, normalizeRegion({ ...region, ...centredRegion(current.anchor) }));
    }
    redrawRegionBoxes();
    if (current.mode === "draw") {
      // The click of this same gesture comes next and must not add a second area.
      setTimeout(() => {
        state.suppressNextRegionClick = false;
      }, 0);
      reportChange("added");
    } else if (current.hasMoved) {
      reportChange(current.mode === "move" ? "moved" : "resized");
    }
  }

  // The steps every edit of a video's areas shares: its frame preview and pending mark depend on them.
  function videoSteps(): void {
    const item = studio.selectedItem();
    if (item?.type !== "video") return;
    features.clearFramePreview(item, true);
    features.changesPending(item);
    features.refreshSavedResult();
    studio.renderLibrary();
    features.updateTags();
  }

  function reportChange(verb: string): void {
    redrawRegionBoxes();
    videoSteps();
    studio.setStatus(`Blur area ${verb}.`, false);
    features.scheduleAutomaticPreview("manual-regions");
  }

  function deleteRegion(id: string): void {
    const item = studio.selectedItem();
    if (!item) return;
    const list = regionsOf(item.id);
    const index = list.findIndex((region) => region.id === id);
    if (index < 0) return;
    list.splice(index, 1);
    state.activeManualRegionId = null;
    redrawRegionBoxes();
    videoSteps();
    studio.setStatus("Blur area deleted.", false);
    features.scheduleAutomaticPreview("manual-regions");
  }

  function clearAll(): void {
    const item = studio.selectedItem();
    if (!item) return;
    regionsOf(item.id).length = 0;
    state.activeManualRegionId = null;
    clearRegionInteraction();
    redrawRegionBoxes();
    videoSteps();
    studio.setStatus("Drawn areas cleared.", false);
    features.scheduleAutomaticPreview("manual-regions");
  }

  // Steps 1 and 2 of drawing: a selected item and a pointer on its picture.
  function pictureUnder(clientX: number, clientY: number): PictureRect | null {
    if (!studio.selectedItem()) {
      studio.setStatus("Choose a photo or video before drawing an area.", false);
      return null;
    }
    const picture = features.pictureRect();
    const rect = picture.width > 0 && picture.height > 0 ? picture : plainRect(byId("compare"));
    return insidePicture(rect, clientX, clientY) ? rect : null;
  }

  function addRegion(box: Box): ManualRegion | null {
    const item = studio.selectedItem();
    if (!item) return null;
    const region = normalizeRegion({ id: newRegionId(), type: selectedShape(), normalized: true, ...box });
    regionsOf(item.id).push(region);
    state.activeManualRegionId = region.id;
    return region;
  }

  const outsideBoxes = (target: EventTarget | null) =>
    !(target instanceof Element) || (target.closest(".region-box") === null && target.closest("#divider") === null);

  const compare = byId("compare");
  if (compare && typeof ResizeObserver === "function") {
    const observer = new ResizeObserver(() => repositionBoxes());
    observer.observe(compare);
    studio.onDispose(() => observer.disconnect());
  }
  studio.on(compare, "pointerdown", (event) => {
    const press = event as PointerEvent;
    if (press.button !== 0 || state.activeTool !== "region" || !outsideBoxes(press.target)) return;
    const rect = pictureUnder(press.clientX, press.clientY);
    if (!rect) return;
    press.preventDefault();
    const point = pointerInPicture(rect, press.clientX, press.clientY);
    const region = addRegion({ x: point.x, y: point.y, width: MIN_REGION_SIDE, height: MIN_REGION_SIDE });
    if (!region) return;
    state.suppressNextRegionClick = true;
    startDrag(region.id, "draw", null, press, point);
    const started = drag();
    if (started) started.rect = rect;
    redrawRegionBoxes();
  });
  studio.on(compare, "click", (event) => {
    const click = event as MouseEvent;
    if (state.suppressNextRegionClick || !outsideBoxes(click.target)) return;
    if (state.activeTool === "region") {
      const rect = pictureUnder(click.clientX, click.clientY);
      if (!rect) return;
      addRegion(centredRegion(pointerInPicture(rect, click.clientX, click.clientY)));
      reportChange("added");
    } else if (state.activeTool === "select" && state.activeManualRegionId !== null) {
      select(null);
    }
  });
  studio.on(win, "pointermove", (event) => {
    const current = drag();
    if (current) dragTo(current, (event as PointerEvent).clientX, (event as PointerEvent).clientY);
  });
  studio.on(win, "pointerup", (event) => endDrag((event as PointerEvent).clientX, (event as PointerEvent).clientY));
  studio.on(doc, "keydown", (event) => {
    const key = event as KeyboardEvent;
    if (state.activeManualRegionId === null || isTextField(key.target)) return;
    if (key.key === "Delete" || key.key === "Backspace") {
      key.preventDefault();
      deleteRegion(state.activeManualRegionId);
    } else if (key.key === "Escape") {
      key.preventDefault();
      select(null);
    }
  });
  for (const pill of doc.querySelectorAll<HTMLElement>("#regionOptionsBar [data-shape]")) {
    studio.on(pill, "click", () => {
      for (const other of doc.querySelectorAll<HTMLElement>("#regionOptionsBar [data-shape]")) {
        other.classList.toggle("selected", other === pill);
        other.setAttribute("aria-pressed", String(other === pill));
      }
      const item = studio.selectedItem();
      const region = item ? regionsOf(item.id).find((entry) => entry.id === state.activeManualRegionId) : undefined;
      if (region) {
        region.type = pill.dataset.shape === "ellipse" ? "ellipse" : "rect";
        reportChange("shape updated");
      }
    });
  }
  studio.on(byId("deleteRegionBtn"), "click", () => {
    if (state.activeManualRegionId !== null) deleteRegion(state.activeManualRegionId);
  });
  studio.on(byId("clearRegionsBtn"), "click", () => clearAll());
  // The Manual section is built after this part starts.
  studio.on(doc, "click", (event) => {
    if ((event.target as Element | null)?.closest?.("#studioDrawRegionBtn")) doc.querySelector<HTMLElement>('.tool-btn[data-tool="region"]')?.click();
  });

  return {
    redrawRegionBoxes,
    refreshRegionOptions,
    clearRegionInteraction,
    manualRegionsOf: (itemId: string) => regionsOf(itemId),
  };
}
