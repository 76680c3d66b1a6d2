// Reporting a missed or wrong detection: whether an item's original can be sent, the result
// card's report button, and the dialog that uploads the original with a consented report.
import { DETECTION_FEEDBACK_CONSENT_VERSION, DETECTION_FEEDBACK_MAX_BYTES, DETECTION_FEEDBACK_MAX_NOTE } from "../bridge/backend_bridge";
import { asObject, errorText, nonEmptyText } from "../helpers/values";
import { isVisible } from "../layout/studio_layout";
import { sizeText } from "./media_texts";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import type { MediaItem } from "./studio_state";

const TYPE_OF_EXTENSION: Record<string, string> = { jpg: "image/jpeg", jpeg: "image/jpeg", png: "image/png", webp: "image/webp" };
const SUBMIT_TEXT = "Upload image and send feedback";
const READY_TITLE = "Report a missed or incorrect detection";

export type ReportAvailability = { available: true; mimeType: string } | { available: false; reason: string };

export function detectionReportAvailability(item: MediaItem | null): ReportAvailability {
  if (!item || item.type !== "image" || !item.path) {
    return { available: false, reason: "Detection image reports require an original selected in the desktop app." };
  }
  const dot = item.name.lastIndexOf(".");
  const implied = dot >= 0 ? TYPE_OF_EXTENSION[item.name.slice(dot + 1).toLowerCase()] : undefined;
  const recorded = item.mimeType?.trim().toLowerCase() || null;
  if (!implied || (recorded !== null && recorded !== implied)) {
    return { available: false, reason: "Detection reports accept JPEG, PNG, or WebP images only." };
  }
  const size = item.size;
  if (typeof size !== "number" || !Number.isFinite(size) || size <= 0 || size > DETECTION_FEEDBACK_MAX_BYTES) {
    return { available: false, reason: "The original image must be 10 MiB or smaller." };
  }
  return { available: true, mimeType: implied };
}

// A date in the user's locale; a value that is no date is shown as it came.
function deletionDate(value: string): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export interface DetectionReportDialog {
  isOpen(): boolean;
  // Closes the dialog unless an upload runs; whether it is closed now.
  close(): boolean;
  features: Partial<StudioFeatures>;
}

export function startDetectionReport(studio: StudioController, closePopovers: () => void): DetectionReportDialog {
  const { doc, state } = studio;
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;
  const overlay = byId("detectionFeedbackOverlay");
  const form = byId<HTMLFormElement>("detectionFeedbackForm");
  const note = byId<HTMLTextAreaElement>("detectionFeedbackNote");
  const consent = byId<HTMLInputElement>("detectionFeedbackConsent");
  const submitButton = byId<HTMLButtonElement>("detectionFeedbackSubmit");
  const cancelButton = byId<HTMLButtonElement>("detectionFeedbackCancel");
  const closeButton = byId<HTMLButtonElement>("detectionFeedbackClose");
  const preview = byId<HTMLImageElement>("detectionFeedbackPreview");

  let detectionFeedbackMediaId: string | null = null;
  let detectionFeedbackSubmitting = false;
  let detectionFeedbackSubmitted = false;
  let detectionFeedbackReturnFocus: HTMLElement | null = null;

  const isOpen = () => overlay?.classList.contains("show") === true;
  const chosen = (name: string) => doc.querySelector<HTMLInputElement>(`input[name="${name}"]:checked`)?.value ?? null;
  const reportedItem = () => (detectionFeedbackMediaId ? studio.findItem(detectionFeedbackMediaId) : null);
  const fields = () => (form ? [...form.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("input, textarea")] : []);

  function showStatus(text: string, kind: "error" | "success" | null): void {
    const area = byId("detectionFeedbackStatus");
    if (!area) return;
    area.textContent = text;
    area.classList.toggle("is-error", kind === "error");
    area.classList.toggle("is-success", kind === "success");
  }

  function evaluateSubmit(): void {
    if (!submitButton) return;
    const ready =
      detectionReportAvailability(reportedItem()).available &&
      chosen("detectionFeedbackIssue") !== null &&
      chosen("detectionFeedbackTarget") !== null &&
      consent?.checked === true &&
      !detectionFeedbackSubmitting &&
      !detectionFeedbackSubmitted;
    submitButton.disabled = !ready;
  }

  function refreshDetectionReportButton(item: MediaItem): void {
    const button = byId<HTMLButtonElement>("reportDetectionBtn");
    if (!button) return;
    button.hidden = !(item.type === "image" && item.path);
    if (button.hidden) return;
    const availability = detectionReportAvailability(item);
    button.disabled = !availability.available;
    button.title = availability.available ? READY_TITLE : availability.reason;
  }

  function resetForm(item: MediaItem): void {
    form?.reset();
    detectionFeedbackMediaId = item.id;
    detectionFeedbackSubmitting = false;
    detectionFeedbackSubmitted = false;
    for (const field of fields()) field.disabled = false;
    showStatus("", null);
    const counter = byId("detectionFeedbackNoteCount");
    if (counter) counter.textContent = `0 / ${DETECTION_FEEDBACK_MAX_NOTE}`;
    if (submitButton) {
      submitButton.hidden = false;
      submitButton.textContent = SUBMIT_TEXT;
    }
    if (cancelButton) {
      cancelButton.disabled = false;
      cancelButton.textContent = "Cancel";
    }
    if (closeButton) closeButton.disabled = false;
    evaluateSubmit();
  }

  function open(): void {
    const item = (state.resultReviewMediaId ? studio.findItem(state.resultReviewMediaId) : null) ?? studio.selectedItem();
    const availability = detectionReportAvailability(item);
    if (!item || !availability.available) {
      const reason = availability.available ? "Detection image reports require an original selected in the desktop app." : availability.reason;
      studio.setStatus(reason);
      studio.logLine(`Detection report unavailable: ${reason}`, true);
      return;
    }
    closePopovers();
    detectionFeedbackReturnFocus = doc.activeElement instanceof HTMLElement ? doc.activeElement : null;
    resetForm(item);
    if (preview) {
      if (item.previewUrl) preview.src = item.previewUrl;
      else preview.removeAttribute("src");
      preview.alt = `Original image ${item.name} selected for the detection report`;
    }
    const name = byId("detectionFeedbackFileName");
    if (name) {
      name.textContent = item.name;
      name.title = item.name;
    }
    const meta = byId("detectionFeedbackFileMeta");
    if (meta) meta.textContent = `${availability.mimeType.replace(/^image\//, "").toUpperCase()} / ${sizeText(item.size)}`;
    overlay?.classList.add("show");
    doc.querySelector<HTMLInputElement>('input[name="detectionFeedbackIssue"]')?.focus();
  }

  function close(): boolean {
    if (detectionFeedbackSubmitting) return false;
    if (!isOpen()) return true;
    overlay?.classList.remove("show");
    preview?.removeAttribute("src");
    detectionFeedbackMediaId = null;
    detectionFeedbackSubmitted = false;
    const returnTo = detectionFeedbackReturnFocus;
    detectionFeedbackReturnFocus = null;
    if (returnTo?.isConnected) returnTo.focus();
    return true;
  }

  async function submit(): Promise<void> {
    if (detectionFeedbackSubmitting || detectionFeedbackSubmitted) return;
    const item = reportedItem();
    const availability = detectionReportAvailability(item);
    const issueType = chosen("detectionFeedbackIssue");
    const targetType = chosen("detectionFeedbackTarget");
    if (!item || !availability.available) {
      showStatus(availability.available ? "Detection image reports require an original selected in the desktop app." : availability.reason, "error");
      return;
    }
    if (issueType === null || targetType === null || consent?.checked !== true) {
      showStatus("Choose an issue and target, then confirm consent before uploading.", "error");
      return;
    }
    const bridge = studio.bridge();
    if (!bridge?.submitDetectionFeedback) {
      showStatus("Detection image reporting is unavailable in this build.", "error");
      return;
    }
    detectionFeedbackSubmitting = true;
    if (submitButton) {
      submitButton.disabled = true;
      submitButton.textContent = "Uploading image...";
    }
    if (cancelButton) cancelButton.disabled = true;
    if (closeButton) closeButton.disabled = true;
    showStatus("Uploading the consented original image to Vellumo...", null);
    try {
      const reply = asObject(
        await bridge.submitDetectionFeedback({
          sourcePath: item.path,
          sourceName: item.name,
          sourceSize: item.size,
          sourceMimeType: availability.mimeType,
          issueType,
          targetType,
          note: note?.value ?? "",
          consent: true,
          consentVersion: DETECTION_FEEDBACK_CONSENT_VERSION,
        }),
      );
      if (reply.ok !== true) {
        const shown = nonEmptyText(reply.message) ?? nonEmptyText(reply.status);
        showStatus(shown ?? "Vellumo could not send the detection report.", "error");
        studio.logLine(`Detection report failed: ${shown ?? "Unknown error"}`, true);
      } else {
        detectionFeedbackSubmitted = true;
        for (const field of fields()) field.disabled = true;
        const reportId = nonEmptyText(reply.reportId);
        const expiresAt = nonEmptyText(reply.expiresAt);
        const received = reportId ? `Report ${reportId} was received.` : "Your detection report was received.";
        const deletion = expiresAt ? ` The original image is scheduled for deletion by ${deletionDate(expiresAt)}.` : "";
        showStatus(received + deletion, "success");
        studio.setStatus("Detection report sent.");
        studio.logLine(`Detection report sent${reportId ? ` as ${reportId}` : ""}.`);
        if (submitButton) submitButton.hidden = true;
        if (cancelButton) {
          cancelButton.textContent = "Close";
          cancelButton.disabled = false;
        }
      }
    } catch (error) {
      showStatus(`Detection report failed: ${errorText(error)}`, "error");
      studio.logLine(`Detection report failed: ${errorText(error)}`, true);
    }
    detectionFeedbackSubmitting = false;
    if (!detectionFeedbackSubmitted) {
      if (submitButton) submitButton.textContent = SUBMIT_TEXT;
      if (cancelButton) cancelButton.disabled = false;
      evaluateSubmit();
    }
    if (closeButton) closeButton.disabled = false;
  }

  async function openPrivacyPolicy(): Promise<void> {
    const bridge = studio.bridge();
    let reply: Record<string, unknown>;
    try {
      reply = asObject(
        bridge?.openPrivacyPolicy
          ? await bridge.openPrivacyPolicy()
          : { ok: false, status: "unavailable", message: "The privacy policy link is unavailable." },
      );
    } catch (error) {
      reply = { ok: false, status: "failed", message: errorText(error) };
    }
    const shown = nonEmptyText(reply.message) ?? nonEmptyText(reply.status) ?? (reply.ok === true ? "Opened the privacy policy." : "The privacy policy could not be opened.");
    studio.setStatus(shown);
    if (reply.ok !== true) showStatus(shown, "error");
  }

  // Keyboard focus stays inside the dialog: Tab runs round its enabled, visible controls.
  function trapTab(event: KeyboardEvent): void {
    if (!overlay) return;
    const controls = [...overlay.querySelectorAll<HTMLElement>("button, input, textarea")].filter(
      (control) => !(control as HTMLButtonElement).disabled && isVisible(control),
    );
    if (controls.length === 0) return;
    event.preventDefault();
    const at = controls.indexOf(doc.activeElement as HTMLElement);
    const step = event.shiftKey ? -1 : 1;
    const next = at < 0 ? (event.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
    controls[next].focus();
  }

  studio.on(byId("reportDetectionBtn"), "click", () => open());
  studio.on(closeButton, "click", () => void close());
  studio.on(cancelButton, "click", () => void close());
  studio.on(overlay, "click", (event) => {
    if (event.target === overlay) close();
  });
  studio.on(overlay, "keydown", (event) => {
    if ((event as KeyboardEvent).key === "Tab") trapTab(event as KeyboardEvent);
  });
  studio.on(form, "change", () => evaluateSubmit());
  studio.on(form, "input", () => evaluateSubmit());
  studio.on(form, "submit", (event) => {
    event.preventDefault();
    void submit();
  });
  studio.on(note, "input", () => {
    const counter = byId("detectionFeedbackNoteCount");
    if (counter && note) counter.textContent = `${note.value.length} / ${DETECTION_FEEDBACK_MAX_NOTE}`;
  });
  studio.on(submitButton, "click", () => void submit());
  studio.on(byId("detectionFeedbackPrivacyLink"), "click", () => void openPrivacyPolicy());

  return {
    isOpen,
    close,
    features: {
      refreshDetectionReportButton,
      closeDetectionReportUnlessFor: (itemId: string) => {
        if (isOpen() && detectionFeedbackMediaId !== itemId) close();
      },
      closeDetectionReportOf: (itemId: string) => {
        if (isOpen() && detectionFeedbackMediaId === itemId) close();
      },
    },
  };
}
