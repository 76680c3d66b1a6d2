// The "redact_batch" job: "Blur & save" of many files in one job. Each item becomes a request
// of its own, is skipped, exported as an image or a video, or fails on its own; one result
// collects them, with counters and the whole batch's progress on one 0..100 scale.
#pragma once

#include <memory>
#include <optional>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/services/frame_engine.h"
#include "veilcore/app/ui/blur_config.h"

namespace veilcore {

class ProcessorWorkerState;

// Runs every item and returns the RedactBatchResult. In the worker the detection archives of
// the batch's videos are kept from eviction afterwards. A missing or empty item list, an item
// without input path and cancellation end the whole job; any other error fails its item only,
// including an item whose output another item of the batch already writes.
Json process_batch(const Json& request, std::shared_ptr<FrameEngine> service = nullptr,
                   std::optional<BlurConfig> config = std::nullopt, ProcessorWorkerState* worker_state = nullptr);

// The item objects of the request's `items` (or `payload.items` when `items` is absent or
// null); elements that are not objects are dropped. vsys::ValueError when none remain.
Json _batch_items(const Json& request);

// A copy of the batch request carrying the item's input, output, regions, policy, settings,
// force flag and its place in the batch. vsys::ValueError "Batch item is missing input_path."
Json _batch_item_request(const Json& request, const Json& item, std::size_t index, std::size_t total);

// The item loop of process_batch.
Json _process_batch_items(const Json& request, const Json& items, std::shared_ptr<FrameEngine> service,
                          const std::optional<BlurConfig>& config, ProcessorWorkerState* worker_state);

// Re-reads, for each successful video entry, whether its archive is still in the worker's
// cache ("evicted" when it was created or reused and is gone now); `request` is the batch's,
// whose items give each entry's staff gallery.
void _refresh_batch_video_cache_results(Json& result, const Json& request, ProcessorWorkerState* worker_state);

// The dispatcher's entry: with a worker state the batch's own settings are checked first.
Json _redact_batch_job(const Json& request, ProcessorWorkerState* worker_state);

}  // namespace veilcore
