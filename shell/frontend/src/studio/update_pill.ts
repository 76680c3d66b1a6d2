// The title bar's update pill: a signed update checked, installed and restarted into by the app
// itself ("webshell"), an installer downloaded in the background and run on restart
// ("installer"), or the download page opened in the browser ("manual").
import { writeText } from "../helpers/dom_text";
import { asObject, errorText, finiteNumber, isObject, JsonObject, nonEmptyText, statusWord } from "../helpers/values";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";

export type UpdateMode = "webshell" | "installer" | "manual" | "store" | "none";

const MODES: UpdateMode[] = ["webshell", "installer", "manual", "store", "none"];
export const UPDATE_AUTO_DOWNLOAD_MS = 1500;
export const UPDATE_RECHECK_MS = 900000;

export function updateMode(snapshot: unknown): UpdateMode {
  const value = asObject(snapshot);
  const chosen = statusWord(value.selfUpdateMode);
  if ((MODES as string[]).includes(chosen)) return chosen as UpdateMode;
  if (statusWord(value.runtime) !== "webshell") return "none";
  const platform = statusWord(value.platform);
  if (platform === "darwin" || platform.includes("mac")) return "manual";
  if (platform === "windows" || platform.includes("win")) return "installer";
  return "none";
}

// A version as the pill shows it after its own "v".
export function versionText(value: unknown): string {
  return typeof value === "string" ? value.trim().replace(/^[vV]/, "") : "";
}

interface InstallerUpdate {
  latestVersion: string;
  downloadUrl: string;
  checksum: string;
}

function usableInstallerUpdate(result: JsonObject | null): InstallerUpdate | null {
  if (!result || result.ok !== true || statusWord(result.status) !== "available" || !isObject(result.update)) return null;
  const { latestVersion, downloadUrl, checksum } = result.update;
  const version = versionText(latestVersion);
  const url = nonEmptyText(downloadUrl);
  const sum = nonEmptyText(checksum);
  return version && url && sum ? { latestVersion: version, downloadUrl: url, checksum: sum } : null;
}

const failure = (status: string, message: string, extra: JsonObject = {}): JsonObject => ({ ok: false, status, ...extra, message });

// The reply's own words: its message, else its status.
const replyText = (reply: JsonObject) => nonEmptyText(reply.message) ?? nonEmptyText(reply.status);

// A check's reply as the pill keeps it: no reply, a failed call and an "available" that names
// nothing usable are failed checks.
async function checkReply(
  call: (() => Promise<unknown>) | null,
  missing: JsonObject,
  usable: (reply: JsonObject) => boolean,
  invalidMessage: string,
): Promise<JsonObject> {
  try {
    const reply = call ? await call() : missing;
    if (!isObject(reply)) return failure("unavailable", "The update checker returned no result.");
    if (statusWord(reply.status) === "available" && !usable(reply)) return failure("invalid", invalidMessage);
    return reply;
  } catch (error) {
    return failure("failed", errorText(error));
  }
}

const clampPercent = (value: unknown) => Math.min(100, Math.max(0, Math.round(finiteNumber(value) ?? 0)));

export function startUpdatePill(studio: StudioController): Partial<StudioFeatures> {
  const { doc, win, state } = studio;
  const pill = () => doc.getElementById("updateBtn") as HTMLButtonElement | null;

  const update = {
    websiteMacosUpdateCheckAttempted: false,
    websiteMacosUpdateChecking: false,
    websiteMacosUpdateResult: null as JsonObject | null,
    websiteMacosUpdateInstalling: false,
    websiteMacosUpdateInstallFailed: false,
    websiteMacosUpdateProgress: 0,
    websiteWindowsUpdateCheckAttempted: false,
    websiteWindowsUpdateChecking: false,
    websiteWindowsUpdateResult: null as JsonObject | null,
    websiteWindowsUpdateRecheckTimer: null as ReturnType<typeof setTimeout> | null,
    updateDownloading: false,
    updateInstallerPath: null as string | null,
    updateAutoDownloadTimer: null as ReturnType<typeof setTimeout> | null,
    updateAutoDownloadVersion: null as string | null,
    updateDownloadAttemptedVersion: null as string | null,
  };
  let disposed = false;

  const mode = () => updateMode(state.runtimeSnapshot);

  // A pill that only offers to ask again is a quiet one: it never outshines the work at hand.
  function show(text: string | null, title: string, enabled: boolean, quiet = false): void {
    const button = pill();
    if (!button) return;
    button.hidden = false;
    button.disabled = !enabled;
    button.title = title;
    button.classList.toggle("is-quiet", quiet);
    if (text !== null) writeText(button, text);
  }

  function hide(): void {
    const button = pill();
    if (button) button.hidden = true;
  }

  function cancelAutoDownload(): void {
    if (update.updateAutoDownloadTimer !== null) clearTimeout(update.updateAutoDownloadTimer);
    update.updateAutoDownloadTimer = null;
    update.updateAutoDownloadVersion = null;
  }

  function cancelRecheck(): void {
    if (update.websiteWindowsUpdateRecheckTimer !== null) clearTimeout(update.websiteWindowsUpdateRecheckTimer);
    update.websiteWindowsUpdateRecheckTimer = null;
  }

  function refresh(): void {
    if (disposed) return;
    const current = mode();
    if (current === "store" || current === "none") {
      cancelAutoDownload();
      hide();
    } else if (current === "manual") {
      cancelAutoDownload();
      show("Check for Mac Updates", "Open the signed Vellumo macOS download page to check for a newer version", true);
    } else if (current === "webshell") {
      cancelAutoDownload();
      refreshSigned();
    } else {
      refreshInstaller();
    }
  }

  // --- signed updates ---------------------------------------------------------------------------

  function refreshSigned(): void {
    const result = update.websiteMacosUpdateResult;
    const version = versionText(result?.latestVersion);
    if (update.websiteMacosUpdateInstalling) {
      const percent = clampPercent(update.websiteMacosUpdateProgress);
      const text = percent === 100 ? "Installing & Restarting..." : percent > 0 ? `Updating... ${percent}%` : "Downloading Update...";
      show(text, "Downloading, verifying, and installing the signed Vellumo update", false);
    } else if (update.websiteMacosUpdateChecking) {
      show("Checking for Updates...", "Checking for a signed Vellumo update", false);
    } else if (result?.ok === true && statusWord(result.status) === "available" && version !== "") {
      const text = `${update.websiteMacosUpdateInstallFailed ? "Retry " : ""}Update to v${version}`;
      show(text, `Download, verify, install, and restart into Vellumo ${version}`, true);
    } else if (result && result.ok !== true) {
      show("Retry Update Check", nonEmptyText(result.message) ?? "Retry checking for a signed Vellumo update", true, true);
    } else {
      hide();
      if (!update.websiteMacosUpdateCheckAttempted) void checkSigned();
    }
  }

  // The signed flow runs on every desktop system, so its console line names none; the installer
  // flow is Windows' own.
  function reportCheckFailure(result: JsonObject, flow: "Update" | "Windows update"): void {
    const reason = replyText(result) ?? "Unknown update check error.";
    studio.setStatus(`Update check failed: ${reason}`);
    studio.logLine(`${flow} check failed: ${reason}`, true);
  }

  async function checkSigned(): Promise<void> {
    if (update.websiteMacosUpdateChecking || update.websiteMacosUpdateInstalling) return;
    update.websiteMacosUpdateCheckAttempted = true;
    update.websiteMacosUpdateChecking = true;
    update.websiteMacosUpdateResult = null;
    update.websiteMacosUpdateInstallFailed = false;
    refresh();
    const bridge = studio.bridge();
    const result = await checkReply(
      bridge?.checkWebsiteMacosUpdate ? () => bridge.checkWebsiteMacosUpdate() : null,
      failure("unavailable", "The signed update checker is unavailable."),
      (reply) => reply.ok === true && versionText(reply.latestVersion) !== "",
      "The update checker did not return a valid version.",
    );
    if (disposed) return;
    update.websiteMacosUpdateResult = result;
    if (result.ok !== true) reportCheckFailure(result, "Update");
    update.websiteMacosUpdateChecking = false;
    refresh();
  }

  async function installSigned(): Promise<void> {
    const result = update.websiteMacosUpdateResult;
    if (!result || result.ok !== true || statusWord(result.status) !== "available" || update.websiteMacosUpdateInstalling) return;
    const version = versionText(result.latestVersion);
    update.websiteMacosUpdateInstalling = true;
    update.websiteMacosUpdateInstallFailed = false;
    update.websiteMacosUpdateProgress = 0;
    refresh();
    const bridge = studio.bridge();
    let installed = false;
    let reason: string | null = null;
    try {
      const reply = asObject(
        bridge?.installWebsiteMacosUpdate ? await bridge.installWebsiteMacosUpdate() : failure("unavailable", "The signed updater is unavailable."),
      );
      if (reply.ok === true) {
        installed = true;
        if (!disposed) {
          studio.setStatus(nonEmptyText(reply.message) ?? "Update installed. Restarting Vellumo...", true);
          studio.logLine(`Vellumo ${version} installed; restarting.`);
        }
      } else reason = replyText(reply) ?? "Unknown update installation error.";
    } catch (error) {
      reason = errorText(error);
    }
    if (disposed) return;
    if (installed) {
      // The app restarts into the new version; the pill keeps saying so until then.
      update.websiteMacosUpdateProgress = 100;
    } else {
      update.websiteMacosUpdateInstallFailed = true;
      studio.setStatus(`Update failed: ${reason}`);
      studio.logLine(`Update failed: ${reason}`, true);
      update.websiteMacosUpdateInstalling = false;
      update.websiteMacosUpdateProgress = 0;
      // The install stops the processor and may have started it again.
      void studio.fetchRuntimeSnapshot();
    }
    refresh();
  }

  // --- installer flow ---------------------------------------------------------------------------

  function refreshInstaller(): void {
    const result = update.websiteWindowsUpdateResult;
    const available = usableInstallerUpdate(result);
    if (update.updateInstallerPath !== null) {
      show("Restart & Upgrade", "Update downloaded and verified — restart Vellumo to upgrade", true);
    } else if (update.updateDownloading) {
      show(null, "Downloading and verifying the latest Vellumo update", false);
    } else if (update.websiteWindowsUpdateChecking) {
      cancelAutoDownload();
      show("Checking for Updates...", "Checking for a signed Vellumo update", false);
    } else if (!available) {
      cancelAutoDownload();
      if (result && result.ok !== true) {
        show("Retry Update Check", nonEmptyText(result.message) ?? "Retry checking for a signed Vellumo update", true, true);
      } else {
        hide();
        if (!update.websiteWindowsUpdateCheckAttempted) void checkInstaller();
      }
    } else {
      const version = available.latestVersion;
      const preparing = () => show(`Preparing v${version}...`, `Vellumo ${version} will download in the background`, true);
      if (update.updateAutoDownloadTimer !== null && update.updateAutoDownloadVersion === version) preparing();
      else if (update.updateDownloadAttemptedVersion === version) show("Retry Update", `Retry downloading Vellumo ${version}`, true);
      else {
        preparing();
        cancelAutoDownload();
        cancelRecheck();
        update.updateAutoDownloadVersion = version;
        update.updateAutoDownloadTimer = setTimeout(() => {
          update.updateAutoDownloadTimer = null;
          update.updateAutoDownloadVersion = null;
          void download(available);
        }, UPDATE_AUTO_DOWNLOAD_MS);
      }
    }
  }

  async function checkInstaller(): Promise<void> {
    if (update.websiteWindowsUpdateChecking || update.updateDownloading || update.updateInstallerPath !== null) return;
    cancelRecheck();
    cancelAutoDownload();
    update.websiteWindowsUpdateCheckAttempted = true;
    update.websiteWindowsUpdateChecking = true;
    update.websiteWindowsUpdateResult = null;
    refresh();
    const bridge = studio.bridge();
    const result = await checkReply(
      bridge?.checkWebsiteWindowsUpdate ? () => bridge.checkWebsiteWindowsUpdate() : null,
      failure("unavailable", "The signed Windows update checker is unavailable.", { update: null }),
      (reply) => usableInstallerUpdate(reply) !== null,
      "The update checker did not return valid signed release metadata.",
    );
    if (disposed) return;
    update.websiteWindowsUpdateResult = result;
    if (result.ok !== true) reportCheckFailure(result, "Windows update");
    update.websiteWindowsUpdateChecking = false;
    if (result.ok === true && statusWord(result.status) === "current") {
      update.websiteWindowsUpdateRecheckTimer = setTimeout(() => {
        update.websiteWindowsUpdateRecheckTimer = null;
        void checkInstaller();
      }, UPDATE_RECHECK_MS);
    }
    refresh();
  }

  async function download(available: InstallerUpdate): Promise<void> {
    update.updateDownloadAttemptedVersion = available.latestVersion;
    cancelAutoDownload();
    update.updateDownloading = true;
    show("Downloading... 0%", "Downloading and verifying the latest Vellumo update", false);
    const bridge = studio.bridge();
    try {
      const reply = asObject(
        bridge?.downloadUpdate
          ? await bridge.downloadUpdate({ downloadUrl: available.downloadUrl, checksum: available.checksum })
          : failure("unavailable", "Update download backend is unavailable."),
      );
      const path = nonEmptyText(reply.path);
      if (disposed) return;
      if (reply.ok === true && path) {
        update.updateInstallerPath = path;
        studio.setStatus(nonEmptyText(reply.message) ?? "Update downloaded and verified.");
        studio.logLine(`Update downloaded and verified: ${path}`);
      } else {
        studio.setStatus(replyText(reply) ?? "Update download failed.");
        studio.logLine(`Update download failed: ${replyText(reply) ?? "Unknown error"}`, true);
      }
    } catch (error) {
      if (disposed) return;
      studio.setStatus(`Update download failed: ${errorText(error)}`);
      studio.logLine(`Update download failed: ${errorText(error)}`, true);
    }
    update.updateDownloading = false;
    refresh();
  }

  async function installDownloaded(path: string): Promise<void> {
    const button = pill();
    if (button) {
      button.disabled = true;
      button.textContent = "Restarting...";
    }
    const bridge = studio.bridge();
    let reply: JsonObject;
    try {
      reply = asObject(bridge?.installUpdate ? await bridge.installUpdate(path) : failure("unavailable", "Update installer backend is unavailable."));
    } catch (error) {
      reply = failure("failed", errorText(error));
    }
    if (disposed || reply.ok === true) return;
    if (button) {
      button.disabled = false;
      button.textContent = "Restart & Upgrade";
    }
    const reason = replyText(reply) ?? "Update installation failed.";
    studio.setStatus(reason);
    studio.logLine(`Update installation failed: ${reason}`, true);
  }

  // --- download page ----------------------------------------------------------------------------

  async function openDownloadPage(): Promise<void> {
    const button = pill();
    if (button) {
      button.disabled = true;
      button.textContent = "Opening...";
    }
    const bridge = studio.bridge();
    try {
      const reply = asObject(
        bridge?.openMacosDownloadPage ? await bridge.openMacosDownloadPage() : failure("unavailable", "The signed macOS download page is unavailable."),
      );
      if (!disposed) {
        const shown = replyText(reply) ?? (reply.ok === true ? "Opened the download page." : "Could not open the macOS update page.");
        studio.setStatus(shown);
        studio.logLine(`macOS update page: ${shown}`, reply.ok !== true);
      }
    } catch (error) {
      if (!disposed) {
        studio.setStatus(`Could not open the macOS update page: ${errorText(error)}`);
        studio.logLine(`Could not open the macOS update page: ${errorText(error)}`, true);
      }
    }
    if (button) button.disabled = false;
    refresh();
  }

  function click(): void {
    const current = mode();
    if (current === "webshell") {
      if (statusWord(update.websiteMacosUpdateResult?.status) === "available") void installSigned();
      else void checkSigned();
    } else if (current === "manual") {
      void openDownloadPage();
    } else if (current === "installer") {
      const available = usableInstallerUpdate(update.websiteWindowsUpdateResult);
      if (update.updateInstallerPath !== null) void installDownloaded(update.updateInstallerPath);
      else if (!available) void checkInstaller();
      else if (!update.updateDownloading) void download(available);
    }
  }

  function progress(event: Event): void {
    const detail = asObject((event as CustomEvent).detail);
    if (update.websiteMacosUpdateInstalling) {
      update.websiteMacosUpdateProgress = finiteNumber(detail.progress) ?? 0;
      refresh();
    } else if (update.updateDownloading) {
      const percent = clampPercent(detail.progress);
      const button = pill();
      writeText(button, percent > 0 ? `Downloading... ${percent}%` : "Downloading...");
    }
  }

  studio.on(pill(), "click", click);
  studio.on(win, "vellumo:update-progress", progress);
  studio.onDispose(() => {
    disposed = true;
    cancelAutoDownload();
    cancelRecheck();
  });

  return {
    updateInstalling: () => update.websiteMacosUpdateInstalling,
    refreshUpdatePill: refresh,
  };
}
