// What every processing request of the studio carries: deep copies of the published settings,
// the chosen save and staff gallery folders, and the item's own signatures, areas and rules.
import { asObject, deepCopy, isObject, JsonObject } from "../helpers/values";
import { autoImageSignatures, Signatures } from "../settings/signatures";
import type { StudioController } from "./studio_controller";
import type { MediaItem } from "./studio_state";

export interface SettingsSnapshot {
  settings: JsonObject | null;
  enterprisePayload: JsonObject | null;
  presetId: string | null;
  presetLabel: string | null;
}

export function settingsSnapshot(win: Window): SettingsSnapshot {
  const published = win.__VELLUMO_PROCESSING_SETTINGS__;
  if (!published) return { settings: null, enterprisePayload: null, presetId: null, presetLabel: null };
  return {
    settings: isObject(published.settings) ? deepCopy(published.settings as unknown as JsonObject) : null,
    enterprisePayload: isObject(published.enterprisePayload) ? deepCopy(published.enterprisePayload) : null,
    presetId: published.presetId ?? null,
    presetLabel: published.presetLabel ?? null,
  };
}

export function chosenOutputFolder(studio: StudioController): string | null {
  return studio.state.outputFolder ?? studio.win.__VELLUMO_OUTPUT_FOLDER__ ?? null;
}

// The settings with the chosen save folder in place of their own.
export function requestSettings(snapshot: SettingsSnapshot, outputFolder: string | null): JsonObject | null {
  const settings = deepCopy(snapshot.settings);
  if (settings && outputFolder) settings.export = { ...asObject(settings.export), outputFolder };
  return settings;
}

export function requestEnterprisePayload(snapshot: SettingsSnapshot, outputFolder: string | null, staffGallery: string | null): JsonObject | null {
  const payload = deepCopy(snapshot.enterprisePayload);
  if (!payload) return null;
  if (outputFolder) payload.output_folder = outputFolder;
  if (staffGallery) payload.staff_gallery_dir = staffGallery;
  return payload;
}

export function itemSignatures(studio: StudioController, item: MediaItem, snapshot: SettingsSnapshot = settingsSnapshot(studio.win)): Signatures {
  return autoImageSignatures(item, snapshot, {
    manualRegions: studio.features.manualRegionsOf(item.id),
    staffGalleryPath: studio.state.staffGalleryPath,
    identityPolicy: item.identityPolicy ?? {},
  });
}

export const regionsCopy = (studio: StudioController, item: MediaItem) => deepCopy(studio.features.manualRegionsOf(item.id));
export const policyCopy = (item: MediaItem): JsonObject => deepCopy(item.identityPolicy ?? {});

// One frame of a video rendered at `timestampMs`; a review frame must come from the finished
// export's detections.
export function videoFrameRequest(studio: StudioController, item: MediaItem, snapshot: SettingsSnapshot, timestampMs: number, requireCompletedCache: boolean) {
  return {
    operation: "preview_video_frame",
    mediaId: item.id,
    settings: requestSettings(snapshot, null),
    payload: {
      input_path: item.path,
      media_kind: "video",
      timestamp_ms: timestampMs,
      identity_policy: policyCopy(item),
      preview_detection_signature: itemSignatures(studio, item, snapshot).detectionSignature,
      require_completed_detection_cache: requireCompletedCache,
      enterprise_payload: snapshot.enterprisePayload,
      staff_gallery_dir: studio.state.staffGalleryPath,
      manual_regions: regionsCopy(studio, item),
    },
  };
}
