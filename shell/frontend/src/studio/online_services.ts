// The title bar's links to the product's online services: the update pill, the feedback and
// About popovers, and the detection report dialog of the result card. Escape closes the dialog
// when it is open, else the popovers.
import { asObject, errorText, JsonObject, nonEmptyText } from "../helpers/values";
import { startDetectionReport } from "./detection_report";
import type { StudioController } from "./studio_controller";
import type { StudioFeatures } from "./studio_context";
import { startUpdatePill } from "./update_pill";

const POPOVERS = ["feedbackPopover", "aboutPopover"];
const OPENERS = ["feedbackBtn", "aboutBtn"];

const unavailable = (message: string): JsonObject => ({ ok: false, status: "unavailable", message });

export function startOnlineServices(studio: StudioController): Partial<StudioFeatures> {
  const { doc } = studio;
  const byId = <T extends HTMLElement = HTMLElement>(id: string) => doc.getElementById(id) as T | null;

  function closePopovers(except: string | null = null): void {
    for (const id of POPOVERS) if (id !== except) byId(id)?.classList.remove("show");
  }

  function togglePopover(id: string): void {
    const popover = byId(id);
    if (!popover) return;
    const opening = !popover.classList.contains("show");
    closePopovers(id);
    popover.classList.toggle("show", opening);
  }

  const report = startDetectionReport(studio, () => closePopovers());

  // --- feedback ---------------------------------------------------------------------------------

  async function sendFeedback(): Promise<void> {
    const button = byId<HTMLButtonElement>("sendFeedbackBtn");
    const email = byId<HTMLInputElement>("feedbackEmail");
    const message = byId<HTMLTextAreaElement>("feedbackMessage");
    if (button) {
      button.textContent = "Sending...";
      button.disabled = true;
    }
    const bridge = studio.bridge();
    try {
      const reply = asObject(
        bridge?.submitFeedback
          ? await bridge.submitFeedback({ email: email?.value ?? "", message: message?.value ?? "" })
          : unavailable("Feedback backend is unavailable."),
      );
      const sent = reply.ok === true;
      const shown = nonEmptyText(reply.message) ?? nonEmptyText(reply.status) ?? (sent ? "Feedback sent." : "Feedback was not sent.");
      studio.setStatus(shown);
      studio.logLine(`Feedback submission: ${shown}`, !sent);
      if (sent) {
        byId("feedbackPopover")?.classList.remove("show");
        if (message) message.value = "";
      }
    } catch (error) {
      studio.setStatus(`Feedback submission failed: ${errorText(error)}`);
      studio.logLine(`Feedback submission failed: ${errorText(error)}`, true);
    }
    if (button) {
      button.disabled = false;
      button.textContent = "Send Feedback";
    }
  }

  // --- About links ------------------------------------------------------------------------------

  async function openLink(name: string, method: "openReleaseNotes" | "openDocumentation"): Promise<void> {
    const bridge = studio.bridge();
    try {
      const reply = asObject(bridge?.[method] ? await bridge[method]() : unavailable(`${name} link is unavailable.`));
      const opened = reply.ok === true;
      const shown = nonEmptyText(reply.message) ?? nonEmptyText(reply.status) ?? (opened ? `Opened ${name.toLowerCase()}.` : `Could not open ${name.toLowerCase()}.`);
      studio.setStatus(shown);
      studio.logLine(`${name}: ${shown}`, !opened);
      if (opened) byId("aboutPopover")?.classList.remove("show");
    } catch (error) {
      studio.setStatus(`Could not open ${name.toLowerCase()}: ${errorText(error)}`);
      studio.logLine(`${name} failed: ${errorText(error)}`, true);
    }
  }

  // --- wiring -----------------------------------------------------------------------------------

  studio.on(byId("feedbackBtn"), "click", () => togglePopover("feedbackPopover"));
  studio.on(byId("aboutBtn"), "click", () => togglePopover("aboutPopover"));
  studio.on(byId("sendFeedbackBtn"), "click", () => void sendFeedback());
  studio.on(byId("aboutReleaseNotesLink"), "click", () => void openLink("Release notes", "openReleaseNotes"));
  studio.on(byId("aboutDocumentationLink"), "click", () => void openLink("Documentation", "openDocumentation"));
  studio.on(byId("aboutFeedbackLink"), "click", () => {
    byId("aboutPopover")?.classList.remove("show");
    byId("feedbackPopover")?.classList.add("show");
  });
  for (const button of doc.querySelectorAll<HTMLElement>("[data-close-popover]")) {
    studio.on(button, "click", () => byId(button.dataset.closePopover ?? "")?.classList.remove("show"));
  }
  studio.on(doc, "click", (event) => {
    const target = event.target as Element | null;
    if (!target?.closest) return;
    if (target.closest(".popover-card, .selective-detection") || OPENERS.some((id) => target.closest(`#${id}`))) return;
    closePopovers();
  });
  studio.on(doc, "keydown", (event) => {
    if ((event as KeyboardEvent).key !== "Escape") return;
    if (report.isOpen()) report.close();
    else closePopovers();
  });

  return { ...startUpdatePill(studio), ...report.features };
}
