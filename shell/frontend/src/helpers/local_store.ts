// The web view's local storage, as JSON under versioned keys. Storage that is missing, full or
// throwing never breaks the page: a read gives undefined, a write reports whether it held.
export const STORAGE_KEYS = {
  processingSettings: "vellumo:processing-settings:v1",
  customPresets: "vellumo:custom-processing-presets:v1",
  studioLayout: "vellumo:studio-layout:v1",
} as const;

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

// The parsed value under the key, or undefined when it is missing or unreadable.
export function readStoredJson(key: string): unknown {
  try {
    const text = storage()?.getItem(key);
    return text === null || text === undefined ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

// True when the value was written (and, when asked, reads back as written).
export function writeStoredJson(key: string, value: unknown, { verify = false } = {}): boolean {
  try {
    const text = JSON.stringify(value);
    const target = storage();
    if (!target) return false;
    target.setItem(key, text);
    return !verify || target.getItem(key) === text;
  } catch {
    return false;
  }
}
