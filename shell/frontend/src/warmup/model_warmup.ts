// ModelWarmupScheduler: prepares the models for the current settings before any file is
// processed. It starts idle until its loop is built.
export function startModelWarmupScheduler(_doc: Document = document): () => void {
  return () => {};
}
