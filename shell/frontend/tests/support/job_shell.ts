// A scripted shell whose jobs each get their own id ("local-<n>") and answer their polls with
// whatever the test put under that id; the first answer comes from `settle` when the job is made.
import { vi } from "vitest";
import { Answer, installScriptedShell, ScriptedShell } from "./scripted_shell";
import { mountUnderFakeTimers, Workspace } from "./workspace";

export const LINUX_SNAPSHOT = { runtime: "webshell", platform: "linux", appVersion: "2.1.11", canUseNativeProcessing: true, backendMode: "shell", processingDevice: null };

export const pickedFile = (name: string, kind: "image" | "video", path: string | null = `/media/${name}`) =>
  ({ path, name, kind, size: 2048, mimeType: kind === "image" ? "image/png" : "video/mp4" });

export const runningJob = (jobId: string, operation: string) => ({ ok: true, jobId, operation, status: "running", progress: 0 });

export interface JobShell {
  shell: ScriptedShell;
  answers: Map<string, unknown>;
  workspace: Workspace;
  // The requests of every job made for `operation`, in order.
  requests(operation: string): Record<string, any>[];
}

// Mounts with the files of the open dialog added once the first settings' warm-up has spoken;
// `more` answers the commands beside the jobs. `claim` plays the shell's one worker: a refusal
// text it gives turns the job away as the shell does while something else holds the worker.
export async function startWithJobs(
  files: ReturnType<typeof pickedFile>[],
  settle: (jobId: string, operation: string) => unknown,
  more: Record<string, Answer> = {},
  claim: () => string | null = () => null,
): Promise<JobShell> {
  const answers = new Map<string, unknown>();
  let created = 0;
  const shell = installScriptedShell({
    get_runtime_snapshot: LINUX_SNAPSHOT,
    select_media_files: files,
    prepare_processing_model: { ok: true, status: "ready", message: "" },
    create_processing_job: (args: Record<string, unknown>) => {
      created += 1;
      const jobId = `local-${created}`;
      const operation = (args.request as { operation: string }).operation;
      const refusal = claim();
      if (refusal !== null) return { ok: false, jobId, operation, status: "blocked", progress: 0, message: refusal };
      answers.set(jobId, settle(jobId, operation));
      return runningJob(jobId, operation);
    },
    get_processing_job: (args: Record<string, unknown>) => answers.get(args.jobId as string),
    ...more,
  });
  const workspace = await mountUnderFakeTimers();
  await vi.advanceTimersByTimeAsync(300);
  workspace.click("#binAddBtn");
  await vi.advanceTimersByTimeAsync(0);
  const requests = (operation: string) =>
    shell.calls
      .filter((call) => call.name === "create_processing_job" && (call.args.request as { operation: string }).operation === operation)
      .map((call) => call.args.request as Record<string, any>);
  return { shell, answers, workspace, requests };
}
