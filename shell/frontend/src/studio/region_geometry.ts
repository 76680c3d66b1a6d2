// The arithmetic of hand-drawn areas and of the monitor's picture: areas are kept as fractions of
// the picture, the picture sits letterboxed inside its element, and boxes are placed in percent
// of the compare view so they stay put when the view is zoomed.
import type { PictureRect } from "./studio_context";

export const MIN_REGION_SIDE = 0.035;
export const DEFAULT_REGION_WIDTH = 0.16;
export const DEFAULT_REGION_HEIGHT = 0.18;

export type RegionShape = "rect" | "ellipse";
export type RegionHandle = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w";
export const REGION_HANDLES: RegionHandle[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];

export interface ManualRegion {
  id: string;
  type: RegionShape;
  normalized: true;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

const numberOr = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

const randomHex = () => Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0");

export function newRegionId(now: number = Date.now()): string {
  return `region-${now}-${randomHex()}`;
}

// Keeps the area inside the picture and at least the minimum size; an area without an id gets one.
export function normalizeRegion(region: Record<string, unknown>, index = 0, now: number = Date.now()): ManualRegion {
  const width = clamp(numberOr(region.width, DEFAULT_REGION_WIDTH), MIN_REGION_SIDE, 1);
  const height = clamp(numberOr(region.height, DEFAULT_REGION_HEIGHT), MIN_REGION_SIDE, 1);
  const id = typeof region.id === "string" && region.id !== "" ? region.id : `region-${now}-${index}-${randomHex()}`;
  return {
    id,
    type: region.type === "ellipse" ? "ellipse" : "rect",
    normalized: true,
    x: clamp(numberOr(region.x, 0), 0, 1 - width),
    y: clamp(numberOr(region.y, 0), 0, 1 - height),
    width,
    height,
  };
}

// An area of the default size centred on the point, kept inside the picture.
export function centredRegion(point: Point): Box {
  return {
    x: clamp(point.x - DEFAULT_REGION_WIDTH / 2, 0, 1 - DEFAULT_REGION_WIDTH),
    y: clamp(point.y - DEFAULT_REGION_HEIGHT / 2, 0, 1 - DEFAULT_REGION_HEIGHT),
    width: DEFAULT_REGION_WIDTH,
    height: DEFAULT_REGION_HEIGHT,
  };
}

// One axis of a drawn area: the span of anchor and pointer, widened away from the anchor towards
// the pointer when it is too short.
function drawnSpan(anchor: number, pointer: number): [number, number] {
  const low = Math.min(anchor, pointer);
  const high = Math.max(anchor, pointer);
  if (high - low >= MIN_REGION_SIDE) return [low, high - low];
  if (pointer < anchor) return [clamp(anchor - MIN_REGION_SIDE, 0, 1 - MIN_REGION_SIDE), MIN_REGION_SIDE];
  const end = clamp(anchor + MIN_REGION_SIDE, MIN_REGION_SIDE, 1);
  return [end - MIN_REGION_SIDE, MIN_REGION_SIDE];
}

export function drawnRegion(anchor: Point, pointer: Point): Box {
  const [x, width] = drawnSpan(anchor.x, clamp(pointer.x, 0, 1));
  const [y, height] = drawnSpan(anchor.y, clamp(pointer.y, 0, 1));
  return { x, y, width, height };
}

// A handle moves its own edges and never past the opposite ones.
export function resizedRegion(start: Box, handle: RegionHandle, dx: number, dy: number): Box {
  let left = start.x;
  let top = start.y;
  let right = start.x + start.width;
  let bottom = start.y + start.height;
  if (handle.includes("w")) left = clamp(left + dx, 0, right - MIN_REGION_SIDE);
  if (handle.includes("e")) right = clamp(right + dx, left + MIN_REGION_SIDE, 1);
  if (handle.includes("n")) top = clamp(top + dy, 0, bottom - MIN_REGION_SIDE);
  if (handle.includes("s")) bottom = clamp(bottom + dy, top + MIN_REGION_SIDE, 1);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

export function movedRegion(start: Box, dx: number, dy: number): Box {
  return {
    x: clamp(start.x + dx, 0, 1 - start.width),
    y: clamp(start.y + dy, 0, 1 - start.height),
    width: start.width,
    height: start.height,
  };
}

// The part of an element's box that a picture of the given natural size fills when it is fitted
// inside it (letterboxed or pillarboxed).
export function containedRect(box: PictureRect, naturalWidth: number, naturalHeight: number): PictureRect {
  if (!(naturalWidth > 0 && naturalHeight > 0 && box.width > 0 && box.height > 0)) return box;
  const picture = naturalWidth / naturalHeight;
  if (picture > box.width / box.height) {
    const height = box.width / picture;
    return { left: box.left, top: box.top + (box.height - height) / 2, width: box.width, height };
  }
  const width = box.height * picture;
  return { left: box.left + (box.width - width) / 2, top: box.top, width, height: box.height };
}

export interface PlacedBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

// A normalised box in percent of the compare view C, through the picture rectangle P.
export function placedBox(compare: PictureRect, picture: PictureRect, box: Box): PlacedBox {
  const cw = compare.width || 1;
  const ch = compare.height || 1;
  const pw = picture.width || cw;
  const ph = picture.height || ch;
  const offsetX = picture.width ? (picture.left - compare.left) / cw : 0;
  const offsetY = picture.height ? (picture.top - compare.top) / ch : 0;
  return {
    left: (offsetX + (box.x * pw) / cw) * 100,
    top: (offsetY + (box.y * ph) / ch) * 100,
    width: ((box.width * pw) / cw) * 100,
    height: ((box.height * ph) / ch) * 100,
  };
}

export function pointerInPicture(picture: PictureRect, clientX: number, clientY: number): Point {
  return {
    x: clamp((clientX - picture.left) / (picture.width || 1), 0, 1),
    y: clamp((clientY - picture.top) / (picture.height || 1), 0, 1),
  };
}

export function insidePicture(picture: PictureRect, clientX: number, clientY: number): boolean {
  return clientX >= picture.left && clientX <= picture.left + picture.width && clientY >= picture.top && clientY <= picture.top + picture.height;
}

// Where an element lies on screen; nothing at all without one.
export const plainRect = (element: Element | null): PictureRect => {
  const box = element?.getBoundingClientRect();
  return box ? { left: box.left, top: box.top, width: box.width, height: box.height } : { left: 0, top: 0, width: 0, height: 0 };
};
