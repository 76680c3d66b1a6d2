/*
 * Runs a list of images and videos as one job, handing each item to the image or video processor
 * in turn and gathering their entries into a single answer. Each item is first turned into a
 * complete request of its own, built from the batch request with the item's values laid over it.
 * An item that fails becomes a failed entry and the loop goes on, while a cancel ends the loop and
 * carries the finished entries out in the exception. Around the loop, the worker's detection cache
 * is put into a retention batch; once that is closed, the video entries are rewritten to tell
 * which archives are still there. That order matters, since closing the batch may change what the
 * cache holds.
 */
#include "process_media/batch.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "process_media/preview_frame_cache.h"
#include "process_media/events.h"
#include "process_media/image.h"
#include "process_media/preview_support.h"
#include "process_media/settings.h"
#include "process_media/values.h"
#include "process_media/video.h"
#include "process_media/worker_state.h"
#include "system/errors.h"
#include "system/paths.h"
#include "video_detection_cache.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOperation = "redact_batch";

// The item's input: `input_path` when non-empty, else `path`, as text; "" when neither.
std::string item_input(const Json& item) {
  const Json& value = _first_non_empty({_member(item, "input_path"), _member(item, "path")});
  return _is_empty(value) ? "" : _text_form(value);
}

// Shared by the retention count and the item loop, so both pass the same kind to _media_kind and
// agree on which items are videos.
const Json& item_kind(const Json& item) {
  return _first_non_empty({_member(item, "media_kind"), _member(item, "kind"), _member(item, "type")});
}

// A missing, empty or non-integer count adds 0, so entries that lack a frame count can still be
// summed with those that have one.
std::int64_t counted(const Json& entry, const char* key) {
  const Json* value = _member(entry, key);
  if (_is_empty(value)) return 0;
  return _integer_value(*value).value_or(0);
}

fs::path absolute_path(const fs::path& path) {
  // The error_code overload keeps a failing lookup from raising; the path is then used as it was
  // given.
  std::error_code ec;
  const fs::path whole = fs::absolute(path, ec);
  return ec ? path : whole;
}

// The path as the file system will see it, so two spellings of one file compare equal.
std::string resolved(const fs::path& path) {
  const fs::path whole = absolute_path(path);
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which is usual for an
  // output about to be written. If it fails, the purely textual normalisation still folds "a/../b"
  // into "b".
  const fs::path canonical = fs::weakly_canonical(whole, ec);
  return (ec ? whole.lexically_normal() : canonical).string();
}

Json cache_lookup_info(VideoDetectionCache* cache, const std::string& input_path, const std::string& signature) {
  // The input's file signature is computed only when there is a cache to ask. Both answers carry
  // the same three keys, so a reader need not test for them.
  const auto archive = cache ? cache->get(_image_file_signature(input_path), signature) : nullptr;
  if (!archive) return Json{{"available", false}, {"source", "unavailable"}, {"sampled_frames", 0}};
  return Json{{"available", true}, {"source", "reused"}, {"sampled_frames", archive->sampled_frames()}};
}

// Each item's entry as soon as the item ends, so the host knows what is saved even when the batch
// never gets to its answer.
void emit_item_result(const Json& item_request, const std::string& operation, const Json& entry) {
  Json event = _request_event_context(item_request, operation);
  event["result"] = entry;
  _emit_event("batch_item_result", std::move(event));
}

// One item's work: the errors raised here fail this item only.
struct ItemContext {
  // These are references to the caller's locals, so a context must not outlive the loop pass that
  // made it.
  const Json& request;
  const fs::path& input_path;
  const std::string& operation;
  const fs::path& output_path;
};

// Returns the item's entry, or raises to fail it. `service` is a reference to the batch's own
// handle, so an engine prepared for one item is offered to the next instead of being built again.
Json run_item(const ItemContext& item, std::shared_ptr<FrameEngine>& service, ProcessorWorkerState* worker_state) {
  // Built before the check for an existing output because the skipped entry of a video needs it
  // for its signature and cache key. It is built from the item's request, so item settings count
  // here.
  BlurConfig config = build_config(item.request);
  const bool video = item.operation == "redact_video";
  if (_keeps_existing_output(item.request, item.output_path)) {
    Json skipped{{"ok", true},
                 {"status", "skipped"},
                 {"operation", item.operation},
                 {"input_path", item.input_path.string()},
                 {"output_path", item.output_path.string()},
                 {"regions_processed", 0},
                 {"message", "Output already exists."}};
    if (video) {
      // _refresh_batch_video_cache_results later reads this signature and the cache source back
      // from the entry, so a skipped video must carry both, just as a processed one does.
      const std::string signature = _preview_detection_signature(item.request, config, item.input_path);
      skipped["frames_processed"] = 0;
      skipped["frames_written"] = 0;
      skipped["total_frames"] = 0;
      skipped["preview_detection_signature"] = signature;
      skipped["detection_cache"] =
          cache_lookup_info(_worker_video_detection_cache(worker_state), item.input_path.string(),
                            _detection_cache_key(signature, config));
    }
    return skipped;
  }
  Json entry;
  if (video) {
    // With a worker state the video job takes the warm engine itself.
    if (!worker_state) service = _prepare_service(service, config);
    entry = process_video(item.request, service, std::move(config), worker_state);
  } else {
    // The worker state, when present, supplies the engine for this configuration; otherwise the
    // handle left by the previous item is prepared for it.
    service = worker_state ? worker_state->service_for(config) : _prepare_service(service, config);
    entry = process_image(item.request, service, std::move(config));
  }
  if (entry.is_null()) throw vsys::ValueError("Processing service was not initialized.");
  return entry;
}

}  // namespace

// Returns a copy of the object entries of the list. `payload.items` is consulted only when the
// top-level `items` is missing or null; an empty top-level list is an error and does not fall
// through.
Json _batch_items(const Json& request) {
  const Json* items = _member(request, "items");
  if (!items || items->is_null()) {
    const Json* payload = _member(request, "payload");
    if (payload && payload->is_object()) items = _member(*payload, "items");
  }
  if (!items || !items->is_array() || items->empty()) {
    throw vsys::ValueError("Batch request requires a non-empty items list.");
  }
  Json kept = Json::array();
  for (const Json& item : *items) {
    // Entries that are not objects are dropped before indexes are given out. For ["a", {...},
    // {...}] the total is 2 and the first object gets index 0.
    if (item.is_object()) kept.push_back(item);
  }
  if (kept.empty()) throw vsys::ValueError("Batch request items must be objects.");
  return kept;
}

Json _batch_item_request(const Json& request, const Json& item, std::size_t index, std::size_t total) {
  const std::string input = item_input(item);
  if (input.empty()) throw vsys::ValueError("Batch item is missing input_path.");
  // Starts from a copy of the whole batch request, so whatever is not overwritten below is
  // inherited by the item.
  Json item_request = request;
  item_request["input_path"] = input;
  const Json* output = _member(item, "output_path");
  // Set to null when the item names no output, so that an output path on the batch request is
  // never inherited and shared by several items.
  item_request["output_path"] = _is_empty(output) ? Json() : Json(_text_form(*output));
  const Json* regions = _member(item, "manual_regions");
  const Json* batch_regions = _member(request, "manual_regions");
  // The item's own regions win, then the batch's, then an empty list, so the key is always
  // present.
  item_request["manual_regions"] = !_is_empty(regions)         ? *regions
                                   : !_is_empty(batch_regions) ? *batch_regions
                                                               : Json::array();
  const Json* policy = _member(item, "identity_policy");
  const Json* policy_alias = _member(item, "identityPolicy");
  // Presence decides here, not emptiness; without either spelling on the item, the batch's policy
  // stays in force.
  if (policy || policy_alias) item_request["identity_policy"] = _first_key({policy, policy_alias});
  if (const Json* signature = _member(item, "preview_detection_signature")) {
    item_request["preview_detection_signature"] = *signature;
  }
  if (const Json* settings = _member(item, "settings"); settings && settings->is_object()) {
    // Replaces the batch settings as a whole; the two objects are not merged, so a key missing
    // from the item's settings is not filled in from the batch's.
    item_request["settings"] = *settings;
  }
  const Json* name = _member(item, "name");
  item_request["_batch_operation"] = kOperation;
  item_request["_batch_index"] = index;
  item_request["_batch_total"] = total;
  item_request["_batch_media_id"] = _first_non_empty({_member(item, "media_id"), _member(item, "mediaId")});
  item_request["_batch_media_name"] = _is_empty(name) ? fs::path(input).filename().string() : _text_form(*name);
  // Read from the item alone: a flag on the batch request is overwritten, with false when the item
  // has none.
  item_request["force_reprocess"] =
      _bool_value(_first_defined({_member(item, "force_reprocess"), _member(item, "forceReprocess")}), false);
  // The item's slice of the overall progress bar. For index 1 of 4 the base is 25 and the span 25,
  // so that item covers 25 to 50. `total` must not be 0, which _batch_items ensures by refusing an
  // empty list.
  item_request["_progress_base"] = static_cast<double>(index) / static_cast<double>(total) * 100.0;
  item_request["_progress_span"] = 100.0 / static_cast<double>(total);
  return item_request;
}

// Works through the items in order and returns the batch answer. The configuration argument is
// ignored because run_item builds one per item.
Json _process_batch_items(const Json& request, const Json& items, std::shared_ptr<FrameEngine> service,
                          const std::optional<BlurConfig>& /*config*/, ProcessorWorkerState* worker_state) {
  const std::size_t total = items.size();
  const auto started = std::chrono::steady_clock::now();
  Json results = Json::array();
  std::int64_t frames_processed = 0;
  std::int64_t frames_written = 0;
  std::int64_t regions_processed = 0;
  std::int64_t failed_count = 0;
  std::int64_t skipped_count = 0;
  // Outputs already claimed by an earlier item, so a later one never overwrites or "skips" it.
  std::set<std::string> claimed_outputs;

  _emit_event("progress", Json{{"operation", kOperation}, {"progress", 0}, {"batch_total", total}, {"message", "Starting batch"}});
  for (std::size_t index = 0; index < total; ++index) {
    try {
      // Checked before each item, so a cancel between two items starts no further work and still
      // hands over the entries gathered so far.
      _check_cancelled(request);
    } catch (const ProcessingCancelled&) {
      throw ProcessingCancelled(Json{{"results", std::move(results)}});
    }
    const Json& item = items[index];
    Json item_request = _batch_item_request(request, item, index, total);
    const fs::path input_path = item_request["input_path"].get<std::string>();
    const std::string operation =
        _media_kind(item_kind(item), input_path.string()) == "video" ? "redact_video" : "redact_image";
    item_request["operation"] = operation;
    const fs::path output_path = output_path_for(item_request, input_path, operation);
    const std::string name = item_request["_batch_media_name"].get<std::string>();
    // Where the item will be saved: if the worker dies on it, the host clears its partial file.
    _emit_progress(item_request, operation, 0,
                   Json{{"message", "Starting " + name}, {"item_output_path", absolute_path(output_path).string()}});

    try {
      // Compared in resolved form, so "out/a.png" and "out/../out/a.png" count as the same output.
      const std::string claimed = resolved(output_path);
      if (claimed_outputs.count(claimed)) {
        throw vsys::ValueError("Another item of this batch already writes " + output_path.string() + ".");
      }
      Json entry = run_item({item_request, input_path, operation, output_path}, service,
                            worker_state);
      // Claimed only once the item has returned an entry, skipped ones included; an item that
      // failed leaves its output free for a later one.
      claimed_outputs.insert(claimed);
      entry["media_id"] = item_request["_batch_media_id"];
      entry["name"] = name;
      // Summed before the entry is moved into the results, after which it must not be read.
      frames_processed += counted(entry, "frames_processed");
      frames_written += counted(entry, "frames_written");
      regions_processed += counted(entry, "regions_processed");
      if (entry.value("status", "") == "skipped") ++skipped_count;
      results.push_back(std::move(entry));
    } catch (const ProcessingCancelled&) {
      // What was saved before the cancel stays saved, and the answer says so.
      throw ProcessingCancelled(Json{{"results", std::move(results)}});
    } catch (const std::exception& error) {
      // A cancel is caught ahead of this handler, so it is not counted as a failure of the item.
      ++failed_count;
      results.push_back(Json{{"ok", false},
                             {"status", "failed"},
                             {"operation", operation},
                             {"media_id", item_request["_batch_media_id"]},
                             {"name", name},
                             {"input_path", input_path.string()},
                             {"message", error.what()}});
      _emit_progress(item_request, operation, 100, Json{{"message", "Failed " + name}});
    }
    emit_item_result(item_request, operation, results.back());
  }

  // Skipped items are not counted as completed: 5 items with 1 failed and 1 skipped give 3.
  const std::int64_t completed_count = static_cast<std::int64_t>(total) - failed_count - skipped_count;
  _emit_event("progress", Json{{"operation", kOperation},
                               {"progress", 100},
                               {"batch_total", total},
                               {"completed_count", completed_count},
                               {"failed_count", failed_count},
                               {"skipped_count", skipped_count},
                               {"message", "Batch complete"}});
  // `ok` turns false with a single failure, though `status` still says the batch ran to its end.
  // Skipped items do not affect it.
  return Json{{"ok", failed_count == 0},
              {"status", "complete"},
              {"operation", kOperation},
              {"results", std::move(results)},
              {"total", total},
              {"completed_count", completed_count},
              {"failed_count", failed_count},
              {"skipped_count", skipped_count},
              {"frames_processed", frames_processed},
              {"frames_written", frames_written},
              {"regions_processed", regions_processed},
              {"processing_time_sec", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()}};
}

Json process_batch(const Json& request, std::shared_ptr<FrameEngine> service, std::optional<BlurConfig> config,
                   ProcessorWorkerState* worker_state) {
  const Json items = _batch_items(request);
  std::int64_t video_count = 0;
  const Json* only_video = nullptr;
  for (const Json& item : items) {
    if (_media_kind(item_kind(item), item_input(item)) != "video") continue;
    ++video_count;
    // Points into `items`, which is const and lives to the end of the function. It holds the last
    // video seen, so it means "the only one" just when the count is 1.
    only_video = &item;
  }

  VideoDetectionCache* cache = _worker_video_detection_cache(worker_state);
  bool retention = false;
  if (cache && video_count > 0) {
    // A single forced video keeps what the previous batch retained beside its own archive.
    const bool preserve_existing = video_count == 1 && _force_reprocess(*only_video);
    try {
      cache->begin_retention_batch(video_count, preserve_existing);
      // Set only after the call has returned, so that finish_retention closes nothing that was not
      // opened.
      retention = true;
    } catch (const std::exception&) {
      // The batch runs on; its archives are merely not protected.
    }
  }
  // Swallows the cache's errors because it also runs inside the handlers below, where a new
  // exception would replace the one being reported.
  const auto finish_retention = [&](bool completed) {
    if (!retention) return;
    try {
      cache->finish_retention_batch(completed);
    } catch (const std::exception&) {
    }
  };

  Json result;
  try {
    result = _process_batch_items(request, items, std::move(service), config, worker_state);
  } catch (const ProcessingCancelled& cancelled) {
    finish_retention(false);
    // The finished videos' entries tell of their archives as they stand after the batch.
    Json finished = cancelled.finished();
    _refresh_batch_video_cache_results(finished, request, worker_state);
    throw ProcessingCancelled(std::move(finished));
  } catch (...) {
    finish_retention(false);
    throw;
  }
  // The retention batch counts as completed only when no item failed; a cancel or an escaping
  // error passes false.
  finish_retention(result["ok"].get<bool>());
  _refresh_batch_video_cache_results(result, request, worker_state);
  return result;
}

// Rewrites `detection_cache` in the entries of successful videos from a fresh lookup. It accepts a
// full answer as well as the partial one of a cancelled batch, whose entries are a prefix of the
// items.
void _refresh_batch_video_cache_results(Json& result, const Json& request, ProcessorWorkerState* worker_state) {
  VideoDetectionCache* cache = _worker_video_detection_cache(worker_state);
  Json* results = result.is_object() ? &result["results"] : nullptr;
  if (!cache || !results || !results->is_array()) return;
  Json items = Json::array();
  try {
    // If the items cannot be read again the list stays empty, and archive_key falls back to the
    // bare signature for each entry.
    items = _batch_items(request);
  } catch (const std::exception&) {
  }
  // The entries follow the items one for one; an archive is filed under the staff gallery its
  // item was matched against.
  const auto archive_key = [&](std::size_t index, const std::string& signature) {
    if (index >= items.size()) return signature;
    try {
      // Rebuilds the same item request that was processed, index and total included, so the key
      // comes from the item's own settings and not the batch's.
      return _detection_cache_key(signature,
                                  build_config(_batch_item_request(request, items[index], index, items.size())));
    } catch (const std::exception&) {
      return signature;
    }
  };
  for (std::size_t index = 0; index < results->size(); ++index) {
    Json& entry = (*results)[index];
    if (!entry.is_object() || entry.value("operation", "") != "redact_video" || !_bool_value(entry.value("ok", Json()))) {
      continue;
    }
    const Json* input = _member(entry, "input_path");
    const Json* signature = _member(entry, "preview_detection_signature");
    if (_is_empty(input) || _is_empty(signature)) continue;
    const auto archive =
        cache->get(_image_file_signature(_text_form(*input)), archive_key(index, _text_form(*signature)));
    const Json* info = _member(entry, "detection_cache");
    const Json* prior = info && info->is_object() ? _member(*info, "source") : nullptr;
    const std::string prior_source = _is_empty(prior) ? "" : _text_form(*prior);
    std::string source;
    if (archive) {
      // An archive that is still there keeps the source noted by the item, for example "created";
      // one with no source noted is called "reused".
      source = prior_source.empty() ? "reused" : prior_source;
    } else {
      // "evicted" means the entry had reported an archive that is now gone. An entry already
      // marked "unavailable", or with no source, becomes "unavailable".
      source = prior_source == "reused" || prior_source == "created" ? "evicted" : "unavailable";
    }
    entry["detection_cache"] = Json{{"available", archive != nullptr},
                                    {"source", source},
                                    {"sampled_frames", archive ? archive->sampled_frames() : 0}};
  }
}

Json _redact_batch_job(const Json& request, ProcessorWorkerState* worker_state) {
  // Without a worker state no engine is handed in, and one is prepared as the items need it.
  if (!worker_state) return process_batch(request);
  return process_batch(request, nullptr, build_config(request), worker_state);
}

}  // namespace veilcore
