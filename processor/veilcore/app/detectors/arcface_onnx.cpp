/*
 * Finds faces with a SCRFD model run by ONNX Runtime: an image is letterboxed into a float tensor,
 * the session runs, and the outputs of each stride become boxes, scores and optional key points in
 * source pixels. Detectors for one resolved model path share a cached entry with its sessions and
 * run lock, while each has its own input buffers, anchor centres and decoding lists. Detection
 * first picks the session for the size, then holds the preprocessing lock and, inside it, the run
 * lock; decoding starts after both are released. Session creation takes the cache lock before the
 * run lock.
 */
#include "veilcore/app/detectors/arcface_onnx.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <span>

#include "system/paths.h"
#include "veilcore/app/detectors/model_output.h"
#include "veilcore/app/utils/literal_notation.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

std::string providers_literal(const std::vector<std::string>& providers) {
  std::vector<std::string> items;
  for (const auto& name : providers) items.push_back(quoted_name(name));
  return tuple_literal(items);
}

std::string overrides_literal(const FreeDimensionOverrides& overrides) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [name, value] : overrides) items.emplace_back(quoted_name(name), std::to_string(value));
  return map_literal(items);
}

template <typename Ints>
std::string ints_tuple(const Ints& values) {
  return integer_tuple(values);
}

// A tuple of shapes, each itself a tuple.
template <typename Shapes>
std::string shapes_literal(const Shapes& shapes) {
  std::vector<std::string> items;
  for (const auto& shape : shapes) items.push_back(ints_tuple(shape));
  return tuple_literal(items);
}

// Passing both end iterators makes a different number of dimensions a mismatch instead of a read
// past the shorter list.
bool shape_equals(const TensorInfo& info, std::span<const std::int64_t> expected) {
  // A free dimension is -1 here and never equals a size.
  return std::equal(info.shape.begin(), info.shape.end(), expected.begin(), expected.end());
}

std::string file_name_of(const std::string& model_path) { return fs::path(model_path).filename().string(); }

// ----- Output tensors -----

// One output as rows of a matrix; a batched output is read from its first element.
struct OutputRows {
  // Borrowed from the output tensor, so it is valid only while the values returned by the run are
  // alive.
  const float* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 1;
};

// The rows of one output as decoding will read them. What the run returned is checked first: a
// batched model's output must hold an image, and the values must be there, or the decoding would
// read memory the tensor does not hold.
OutputRows rows_of(const SCRFDOutputView& view, bool batched, const std::string& name, const std::string& model_path) {
  if (!view.single_precision) throw vsys::ValueError("SCRFD output " + name + " is not a single-precision tensor");
  const std::span<const std::int64_t> dims(view.dims.data(), view.rank);
  const std::size_t rank = batched ? 3 : 2;
  const auto fail = [&](const std::string& problem) {
    throw vsys::ValueError(bad_output_message("SCRFD", model_path, dims, problem + " (output " + name + ")."));
  };
  if (view.rank != rank) fail("expected " + std::to_string(rank) + " dimensions");
  if (batched && dims[0] < 1) fail("a batch without an image");
  const std::size_t first = batched ? 1 : 0;
  OutputRows rows;
  // No offset is needed for a batch: the first image's rows start where the tensor starts.
  rows.data = view.data;
  rows.rows = dims[first];
  rows.cols = dims[first + 1];
  // Negative dimensions count as zero. An output of shape [1, 12800, 4] needs 12800 * 4 = 51200
  // values, and a null pointer is accepted only when nothing is needed.
  const auto needed = static_cast<std::uint64_t>(std::max<std::int64_t>(rows.rows, 0)) *
                      static_cast<std::uint64_t>(std::max<std::int64_t>(rows.cols, 0));
  if (needed > view.element_count || (needed > 0 && rows.data == nullptr)) fail("fewer values than its shape says");
  return rows;
}

std::vector<std::int64_t> shape_of(const Ort::Value& value) { return value.GetTensorTypeAndShapeInfo().GetShape(); }

// Descending score, earlier candidate first among equals, a score that is not a number after
// every other: a strict weak order, so sorting needs no stable (allocating) algorithm.
bool ranks_before(float score_a, int a, float score_b, int b) {
  const bool nan_a = std::isnan(score_a);
  const bool nan_b = std::isnan(score_b);
  // When just one score is not a number, a goes first exactly if b is that one; two such scores
  // fall through to the index.
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && score_a != score_b) return score_a > score_b;
  return a < b;
}

// max(0, value) that keeps a value that is not a number, so its row is dropped.
float non_negative(float value) { return std::isnan(value) || value > 0.0f ? value : 0.0f; }

// `_nms` over `n` rows of five values at `rows`, with its working memory passed in.
void nms_rows(const float* rows, int n, double thresh, std::vector<float>& area, std::vector<int>& order,
              std::vector<int>& rest, std::vector<int>& keep) {
  const auto at = [rows](int i) { return rows + static_cast<std::ptrdiff_t>(i) * 5; };
  area.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float* d = at(i);
    // Both corner pixels belong to the box, so x from 10 to 19 is 10 wide. The overlap below adds
    // the same 1, or the ratio would mix two measures.
    area[i] = (d[2] - d[0] + 1.0f) * (d[3] - d[1] + 1.0f);
  }
  order.resize(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return ranks_before(at(a)[4], a, at(b)[4], b); });
  // Rounded to float like the ratio, so that equality counts as within the limit: 0.4 as a float
  // lies slightly above 0.4 as a double, and a ratio of that float value would fail against the
  // double.
  const float limit = static_cast<float>(thresh);
  keep.clear();
  // Each round keeps the best box left and passes on the boxes that overlap it no more than the
  // limit. The front element is never passed on, so the list shrinks every time and the loop ends.
  while (!order.empty()) {
    const int i = order.front();
    keep.push_back(i);
    const float* a = at(i);
    rest.clear();
    for (std::size_t k = 1; k < order.size(); ++k) {
      const int j = order[k];
      const float* b = at(j);
      const float w = non_negative(std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1.0f);
      const float h = non_negative(std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1.0f);
      // Boxes (0, 0, 9, 9) and (5, 0, 14, 9) share 5 * 10 = 50 pixels; the ratio is 50 / (100 +
      // 100 - 50) = 0.33, so both survive a limit of 0.4.
      const float inter = w * h;
      const float ratio = inter / (area[i] + area[j] - inter);
      if (ratio <= limit) rest.push_back(j);  // false for a ratio that is not a number
    }
    // The survivors were added in ranked order, so no new sort is needed, and swapping reuses the
    // memory of both lists.
    order.swap(rest);
  }
}

}  // namespace

// ----- Session records and the shared cache -----

SizePair _primary_scrfd_execution_size() { return {SCRFD_DEFAULT_EXECUTION_SIZE, SCRFD_DEFAULT_EXECUTION_SIZE}; }

// Creates one session and checks it before a record exists, so a failure at any step raises and
// gives the caller nothing to cache. The provider list is read first and again after the options
// are made; a change in between raises rather than producing a session with mixed settings.
// run_lock is only stored: both callers in this code already hold it, and locking it here would
// block forever.
SCRFDSessionRecord _create_scrfd_session_record(const std::string& model_path, const SizePair& requested_input_size,
                                                const std::shared_ptr<std::mutex>& run_lock,
                                                const SCRFDRecordRequest& request) {
  const auto signature = get_providers();
  if (request.expected_providers && *request.expected_providers != signature) {
    throw vsys::RuntimeError("SCRFD provider contract changed while creating a size-specific session: expected " +
                             providers_literal(*request.expected_providers) + ", got " + providers_literal(signature));
  }
  const std::string model_bytes = read_model_bytes(model_path);
  // An empty provider list counts as CPU.
  const std::string requested_primary = signature.empty() ? CPU_PROVIDER : signature.front();

  // Only a CoreML primary can get fixed dimensions. If the resolver returns none, the session
  // stays dynamic, the record names no specialization and the shape checks further down are
  // skipped.
  FreeDimensionOverrides overrides;
  ScrfdExecutionShapes (*shape_contract)(std::int64_t) = nullptr;
  if (requested_primary == COREML_PROVIDER) {
    overrides = resolve_standard_scrfd_coreml_dimension_overrides(model_path, model_bytes, requested_input_size);
    if (!overrides.empty()) shape_contract = scrfd_coreml_execution_shapes;
  }
  const std::optional<std::string> specialization =
      overrides.empty() ? std::nullopt : std::optional<std::string>(requested_primary);

  const bool fallback = request.use_cpu_dynamic_fallback;
  if (fallback && requested_primary != COREML_PROVIDER) {
    throw vsys::RuntimeError("The SCRFD dynamic CPU fallback is only valid for a CoreML provider contract, got " +
                             requested_primary);
  }
  // The two exclude each other: a session with fixed dimensions must end up on the requested
  // primary provider, which is CoreML here, while the fallback runs on the CPU.
  if (fallback && !overrides.empty()) {
    throw vsys::RuntimeError("The SCRFD dynamic CPU fallback cannot use static dimension overrides: " +
                             overrides_literal(overrides));
  }

  const std::string file_name = file_name_of(model_path);
  SessionOptionsRequest options_request;
  options_request.free_dimension_overrides = overrides;
  if (fallback) options_request.provider_override = CPU_PROVIDER;
  SessionConfig config = get_session_options(file_name, options_request);

  const auto providers_now = get_providers();
  if (providers_now != signature) {
    throw vsys::RuntimeError("SCRFD provider contract changed while configuring its session: expected " +
                             providers_literal(signature) + ", got " + providers_literal(providers_now));
  }
  config.providers = fallback ? std::vector<std::string>{CPU_PROVIDER} : signature;

  // The session is made from the same bytes that the dimension resolver examined, so replacing the
  // file in between cannot pair one model's dimensions with another model.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(model_bytes.data());
  std::shared_ptr<InferenceSession> session = create_session({bytes, model_bytes.size()}, config);

  const std::string label = "SCRFDDetector[" + file_name + ":" + std::to_string(requested_input_size[0]) + "]";
  const std::string active =
      verify_session_providers(*session, label, fallback ? std::optional<std::string>(CPU_PROVIDER) : std::nullopt);
  // What counts is the provider the session really activated, not the one requested: dimensions
  // fixed for CoreML must not be used on a session that ended up elsewhere.
  if (specialization && active != *specialization) {
    throw vsys::RuntimeError("Governed SCRFD static dimensions require " + *specialization +
                             ", but ONNX Runtime activated " + active);
  }
  if (request.expected_primary_provider && active != *request.expected_primary_provider) {
    throw vsys::RuntimeError("SCRFD provider contract changed while creating a size-specific session: expected " +
                             *request.expected_primary_provider + ", got " + active);
  }

  const auto inputs = session->get_inputs();
  auto outputs = session->get_outputs();

  SCRFDSessionRecord record;
  if (specialization) {
    if (shape_contract == nullptr)
      throw vsys::RuntimeError("Governed SCRFD specialization has no execution-shape contract");
    // One side is enough, because the expected shapes are computed from a single length and
    // _runtime_for_input_size admits only square sizes.
    const std::int64_t execution_size = requested_input_size[0];
    const auto expected = shape_contract(execution_size);
    if (inputs.size() != 1) {
      throw vsys::RuntimeError("Governed SCRFD specialization requires exactly one input, got " +
                               std::to_string(inputs.size()));
    }
    if (!shape_equals(inputs.front(), expected.input)) {
      throw vsys::RuntimeError("SCRFD " + *specialization + " input specialization failed at " +
                               std::to_string(execution_size) + ": expected " + ints_tuple(expected.input) + ", got " +
                               shape_literal(inputs.front()));
    }
    // The counts are compared first, which also keeps the loop from indexing past the expected
    // shapes.
    bool outputs_match = outputs.size() == expected.outputs.size();
    for (std::size_t i = 0; outputs_match && i < outputs.size(); ++i) {
      outputs_match = shape_equals(outputs[i], expected.outputs[i]);
    }
    if (!outputs_match) {
      std::vector<std::string> actual;
      for (const auto& output : outputs) actual.push_back(shape_literal(output));
      throw vsys::RuntimeError("SCRFD " + *specialization + " output specialization failed at " +
                               std::to_string(execution_size) + ": expected " + shapes_literal(expected.outputs) +
                               ", got " + tuple_literal(actual));
    }
    // detect compares the blob and the outputs of every run with these two. They stay unset for a
    // dynamic session, and detect then skips both comparisons.
    record.execution_input_shape = expected.input;
    record.execution_output_shapes = expected.outputs;
  }
  // Specialised sessions have already passed the check for exactly one input; this one covers the
  // rest, since front() on an empty list is undefined.
  if (inputs.empty()) throw vsys::ValueError("SCRFD model " + file_name + " has no input");

  record.session = std::move(session);
  record.run_lock = run_lock;
  record.input_cfg = inputs.front();
  record.input_name = inputs.front().name;
  // The names must be copied before the next line moves outputs away.
  for (const auto& output : outputs) record.output_names.push_back(output.name);
  record.outputs = std::move(outputs);
  record.free_dimension_overrides = overrides;
  record.requested_input_size = requested_input_size;
  // The configured list, even for the CPU fallback whose session was given the CPU alone.
  // _runtime_for_input_size passes the primary record's copy back as the expected providers.
  record.requested_providers = signature;
  record.primary_provider = active;
  record.specialization_provider = specialization;
  return record;
}

// Drops the entries of all models but the kept ones; an empty list clears everything. The paths
// are resolved like the cache keys, so a relative spelling still matches. Detectors share
// ownership of their entry and go on working after it is erased. The run locks are left in place,
// so a model loaded again shares its lock with detectors that still use the old session.
void clear_scrfd_session_cache(const std::vector<std::optional<fs::path>>& keep_paths) {
  std::vector<std::string> keep;
  for (const auto& path : keep_paths) {
    if (path) keep.push_back(vsys::resolved_path(*path).string());
  }
  std::lock_guard lock(SCRFD_SESSION_CACHE_LOCK_);
  std::erase_if(SCRFD_SESSION_CACHE_,
                [&keep](const auto& item) { return std::find(keep.begin(), keep.end(), item.first) == keep.end(); });
}

// ----- Detector construction and per-size runtimes -----

SCRFDDetector::SCRFDDetector(const fs::path& path) : model_path(vsys::resolved_path(path).string()) {
  {
    // Held for the whole load, so two detectors created at once for the same path build one
    // session: the second waits and then finds the entry. The entry is added last, so a load that
    // throws leaves none behind.
    std::lock_guard cache_lock(SCRFD_SESSION_CACHE_LOCK_);
    if (const auto it = SCRFD_SESSION_CACHE_.find(model_path); it != SCRFD_SESSION_CACHE_.end()) {
      cache_hit = true;
      _session_cache_entry = it->second;
    } else {
      const SizePair primary_size = _primary_scrfd_execution_size();
      // Looked up by path in a map of its own, so the lock outlives a cleared cache entry.
      auto& run_lock = SCRFD_RUN_LOCKS_[model_path];
      if (!run_lock) run_lock = std::make_shared<std::mutex>();
      std::shared_ptr<const SCRFDSessionRecord> primary;
      {
        std::lock_guard run(*run_lock);
        primary = std::make_shared<const SCRFDSessionRecord>(
            _create_scrfd_session_record(model_path, primary_size, run_lock));
      }
      auto entry = std::make_shared<SCRFDSharedEntry>();
      // The entry is a copy of the primary record with the per-size sessions added; the const
      // record is kept beside it because that is what _runtime_for_input_size hands out.
      static_cast<SCRFDSessionRecord&>(*entry) = *primary;
      entry->primary = primary;
      // A specialised session fits one size and is filed under it. A dynamic one serves any size
      // and is returned before this map is consulted.
      if (primary->specialization_provider) entry->sessions.emplace(primary_size, primary);
      SCRFD_SESSION_CACHE_.emplace(model_path, entry);
      _session_cache_entry = std::move(entry);
    }
  }

  const SCRFDSharedEntry& entry = *_session_cache_entry;
  session = entry.session;
  _run_lock = entry.run_lock;
  // The shape is batch, channels, height, width, while sizes here are (width, height): [1, 3, 480,
  // 640] gives (640, 480). A free dimension is -1 and sets no default size.
  const auto& input_shape = entry.input_cfg.shape;
  if (input_shape.size() == 4 && input_shape[2] >= 0 && input_shape[3] >= 0) {
    input_size = SizePair{input_shape[3], input_shape[2]};
  }
  input_name = entry.input_cfg.name;
  for (const auto& output : entry.outputs) output_names.push_back(output.name);
  // Judged by the first output alone: [1, 12800, 1] is batched, [12800, 1] is not. rows_of later
  // holds every output to this answer.
  batched = !entry.outputs.empty() && entry.outputs.front().shape.size() == 3;

  // The number of outputs reveals the layout: each stride has a score and a box output, plus one
  // for key points if the model has them. Three strides give 6 or 9, five give 10 or 15. Any other
  // count does not fail here; detect raises for it.
  switch (entry.outputs.size()) {
    case 6:
    case 9:
      fmc = 3;
      _feat_stride_fpn = {8, 16, 32};
      _num_anchors = 2;
      use_kps = entry.outputs.size() == 9;
      break;
    case 10:
    case 15:
      fmc = 5;
      _feat_stride_fpn = {8, 16, 32, 64, 128};
      _num_anchors = 1;
      use_kps = entry.outputs.size() == 15;
      break;
    default:
      break;
  }
}

// Chooses the session for an input size. A model without fixed dimensions has one session for all
// sizes. A specialised model accepts two square sizes: the primary one, stored at construction,
// and the fallback one, whose dynamic CPU session is built on first request and then shared by all
// detectors using the entry.
std::shared_ptr<const SCRFDSessionRecord> SCRFDDetector::_runtime_for_input_size(
    const std::optional<SizePair>& requested) {
  SCRFDSharedEntry& entry = *_session_cache_entry;
  if (!entry.specialization_provider) return entry.primary;
  if (!requested) {
    throw vsys::RuntimeError("Governed SCRFD input size must be a (width, height) tuple, got " +
                             std::string(NONE_LITERAL));
  }
  const std::string& provider = *entry.specialization_provider;
  if (provider != COREML_PROVIDER) {
    throw vsys::RuntimeError("SCRFD session cache contains an unsupported specialization provider: " + provider);
  }
  // Sorted so that the error message lists the sizes in ascending order.
  std::vector<std::int64_t> allowed = {SCRFD_COREML_EXECUTION_SIZE, SCRFD_COREML_DYNAMIC_FALLBACK_SIZE};
  std::sort(allowed.begin(), allowed.end());
  const auto [width, height] = *requested;
  if (width != height || std::find(allowed.begin(), allowed.end(), width) == allowed.end()) {
    std::vector<std::string> sizes;
    for (const auto size : allowed) sizes.push_back(std::to_string(size));
    throw vsys::RuntimeError("Governed SCRFD " + provider + " input size must be one of " + list_literal(sizes) +
                             ", got " + format_requested_size(*requested));
  }

  // Covers both the lookup and the build, so two threads cannot create the same fallback session,
  // and guards the map that detectors share. The run lock follows in the same order as in the
  // constructor. detect calls this method before taking its own locks, so it never waits for the
  // cache lock while holding the run lock.
  std::lock_guard cache_lock(SCRFD_SESSION_CACHE_LOCK_);
  if (const auto it = entry.sessions.find(*requested); it != entry.sessions.end()) return it->second;
  // Only the dynamic fall-back size can be missing: the primary size is stored with the entry.
  std::lock_guard run(*entry.run_lock);
  SCRFDRecordRequest request;
  // If the configured providers have changed since the primary session was made, creation raises
  // instead of adding a session from a different setup.
  request.expected_providers = entry.requested_providers;
  request.expected_primary_provider = CPU_PROVIDER;
  request.use_cpu_dynamic_fallback = true;
  auto record = std::make_shared<const SCRFDSessionRecord>(
      _create_scrfd_session_record(model_path, *requested, entry.run_lock, request));
  entry.sessions.emplace(*requested, record);
  return record;
}

// ----- Input preprocessing -----

std::pair<cv::Mat, SCRFDScale> SCRFDDetector::_preprocess_image(const cv::Mat& img, const SizePair& size) {
  SCRFDScale det_scale;
  const cv::Mat& blob = preprocess_(img, size, det_scale).blob_buffer;
  // The matrix shares memory with a pooled buffer, so a later call can overwrite its pixels; clone
  // it to keep them.
  return {blob, det_scale};
}

namespace {

// Where the scaled source lies in the input, and the factor from source to input pixels; the
// image's faults are raised here, before any buffer is touched.
std::array<int, 6> scrfd_geometry(const cv::Mat& img, const SizePair& size, SCRFDScale& det_scale) {
  const auto [input_width, input_height] = size;
  if (input_width <= 0 || input_height <= 0) {
    throw vsys::ValueError("SCRFD input size must be positive, got " + format_requested_size(size));
  }
  if (img.cols == 0) throw ZeroDivisionError("Cannot scale an image without columns for SCRFD detection");
  // Comparing height to width ratios tells which side fills the input. A 1920 by 1080 image for
  // 640 by 640 has 0.5625 against 1, so the width fills: the image becomes 640 by 360 and the
  // factor is 640 / 1920 = 1/3.
  const double im_ratio = static_cast<double>(img.rows) / img.cols;
  const double model_ratio = static_cast<double>(input_height) / static_cast<double>(input_width);
  std::int64_t scaled_width = 0;
  std::int64_t scaled_height = 0;
  if (im_ratio > model_ratio) {
    scaled_height = input_height;
    scaled_width = static_cast<std::int64_t>(static_cast<double>(input_height) / im_ratio);
  } else {
    scaled_width = input_width;
    scaled_height = static_cast<std::int64_t>(static_cast<double>(input_width) * im_ratio);
  }
  // Has to come before the division by img.rows below. Up to here a missing height only makes the
  // ratio 0.
  if (img.rows == 0) throw ZeroDivisionError("Cannot scale an image without rows for SCRFD detection");
  if (img.type() != CV_8UC3) throw vsys::ValueError("SCRFD detection needs an 8-bit, three-channel BGR image");
  // The side that fills the input gives both axes their factor. A side the fit would shrink below
  // one pixel keeps one, so a banner or a strip is still looked at, and reports its own factor.
  const double fill = im_ratio > model_ratio ? static_cast<double>(input_height) / img.rows
                                             : static_cast<double>(input_width) / img.cols;
  // An image 3000 wide and 2 high fits 640 by 640 as 640 by 0. It is given one row, so y reports
  // 1/2 while x keeps 640 / 3000; mapping back with a shared factor would misplace the boxes.
  det_scale = {scaled_width >= 1 ? fill : 1.0 / img.cols, scaled_height >= 1 ? fill : 1.0 / img.rows};
  scaled_width = std::max<std::int64_t>(1, scaled_width);
  scaled_height = std::max<std::int64_t>(1, scaled_height);
  // Source, input and scaled size, each with the height first; fill_scrfd_input reads them by
  // position.
  return {img.rows, img.cols, static_cast<int>(input_height), static_cast<int>(input_width),
          static_cast<int>(scaled_height), static_cast<int>(scaled_width)};
}

// The letterboxed, normalised input of `img` in `entry`, made for `geometry`.
void fill_scrfd_input(const cv::Mat& img, const std::array<int, 6>& geometry, double input_mean, double input_std,
                      SCRFDPreprocessBuffers& entry) {
  const int ih = geometry[2];
  const int iw = geometry[3];
  const int sh = geometry[4];
  const int sw = geometry[5];
  // Done once per set of buffers. The tensor wraps blob_buffer's memory without copying it, so the
  // pixels written below reach the session directly, and blob_buffer must not be reallocated while
  // the tensor is in use. This relies on a set serving one input size only, which the pool's key
  // and the stage's fixed size provide.
  if (entry.blob_input.empty()) {
    entry.det_img_buffer = cv::Mat::zeros(ih, iw, CV_8UC3);
    const int blob_sizes[] = {1, 3, ih, iw};
    entry.blob_buffer.create(4, blob_sizes, CV_32F);
    const std::array<std::int64_t, 4> shape = {1, 3, ih, iw};
    entry.blob_input.push_back(Ort::Value::CreateTensor<float>(
        Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), entry.blob_buffer.ptr<float>(),
        entry.blob_buffer.total(), shape.data(), shape.size()));
  }
  if (entry.resize_buffer.empty() || entry.resize_buffer.rows != sh || entry.resize_buffer.cols != sw ||
      entry.resize_buffer.type() != img.type()) {
    entry.resize_buffer = cv::Mat(sh, sw, img.type());
  }
  // Old pixels can only show outside the scaled image when the geometry changes: after an image
  // filling 640 by 640, one of 640 by 360 would leave rows 360 to 639 behind. With the same
  // geometry the padding is still black, and clearing is skipped.
  if (entry.geometry != geometry) {
    entry.det_img_buffer.setTo(cv::Scalar::all(0));
    entry.geometry = geometry;
  }
  // Steady state allocates nothing: both calls write into buffers of the right size.
  entry.resizer.resize(img, entry.resize_buffer);
  // The image sits in the top left corner, so decoding maps back by division alone, with no
  // offset.
  entry.resize_buffer.copyTo(entry.det_img_buffer(cv::Rect(0, 0, sw, sh)));

  // (p - mean) * (1 / std) in single precision; exact for these constants.
  const float mean = static_cast<float>(input_mean);
  const float scale = static_cast<float>(1.0 / input_std);
  // A byte has 256 values, so each result is worked out once per call and looked up for every
  // pixel.
  std::array<float, 256> value_of{};
  for (int p = 0; p < 256; ++p) value_of[p] = (static_cast<float>(p) - mean) * scale;
  const std::size_t plane = static_cast<std::size_t>(ih) * iw;
  // The model input holds three whole planes, red first, while the image stores blue, green, red
  // for each pixel; hence pixel[2] goes to the first plane.
  float* red = entry.blob_buffer.ptr<float>();
  float* green = red + plane;
  float* blue = green + plane;
  // Covers the padding too, which must hold the normalised value of black, (0 - mean) * scale, and
  // not a plain 0.
  for (int y = 0; y < ih; ++y) {
    const std::uint8_t* pixel = entry.det_img_buffer.ptr<std::uint8_t>(y);
    const std::size_t row = static_cast<std::size_t>(y) * iw;
    for (int x = 0; x < iw; ++x, pixel += 3) {
      blue[row + x] = value_of[pixel[0]];
      green[row + x] = value_of[pixel[1]];
      red[row + x] = value_of[pixel[2]];
    }
  }
}

}  // namespace

// Returns the input for `size`, either taken from the stage or made here. The reference points
// into the pool, so a caller that goes on using the buffers must hold _preprocess_lock itself, as
// detect does.
SCRFDPreprocessBuffers& SCRFDDetector::preprocess_(const cv::Mat& img, const SizePair& size, SCRFDScale& det_scale) {
  // The geometry needs no lock and touches no buffer, so a bad image leaves the pool as it was.
  const std::array<int, 6> geometry = scrfd_geometry(img, size, det_scale);
  // detect already holds this lock when it calls, so the mutex must be one that the same thread
  // can lock again.
  std::lock_guard lock(_preprocess_lock);
  SCRFDPreprocessBuffers& entry = _preprocess_buffers[size];
  if (staged_inputs_ && staged_inputs_->take(img, [&](SCRFDStagedInput& staged) {
        // An input staged for another size or normalisation is refused, and the frame is then
        // prepared below as if nothing had been staged.
        if (staged.size != size || staged.input_mean != input_mean || staged.input_std != input_std) return false;
        // The whole set is exchanged, so each tensor stays with the matrix whose memory it wraps,
        // and the stage gets the previous buffers to refill.
        std::swap(staged.buffers, entry);
        det_scale = staged.det_scale;
        return true;
      })) {
    return entry;
  }
  fill_scrfd_input(img, geometry, input_mean, input_std, entry);
  return entry;
}

// Gives out the stage that prepares frames ahead for preprocess_. Only one is kept, and asking for
// another size replaces it. Its function works on copies of the size and the normalisation, not on
// the detector, and records them with each input so that preprocess_ can tell when they no longer
// match.
std::shared_ptr<FrameInputStage> SCRFDDetector::input_stage(const SizePair& size) {
  std::lock_guard lock(_preprocess_lock);
  if (!staged_inputs_ || staged_size_ != size) {
    const double mean = input_mean;
    const double deviation = input_std;
    staged_inputs_ = std::make_shared<StagedInputs<SCRFDStagedInput>>(
        [size, mean, deviation](const cv::Mat& frame, SCRFDStagedInput& input) {
          const std::array<int, 6> geometry = scrfd_geometry(frame, size, input.det_scale);
          fill_scrfd_input(frame, geometry, mean, deviation, input.buffers);
          input.size = size;
          input.input_mean = mean;
          input.input_std = deviation;
        });
    staged_size_ = size;
  }
  return staged_inputs_;
}

// ----- Face detection -----

cv::Mat SCRFDDetector::anchor_centers_(int height, int width, int stride) {
  // The grid is built outside the lock, so two threads may both compute it; the results are equal
  // and the first one stored stays. The returned matrix shares the cached memory and must only be
  // read.
  const std::array<int, 3> key = {height, width, stride};
  {
    std::lock_guard lock(_center_cache_lock);
    if (const auto it = _center_cache.find(key); it != _center_cache.end()) return it->second;
  }
  cv::Mat centers(height * width * _num_anchors, 2, CV_32F);
  int row = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows run by y, then x, then anchor, and decoding pairs them with the model's rows by
      // number. With stride 8, 80 columns and two anchors, row 163 is (80 + 1) * 2 + 1: the second
      // anchor at y 1, x 1, with its centre at (8, 8).
      for (int a = 0; a < _num_anchors; ++a, ++row) {
        centers.at<float>(row, 0) = static_cast<float>(x) * static_cast<float>(stride);
        centers.at<float>(row, 1) = static_cast<float>(y) * static_cast<float>(stride);
      }
    }
  }
  std::lock_guard lock(_center_cache_lock);
  // Bounds the memory when many input sizes occur: after 100 grids new ones are computed on each
  // call, while those stored stay.
  if (_center_cache.size() < 100) _center_cache.emplace(key, centers);
  return centers;
}

SCRFDDetectionResult SCRFDDetector::detect(const cv::Mat& img, std::optional<SizePair> requested_size,
                                           std::optional<double> requested_thresh) {
  // A model with a fixed input supplies the default size; one with free dimensions needs the
  // caller to name it.
  if (!requested_size) requested_size = input_size;
  if (!requested_size) throw AssertionError();
  const double thresh = requested_thresh.value_or(det_thresh);
  if (!fmc) {
    throw vsys::RuntimeError("SCRFD model " + file_name_of(model_path) + " has " + std::to_string(output_names.size()) +
                             " outputs, but a SCRFD layout has 6, 9, 10 or 15");
  }
  const auto runtime = _runtime_for_input_size(requested_size);

  SCRFDScale det_scale;
  std::vector<Ort::Value> net_outs;
  int input_height = 0;
  int input_width = 0;
  {
    // Held until the run is over, because the input tensor wraps a pooled buffer that another
    // thread's frame of the same size would overwrite.
    std::lock_guard preprocess_lock(_preprocess_lock);
    SCRFDPreprocessBuffers& buffers = preprocess_(img, *requested_size, det_scale);
    const cv::Mat& blob = buffers.blob_buffer;
    const std::array<std::int64_t, 4> blob_shape = {blob.size[0], blob.size[1], blob.size[2], blob.size[3]};
    if (runtime->execution_input_shape && *runtime->execution_input_shape != blob_shape) {
      throw vsys::RuntimeError("SCRFD preprocessing violated the governed static input shape: expected " +
                               ints_tuple(*runtime->execution_input_shape) + ", got " + ints_tuple(blob_shape));
    }
    {
      // The primary and the fallback session of a model share this lock, so one inference runs at
      // a time per model path.
      std::lock_guard run_lock(*runtime->run_lock);
      net_outs = runtime->session->run({runtime->input_name}, buffers.blob_input, runtime->output_names);
      if (const auto& expected = runtime->execution_output_shapes) {
        std::vector<std::vector<std::int64_t>> actual;
        for (const auto& value : net_outs) actual.push_back(shape_of(value));
        const bool same =
            std::equal(actual.begin(), actual.end(), expected->begin(), expected->end(),
                       [](const auto& a, const auto& e) { return std::equal(a.begin(), a.end(), e.begin(), e.end()); });
        if (!same) {
          throw vsys::RuntimeError("SCRFD inference violated the governed static output shapes: expected " +
                                   shapes_literal(*expected) + ", got " + shapes_literal(actual));
        }
      }
    }
    // Copied while the lock is held; decoding needs only these two numbers, not the buffer.
    input_height = blob.size[2];
    input_width = blob.size[3];
  }

  // The views point into net_outs, which therefore has to live until decoding returns.
  std::vector<SCRFDOutputView> views;
  views.reserve(net_outs.size());
  for (std::size_t i = 0; i < net_outs.size(); ++i) {
    views.push_back(scrfd_output_view(net_outs[i], i < output_names.size() ? output_names[i] : std::to_string(i)));
  }
  SCRFDDetectionResult result;
  _decode_outputs(views, input_height, input_width, det_scale, thresh, result);
  return result;
}

SCRFDOutputView scrfd_output_view(const Ort::Value& value, const std::string& name) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  SCRFDOutputView view;
  view.single_precision = info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  view.rank = info.GetDimensionsCount();
  // Must precede GetDimensions, which writes that many entries into the fixed array.
  if (view.rank > view.dims.size()) {
    throw vsys::ValueError("SCRFD output " + name + " has " + std::to_string(view.rank) +
                           " dimensions, more than a SCRFD output has");
  }
  // The C call writes into our array; the wrapper's GetShape would allocate a vector per output.
  Ort::ThrowOnError(Ort::GetApi().GetDimensions(info, view.dims.data(), view.rank));
  view.element_count = info.GetElementCount();
  // Other element types leave the pointer unset, and rows_of then raises with the output's name
  // instead of reading the values as floats.
  if (view.single_precision) view.data = value.GetTensorData<float>();
  return view;
}

// Works in three steps: collect the rows at or above the threshold in input pixels, rank them and
// map the boxes back to the source, then suppress overlaps and fill the result. The outputs are
// grouped by kind, with one per stride in each group: all scores, all boxes, all key points. With
// three strides and key points, stride 16 reads outputs 1, 4 and 7.
void SCRFDDetector::_decode_outputs(std::span<const SCRFDOutputView> net_outs, int input_height, int input_width,
                                    SCRFDScale det_scale, double thresh, SCRFDDetectionResult& result) {
  if (!fmc) {
    throw vsys::RuntimeError("SCRFD model " + file_name_of(model_path) + " has " + std::to_string(output_names.size()) +
                             " outputs, but a SCRFD layout has 6, 9, 10 or 15");
  }
  const int levels = *fmc;
  const std::size_t needed = static_cast<std::size_t>(use_kps ? 3 * levels : 2 * levels);
  if (net_outs.size() < needed) {
    throw vsys::ValueError("SCRFD inference returned " + std::to_string(net_outs.size()) + " outputs, expected " +
                           std::to_string(needed));
  }
  // Runs on every frame: every list below is the detector's, cleared and refilled, and the
  // result keeps its capacity, so after the first frames nothing is allocated here.
  std::lock_guard lock(decode_lock_);
  DecodeScratch& scratch = decode_scratch_;
  scratch.scores.clear();
  scratch.boxes.clear();
  scratch.points.clear();
  constexpr std::size_t kPointValues = 2 * std::tuple_size_v<FaceKeypoints>;
  const float threshold = static_cast<float>(thresh);
  const float scale_x = static_cast<float>(det_scale.x);
  const float scale_y = static_cast<float>(det_scale.y);
  // Dividing by the smaller factor gives the larger magnitude, so a value that stays finite there
  // is finite on either axis.
  const float smaller_scale = std::min(scale_x, scale_y);
  for (int idx = 0; idx < static_cast<int>(_feat_stride_fpn.size()); ++idx) {
    const int stride = _feat_stride_fpn[idx];
    const auto name_of = [&](int output) -> const std::string& {
      return output_names.at(static_cast<std::size_t>(output));
    };
    const OutputRows scores = rows_of(net_outs[idx], batched, name_of(idx), model_path);
    const OutputRows bbox_preds = rows_of(net_outs[idx + levels], batched, name_of(idx + levels), model_path);
    OutputRows kps_preds;
    if (use_kps) kps_preds = rows_of(net_outs[idx + 2 * levels], batched, name_of(idx + 2 * levels), model_path);

    // A 640 by 640 input at stride 8 gives an 80 by 80 grid, and two anchors per cell make 12800
    // rows. The division rounds down.
    const cv::Mat centers = anchor_centers_(input_height / stride, input_width / stride, stride);
    const std::int64_t expected_rows = centers.rows;
    // Name, rows and the width decoding reads, in message order.
    const std::pair<const char*, const OutputRows*> level[] = {
        {"scores", &scores}, {"bbox", &bbox_preds}, {"kps", &kps_preds}};
    const std::size_t level_outputs = use_kps ? 3 : 2;
    if (std::any_of(level, level + level_outputs, [&](const auto& l) { return l.second->rows != expected_rows; })) {
      std::string differing;
      for (std::size_t i = 0; i < level_outputs; ++i) {
        if (level[i].second->rows == expected_rows) continue;
        differing += (differing.empty() ? "" : ", ") + std::string(level[i].first) + "=" +
                     std::to_string(level[i].second->rows);
      }
      throw vsys::ValueError("Malformed SCRFD output at stride " + std::to_string(stride) + ": expected " +
                             std::to_string(expected_rows) + " rows, " + differing);
    }
    // Other widths would make decoding read past a row.
    constexpr std::int64_t widths[] = {1, 4, static_cast<std::int64_t>(kPointValues)};
    for (std::size_t i = 0; i < level_outputs; ++i) {
      if (level[i].second->cols == widths[i]) continue;
      throw vsys::ValueError("Malformed SCRFD output at stride " + std::to_string(stride) + ": " + level[i].first +
                             " has " + std::to_string(level[i].second->cols) + " columns, expected " +
                             std::to_string(widths[i]));
    }

    const float stride_f = static_cast<float>(stride);
    for (std::int64_t r = 0; r < scores.rows; ++r) {
      const float score = scores.data[r];
      // Written as a negation so that a score that is not a number is skipped as well.
      if (!(score >= threshold)) continue;
      const float* centre = centers.ptr<float>(static_cast<int>(r));
      const float* d = bbox_preds.data + r * 4;
      // Distances are in units of the stride, measured from the centre to each side. Centre (80,
      // 40) at stride 8 with distances 2, 3, 2, 3 gives the box (64, 16, 96, 64).
      const std::array<float, 4> box = {centre[0] - d[0] * stride_f, centre[1] - d[1] * stride_f,
                                        centre[0] + d[2] * stride_f, centre[1] + d[3] * stride_f};
      // Stays zero for a model without key points, so the test for finite values below lets the
      // row through.
      std::array<float, kPointValues> points{};
      if (use_kps) {
        const float* k = kps_preds.data + r * static_cast<std::int64_t>(kPointValues);
        // Even positions are x and odd ones y, matching the two values of the centre.
        for (std::size_t c = 0; c < kPointValues; ++c) points[c] = centre[c % 2] + k[c] * stride_f;
      }
      // A score, box or point that is not a finite number, here or once mapped back to the source,
      // places nothing: such a row would take the top of the suppression and hide every real face
      // beneath it, so it never gets there.
      const auto finite = [smaller_scale](float v) { return std::isfinite(v) && std::isfinite(v / smaller_scale); };
      if (!std::isfinite(score) || !std::ranges::all_of(box, finite) || !std::ranges::all_of(points, finite)) continue;
      scratch.scores.push_back(score);
      scratch.boxes.insert(scratch.boxes.end(), box.begin(), box.end());
      if (use_kps) scratch.points.insert(scratch.points.end(), points.begin(), points.end());
    }
  }

  const int total = static_cast<int>(scratch.scores.size());
  // order lists candidate numbers by rank. Among equal scores the candidate found first wins, and
  // so the smaller stride.
  scratch.order.resize(static_cast<std::size_t>(total));
  std::iota(scratch.order.begin(), scratch.order.end(), 0);
  std::sort(scratch.order.begin(), scratch.order.end(),
            [&](int a, int b) { return ranks_before(scratch.scores[a], a, scratch.scores[b], b); });

  scratch.rows.resize(static_cast<std::size_t>(total) * 5);
  for (int i = 0; i < total; ++i) {
    const float* box = scratch.boxes.data() + static_cast<std::ptrdiff_t>(scratch.order[i]) * 4;
    float* out = scratch.rows.data() + static_cast<std::ptrdiff_t>(i) * 5;
    // Columns 0 and 2 are x, 1 and 3 are y. With a factor of 1/3, an x of 320 in the input is 960
    // in the source.
    for (int c = 0; c < 4; ++c) out[c] = box[c] / (c % 2 == 0 ? scale_x : scale_y);
    out[4] = scratch.scores[scratch.order[i]];
  }
  // nms_rows uses up the order list it is given, so it gets `pending`; scratch.order is still
  // needed to find the key points.
  nms_rows(scratch.rows.data(), total, nms_thresh, scratch.areas, scratch.pending, scratch.rest, scratch.keep);

  // The result's matrix keeps the rows it once had, so a kept result is refilled in place.
  const int kept = static_cast<int>(scratch.keep.size());
  // A matrix of another shape or type, or a view into a larger one, cannot be refilled row by row
  // and is replaced.
  if (result.det.dims != 2 || result.det.cols != 5 || result.det.type() != CV_32F || result.det.isSubmatrix()) {
    result.det = cv::Mat(0, 5, CV_32F);
  }
  // Reserving at least 32 rows keeps small changes in the number of faces from reallocating the
  // matrix.
  if (kept > 0) result.det.reserve(static_cast<std::size_t>(std::max(kept, 32)));
  result.det.resize(static_cast<std::size_t>(kept));
  for (int i = 0; i < kept; ++i) {
    std::copy_n(scratch.rows.data() + static_cast<std::ptrdiff_t>(scratch.keep[i]) * 5, 5, result.det.ptr<float>(i));
  }
  // No value means that the model has no key points; an empty list means that it has them but no
  // face was found.
  if (!use_kps) {
    result.kpss.reset();
    return;
  }
  if (!result.kpss) result.kpss.emplace();
  result.kpss->clear();
  for (const int k : scratch.keep) {
    // `keep` holds ranks and the points are stored by candidate, so order translates: with order
    // {5, 1, 3}, keeping ranks 0 and 2 reads candidates 5 and 3. Entry i of the list thus belongs
    // to row i of the boxes.
    const float* points = scratch.points.data() + static_cast<std::ptrdiff_t>(scratch.order[k]) * kPointValues;
    FaceKeypoints face{};
    for (std::size_t p = 0; p < face.size(); ++p) face[p] = {points[2 * p] / scale_x, points[2 * p + 1] / scale_y};
    result.kpss->push_back(face);
  }
}

// Turns distances to the four sides into corners, row by row. They are used as pixels, so a caller
// must multiply by the stride first, which _decode_outputs does in its own loop. `distance` needs
// four float columns and at least as many rows as `points`.
cv::Mat _distance2bbox(const cv::Mat& points, const cv::Mat& distance) {
  cv::Mat boxes(points.rows, 4, CV_32F);
  for (int i = 0; i < points.rows; ++i) {
    const float x = points.at<float>(i, 0);
    const float y = points.at<float>(i, 1);
    const float* d = distance.ptr<float>(i);
    float* out = boxes.ptr<float>(i);
    out[0] = x - d[0];
    out[1] = y - d[1];
    out[2] = x + d[2];
    out[3] = y + d[3];
  }
  return boxes;
}

// The same for points: x and y offsets alternate across the columns, and the width of `distance`
// sets how many come out. These too must already be in pixels.
cv::Mat _distance2kps(const cv::Mat& points, const cv::Mat& distance) {
  cv::Mat kps(points.rows, distance.cols, CV_32F);
  for (int i = 0; i < points.rows; ++i) {
    const float centre[2] = {points.at<float>(i, 0), points.at<float>(i, 1)};
    const float* d = distance.ptr<float>(i);
    float* out = kps.ptr<float>(i);
    for (int c = 0; c < distance.cols; ++c) out[c] = centre[c % 2] + d[c];
  }
  return kps;
}

// Returns the numbers of the rows to keep, best score first. `dets` needs five float columns: two
// corners and the score.
std::vector<int> _nms(const cv::Mat& dets, double thresh) {
  // nms_rows steps through memory five values at a time, so a view with gaps between its rows is
  // copied first.
  const cv::Mat rows = dets.isContinuous() ? dets : dets.clone();
  std::vector<float> area;
  std::vector<int> order;
  std::vector<int> rest;
  std::vector<int> keep;
  // With no rows the null pointer is never read, and the result is empty.
  nms_rows(rows.rows > 0 ? rows.ptr<float>() : nullptr, rows.rows, thresh, area, order, rest, keep);
  return keep;
}

}  // namespace veilcore
