import { describe, expect, it, vi } from "vitest";
import { isSelectable, reasonText, reviewEntries, ruleScope } from "../src/studio/person_review";
import { JobShell, pickedFile, runningJob, startWithJobs } from "./support/job_shell";
import { fakeClockPerTest, Workspace } from "./support/workspace";

const face = (id: string, box: number[], extra: Record<string, unknown> = {}) => ({ id, class_name: "face", normalized_bbox: box, confidence: 0.9, identity_id: `person:${id}`, ...extra });
const PEOPLE = [
  face("a", [0.1, 0.1, 0.2, 0.3]),
  { id: "p", class_name: "plate", normalized_bbox: [0.5, 0.8, 0.6, 0.85], confidence: 0.8, policy_key: "plate:0", selectable: false },
  face("b", [0.6, 0.1, 0.9, 0.5], { track_id: 4, selection_scope: "track" }),
];

describe("review entries", () => {
  it("labels by class in the order received, sorts by size and drops boxes too thin to show", () => {
    const entries = reviewEntries([...PEOPLE, face("c", [0.3, 0.3, 0.3005, 0.4])], 0, 0);
    expect(entries.map((entry) => [entry.label, entry.id])).toEqual([["Face 2", "b"], ["Face 1", "a"], ["Plate 1", "p"]]);
    const { x, y, width, height } = entries[0].normalizedBox;
    expect([x, y, width.toFixed(3), height.toFixed(3)]).toEqual([0.6, 0.1, "0.300", "0.400"]);
  });

  it("reads pixel boxes against the frame, ordering corners and clamping to the picture", () => {
    const [entry] = reviewEntries([{ class_name: "head", bbox: [300, 200, -100, 100, 9] }], 200, 400);
    expect([entry.class_name, entry.label, entry.id, entry.bbox, entry.normalizedBox]).toEqual(["face", "Face 1", "face:0", [300, 200, -100, 100], { x: 0, y: 0.25, width: 1, height: 0.25 }]);
    expect(reviewEntries([{ class_name: "face", bbox: [1, 2, 3, 4] }], 0, 100)).toEqual([]);
  });

  it.each([
    ["a face while identifying faces", "a", "face", true, "No stable identity was found. Choose a clearer frame."],
    ["a face while identifying bodies", "a", "body", false, "Identity matching is currently set to Body."],
    ["a plate", "p", "face", false, "License plates stay blurred for privacy."],
  ])("%s", (_name, id, target, selectable, reason) => {
    const entry = reviewEntries(PEOPLE, 0, 0).find((candidate) => candidate.id === id)!;
    expect([isSelectable(entry, target), reasonText(entry, target)]).toEqual([selectable, reason]);
  });

  it.each([
    [{ selection_scope: "detection" as const }, null, "track:1", "detection"],
    [null, null, "track:1", "track"],
    [null, null, "person:1", "identity"],
    [null, null, null, "detection"],
  ])("the scope of %j with record %j keyed %j is %s", (entry, record, key, scope) => expect(ruleScope(entry, record, key)).toBe(scope));
});

let workspace: Workspace | null = null;
let jobs: JobShell;
let answers: Map<string, unknown>;
const running = runningJob;
const picked = pickedFile;

async function start(files: ReturnType<typeof picked>[], settle: (jobId: string, operation: string) => unknown) {
  jobs = await startWithJobs(files, settle);
  answers = jobs.answers;
  workspace = jobs.workspace;
  return workspace;
}

const jobRequests = (operation: string) => jobs.requests(operation);
const overlayLabels = () => [...document.querySelectorAll("#detectionOverlay .selective-detection")].map((button) => button.textContent);
const done = (jobId: string, operation: string, result: Record<string, unknown>) => ({ ok: true, jobId, operation, status: "complete", payload: { request: {}, result: { ok: true, status: "complete", ...result } } });

fakeClockPerTest();

describe("reviewing an image", () => {
  it("outlines the people of its preview, locks the plate and keeps a person visible in the next preview", async () => {
    await start([picked("a.png", "image")], (jobId, operation) =>
      done(jobId, operation, { preview_data_url: "data:image/jpeg;base64,AA", detections: PEOPLE, source_width: 640, source_height: 480 }));
    await vi.advanceTimersByTimeAsync(400);
    expect(jobRequests("preview_image")).toHaveLength(1);

    workspace!.click("#peopleToolBtn");
    expect(workspace!.text("statusText")).toBe("Selective Blur review ready.");
    expect(overlayLabels()).toEqual(["Face 2 · Default", "Face 1 · Default", "Plate 1 · Locked"]);
    expect(workspace!.text("identityReviewMeta")).toBe("3 detected · 2 selectable");
    expect(workspace!.text("selectionRuleCount")).toBe("2 faces");

    workspace!.click('.selective-detection[data-detection-id="p"]');
    expect(workspace!.byId("identityPopover").classList.contains("show")).toBe(true);
    expect([workspace!.byId("identityPolicyActions").hidden, workspace!.text("identityPopoverNote")]).toEqual([true, "License plates stay blurred for privacy."]);

    workspace!.click('.selective-detection[data-detection-id="a"]');
    expect([workspace!.text("identityPopoverTitle"), workspace!.text("identityPopoverScope"), workspace!.byId("identityPolicyActions").hidden]).toEqual(["Face 1", "Rule applies to this image.", false]);
    workspace!.click('#identityPolicyActions [data-identity-policy="unblur"]');
    expect(workspace!.byId("identityPopover").classList.contains("show")).toBe(false);
    expect(workspace!.text("statusText")).toBe("This person will remain visible in this image.");
    expect(overlayLabels()).toContain("Face 1 · Visible");
    expect(workspace!.text("selectionRuleCount")).toBe("2 faces · 1 rule");
    await vi.advanceTimersByTimeAsync(400);
    const [, again] = jobRequests("preview_image");
    expect(again.payload.identity_policy).toEqual({ "person:a": "unblur" });

    workspace!.click("#clearIdentityRulesBtn");
    expect(workspace!.text("statusText")).toBe("Selective Blur rules cleared for this file.");
    workspace!.click("#finishIdentityReviewBtn");
    expect([overlayLabels(), workspace!.byId("identityReviewBar").classList.contains("show")]).toEqual([[], false]);
    // The rules changed, but nothing saved lags behind them: the preview shown is the blurred one.
    await vi.advanceTimersByTimeAsync(400);
    expect(document.querySelector(".tag.r")?.textContent).toBe("BLURRED");
  });
});

describe("reviewing an exported video", () => {
  const exportedBatch = (jobId: string) => done(jobId, "redact_batch", {
    results: [{ ok: true, status: "complete", media_id: "m1", output_path: "/out/b_blurred.mp4", detection_cache: { available: true } }],
  });
  const frame = (jobId: string) => done(jobId, "preview_video_frame", {
    detections: PEOPLE, source_width: 640, source_height: 480, timestamp_ms: 1200, source_data_url: "data:image/jpeg;base64,U1JD", preview_data_url: "data:image/jpeg;base64,T1VU",
  });

  // Exported, then under review with its first review frame asked for.
  async function reviewing(frameReply: (jobId: string) => unknown = frame) {
    await start([picked("b.mp4", "video")], (jobId, operation) => (operation === "redact_batch" ? exportedBatch(jobId) : frameReply(jobId)));
    workspace!.click("#peopleToolBtn");
    expect(workspace!.text("statusText")).toBe("Blur & save this video first; person review reuses its completed detections.");
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(300);
    expect(workspace!.text("statusText")).toBe("Processing complete for 1 file.");
    workspace!.click("#peopleToolBtn");
    await vi.advanceTimersByTimeAsync(0);
  }

  it("asks for a frame from the finished export's detections, once after a burst of seeks", async () => {
    await reviewing();
    await vi.advanceTimersByTimeAsync(250);
    const [first] = jobRequests("preview_video_frame");
    expect(first.payload).toMatchObject({ input_path: "/media/b.mp4", timestamp_ms: 0, require_completed_detection_cache: true, identity_policy: {} });
    expect(workspace!.text("statusText")).toBe("Video frame ready for Selective Blur review.");
    expect(overlayLabels()).toHaveLength(3);
    expect(workspace!.text("curTime")).toBe("00:01");

    for (const value of [100, 200, 300]) {
      workspace!.slide("transportSeek", value);
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(jobRequests("preview_video_frame")).toHaveLength(1);
    expect(workspace!.byId("identityReviewBar").classList.contains("is-busy")).toBe(true);
    await vi.advanceTimersByTimeAsync(120);
    expect(jobRequests("preview_video_frame")).toHaveLength(2);
  });

  it("ignores a frame that arrives after the review ended", async () => {
    await reviewing((jobId) => running(jobId, "preview_video_frame"));
    expect(workspace!.byId<HTMLButtonElement>("finishIdentityReviewBtn").disabled).toBe(true);
    workspace!.click("#peopleToolBtn");
    answers.set("local-2", frame("local-2"));
    await vi.advanceTimersByTimeAsync(250);
    expect(jobRequests("preview_video_frame")).toHaveLength(1);
    expect(overlayLabels()).toEqual([]);
    expect(workspace!.text("statusText")).not.toBe("Video frame ready for Selective Blur review.");
  });

  it("answers with its people on the first click while a picture's automatic preview holds the worker, and needs no refresh after a rule or an error", async () => {
    // The scripted worker: a job holds it from its start until its final answer, and a start
    // meanwhile is turned away as the shell does.
    let holder: string | null = null;
    const frames: ((jobId: string) => unknown)[] = [
      frame,
      (jobId) => ({ ok: false, jobId, status: "failed", message: "The review frame could not be decoded." }),
      frame,
    ];
    const settled = new Map<string, unknown>();
    jobs = await startWithJobs([picked("b.mp4", "video"), picked("a.png", "image")], (jobId, operation) => {
      holder = jobId;
      if (operation === "redact_batch") {
        return done(jobId, operation, { results: [
          { ok: true, status: "complete", media_id: "m1", output_path: "/out/b_blurred.mp4", detection_cache: { available: true } },
          { ok: true, status: "complete", media_id: "m2", output_path: "/out/a_blurred.png" },
        ] });
      }
      if (operation === "preview_image") return running(jobId, operation);
      return frames.shift()!(jobId);
    }, {}, () => (holder !== null && !settled.has(holder) ? "A local processing job is already running." : null));
    ({ answers, workspace } = jobs);
    // A job's final answer lets the worker go.
    const poll = async (ms: number) => {
      for (const [id, reply] of answers) if ((reply as { status: string }).status !== "running") settled.set(id, reply);
      await vi.advanceTimersByTimeAsync(ms);
    };
    workspace.click("#processQueueBtn");
    await poll(300);
    await poll(300);
    expect(workspace.text("statusText")).toBe("Processing complete for 2 files.");

    // The picture's preview starts; the video is reviewed before it has answered.
    workspace.click('.media-item[data-media-id="m2"] .media-open');
    await poll(200);
    expect(jobRequests("preview_image")).toHaveLength(1);
    workspace.click('.media-item[data-media-id="m1"] .media-open');
    workspace.click("#reviewPeopleBtn");
    await poll(1000);
    expect(jobRequests("preview_video_frame")).toHaveLength(0);
    expect(workspace.text("identityReviewCopy")).toBe("Preparing review frame · Aligning cached face detections.");
    answers.set("local-2", done("local-2", "preview_image", { preview_data_url: "data:image/jpeg;base64,AA" }));
    await poll(300);
    await poll(300);
    expect(jobRequests("preview_video_frame")).toHaveLength(1);
    expect(workspace.text("identityReviewMeta")).toBe("3 detected · 2 selectable");
    expect(overlayLabels()).toHaveLength(3);

    // A rule asks for the frame again; its failure is said, and the next frame that comes clears it.
    workspace.click('.selective-detection[data-detection-id="a"]');
    workspace.click('#identityPolicyActions [data-identity-policy="unblur"]');
    await poll(300);
    await poll(300);
    expect(workspace.text("identityReviewCopy")).toBe("The review frame could not be decoded.");
    workspace.click("#reviewPeopleBtn");
    await poll(300);
    await poll(300);
    expect(jobRequests("preview_video_frame")).toHaveLength(3);
    expect(workspace.text("identityReviewCopy")).toBe("Reviewing faces · Click a person to set a rule.");
    expect(overlayLabels()).toContain("Face 1 · Visible");
    const said = [...document.querySelectorAll("#logPanel .log-line"), workspace.byId("statusText")].map((line) => line.textContent ?? "");
    expect(said.filter((line) => line.includes("already running"))).toEqual([]);
  });

  it("takes an update refused for lost detections as a review to redo and keeps the choices", async () => {
    const lost = "The completed detection cache for these Selective Blur rules is no longer available. Reset the custom rules, process the video again, then review it.";
    let exports = 0;
    await start([picked("b.mp4", "video")], (jobId, operation) => {
      if (operation !== "redact_batch") return frame(jobId);
      exports += 1;
      if (exports === 1) return exportedBatch(jobId);
      return done(jobId, operation, { ok: false, results: [{ ok: false, status: "failed", media_id: "m1", message: lost }] });
    });
    workspace!.click("#processQueueBtn");
    await vi.advanceTimersByTimeAsync(300);
    workspace!.click("#peopleToolBtn");
    await vi.advanceTimersByTimeAsync(300);
    for (const [id, choice] of [["b", "unblur"], ["a", "blur"]]) {
      workspace!.click(`.selective-detection[data-detection-id="${id}"]`);
      workspace!.click(`#identityPolicyActions [data-identity-policy="${choice}"]`);
      await vi.advanceTimersByTimeAsync(300);
    }
    workspace!.click("#finishIdentityReviewBtn");
    workspace!.click("#exportUpdatedVideoBtn");
    await vi.advanceTimersByTimeAsync(300);
    expect(exports).toBe(2);

    const explanation = "The completed detection cache is unavailable. Reset the 2 saved rules before processing this video again to rebuild the cache.";
    expect(workspace!.text("selectionRosterContext")).toBe(explanation);
    expect(document.querySelector(".media-item .media-state")?.textContent).toBe("Update failed - changes still pending");
    const choices = [...document.querySelectorAll<HTMLSelectElement>("#selectionRuleList .selection-rule select")].map((select) => select.value);
    expect(choices.sort()).toEqual(["blur", "unblur"]);
    expect(workspace!.text("reviewPeopleBtn")).toBe("Process again to review people");
    workspace!.click("#peopleToolBtn");
    expect(workspace!.text("statusText")).toBe(explanation);
  });

  it("takes a cache that does not hold the frame as gone and says what to do", async () => {
    await reviewing((jobId) => ({ ok: false, jobId, status: "failed", message: "The completed detection cache does not contain this review frame." }));
    await vi.advanceTimersByTimeAsync(250);
    const explanation = "The completed detection cache is unavailable. Process this video again to rebuild it.";
    expect(workspace!.text("statusText")).toBe(`Video frame review failed: ${explanation}`);
    expect(workspace!.byId("identityReviewBar").classList.contains("show")).toBe(false);
    workspace!.click("#peopleToolBtn");
    expect(workspace!.text("statusText")).toBe(explanation);
    expect(workspace!.text("reviewPeopleBtn")).toBe("Process again to review people");
  });
});
