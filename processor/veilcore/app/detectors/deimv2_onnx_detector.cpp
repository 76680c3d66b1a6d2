/*
 * Runs a DEIMv2 ONNX model on BGR frames and returns body, head and face boxes in source pixels.
 * Construction finds or makes the session of the resolved model path, copies what the cached entry
 * holds into the service and sizes its buffers; a failure there is stored, and detection then
 * returns nothing. Each frame passes through stretching, plane writing, one session run and row
 * decoding. The input lock belongs to one service and spans that whole path, while the run lock is
 * shared by the services of one model path and covers the run alone.
 */
#include "veilcore/app/detectors/deimv2_onnx_detector.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <utility>

#include "system/errors.h"
#include "system/logging.h"
#include "system/paths.h"
#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/core/model_manager_overrides.h"
#include "veilcore/app/core/model_manager_provisioning.h"
#include "veilcore/app/core/model_manager_ultra_super.h"
#include "veilcore/app/detectors/model_output.h"

namespace veilcore {

// Lock order: this one first, then a path's run lock, while a session is made. The frame path
// takes the input lock and then the run lock, and does not take this one, so the two orders cannot
// cross.
std::mutex DEIMV2_SESSION_CACHE_LOCK_;
std::map<std::string, std::shared_ptr<const DEIMv2SessionEntry>> DEIMV2_SESSION_CACHE_;
// Kept apart from the sessions so that a path reloaded after a cache clearing gets the same mutex
// again: services still holding the old session and those on the new one go on taking turns.
std::map<std::string, std::shared_ptr<std::mutex>> DEIMV2_RUN_LOCKS_;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.detectors.deimv2_onnx_detector"); }

constexpr std::int64_t kRowValues = 6;  // class, x1, y1, x2, y2, score
// Rows whose largest corner value is at most this are normalised to the input.
constexpr double kNormalisedBound = 1.5;

// Makes the keys of both maps and the keep list of the cache clearing. Both sides must use the
// same form, or a session meant to be kept would not match its key and be dropped.
std::string normalised_path(const std::filesystem::path& path) { return vsys::resolved_path(path).string(); }

// The declared shape must be the contract's exactly.
template <std::size_t N>
void expect_specialization(const TensorInfo& actual, const std::array<std::int64_t, N>& expected,
                           std::string_view what) {
  // Name and element type are copied from the actual tensor, so the shape is the one thing
  // compared here; a different element type passes.
  const TensorInfo wanted{actual.name, actual.element_type, {expected.begin(), expected.end()}, {}};
  if (actual.shape != wanted.shape) {
    throw vsys::RuntimeError("Ultra Super DirectML " + std::string(what) + " specialization is " + shape_literal(actual) +
                             "; expected " + shape_literal(wanted));
  }
}

// ----- Input planes -----

// ((v / 255) - mean) / std in float32, one rounding per step.
inline float normalised(float v, int channel) {
  // Red 0 gives -0.485 / 0.229, about -2.118, and red 255 gives 0.515 / 0.229, about 2.249. The
  // divisor is 255 for every depth, so float frames reach this range when they hold values from 0
  // to 255.
  float x = v / 255.0f;
  x -= DEIMV2_IMAGENET_MEAN_[static_cast<std::size_t>(channel)];
  return x / DEIMV2_IMAGENET_STD_[static_cast<std::size_t>(channel)];
}

// An 8-bit value has 256 results per channel: a table gives the same floats in one load.
const std::array<std::array<float, 256>, 3>& normalised_table() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive together, and later calls only return the reference.
  static const auto table = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) t[c][v] = normalised(static_cast<float>(v), c);
    }
    return t;
  }();
  return table;
}

// Interleaved B, G, R pixels into R, G, B planes. Runs on every frame over the whole input.
template <typename T>
void write_rgb_planes(const cv::Mat& bgr, float* out) {
  // Counted in pixels, not bytes: `out` must have room for three times this many floats. At 640 x
  // 640 the planes start at 0, 409600 and 819200.
  const std::size_t plane = bgr.total();
  float* planes[3] = {out, out + plane, out + 2 * plane};
  for (int y = 0; y < bgr.rows; ++y) {
    // Each row is looked up through the matrix, which may pad its rows, while the output planes
    // are packed without gaps and are indexed from `base`.
    const T* row = bgr.ptr<T>(y);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(bgr.cols);
    // Only unsigned bytes may index the table. Signed 8-bit values can be negative and take the
    // computed branch below.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const auto& table = normalised_table();
      for (int x = 0; x < bgr.cols; ++x) {
        const T* px = row + 3 * x;
        // A pixel stored as 10, 20, 30 is blue 10, green 20, red 30: plane 0 gets the entry for 30
        // and plane 2 the one for 10, each from its own channel's table.
        planes[0][base + x] = table[0][px[2]];
        planes[1][base + x] = table[1][px[1]];
        planes[2][base + x] = table[2][px[0]];
      }
    } else {
      for (int x = 0; x < bgr.cols; ++x) {
        const T* px = row + 3 * x;
        for (int c = 0; c < 3; ++c) planes[c][base + x] = normalised(static_cast<float>(px[2 - c]), c);
      }
    }
  }
}

void write_input_planes(const cv::Mat& bgr, float* out) {
  // The resize buffer keeps the depth of the frame, so the conversion to float happens here, after
  // the stretch. A depth without a case ends in the ValueError.
  switch (bgr.depth()) {
    case CV_8U:
      return write_rgb_planes<std::uint8_t>(bgr, out);
    case CV_8S:
      return write_rgb_planes<std::int8_t>(bgr, out);
    case CV_16U:
      return write_rgb_planes<std::uint16_t>(bgr, out);
    case CV_16S:
      return write_rgb_planes<std::int16_t>(bgr, out);
    case CV_32S:
      return write_rgb_planes<std::int32_t>(bgr, out);
    case CV_32F:
      return write_rgb_planes<float>(bgr, out);
    case CV_64F:
      return write_rgb_planes<double>(bgr, out);
    default:
      throw vsys::ValueError("DEIMv2 cannot read frames of OpenCV depth " + std::to_string(bgr.depth()));
  }
}

// ----- Decoding -----

inline float as_float(float v) { return v; }
// Every half-precision value has an exact float32 form, so one decoding routine serves both output
// types without changing a score or corner.
inline float as_float(Ort::Float16_t v) { return v.ToFloat(); }

// The class of a row whose score passed; a value without an integer part is a broken output.
int class_id_of(float value) {
  // Must run after kept_class: what is finite by now truncates to 0, 7 or 16, so the cast below
  // cannot overflow an int.
  if (!std::isfinite(value)) {
    throw vsys::ValueError("DEIMv2 output row holds a class value that is not a finite number");
  }
  return static_cast<int>(std::trunc(value));  // one of the kept ids by now
}

bool kept_class(float value) {
  if (!std::isfinite(value)) return true;  // fails the decoding once its score passes
  // Truncates as class_id_of does, so the two agree on the id: 7.9 counts as 7, and -0.4 as 0.
  // Comparing as doubles lets a huge value simply match nothing, with no cast to int.
  const double t = std::trunc(static_cast<double>(value));
  return std::ranges::any_of(DEIMV2_KEEP_CLASS_IDS_, [&](int id) { return t == id; });
}

// Runs on every frame; it only appends to `records`, so a kept vector makes it allocation-free.
template <typename T>
void decode_rows(const T* rows, std::int64_t n, std::int64_t cols, double threshold, SizePair orig_size,
                 SizePair input_size, std::vector<DetectionRecord>& records) {
  const double orig_w = static_cast<double>(orig_size[0]);
  const double orig_h = static_cast<double>(orig_size[1]);
  const double input_w = static_cast<double>(input_size[0]);
  const double input_h = static_cast<double>(input_size[1]);
  for (std::int64_t r = 0; r < n; ++r) {
    const T* row = rows + r * cols;
    // A score or corner that is not a number has no place in the frame (nor in the tracker's
    // state): such rows are dropped, whatever the threshold.
    const double score = static_cast<double>(as_float(row[5]));
    // A score equal to the threshold is kept.
    if (!std::isfinite(score) || score < threshold) continue;
    std::array<double, 4> box = {as_float(row[1]), as_float(row[2]), as_float(row[3]), as_float(row[4])};
    if (!std::ranges::all_of(box, [](double v) { return std::isfinite(v); })) continue;
    const float cls = as_float(row[0]);
    // Score and corners have passed by now. A NaN class in a weak row was therefore dropped
    // quietly above, while in a passing row it gets through here and raises the ValueError in
    // class_id_of.
    if (!kept_class(cls)) continue;
    const int class_id = class_id_of(cls);

    // Decided row by row from the largest corner. For a frame 1920 wide and an input 640 wide, a
    // normalised x of 0.5 becomes 0.5 * 1920 = 960, and an x of 320 in input pixels becomes 320 *
    // 1920 / 640 = 960 as well. A corner slightly past 1, such as 1.02, still counts as normalised
    // and is trimmed by the clamp.
    if (*std::ranges::max_element(box) <= kNormalisedBound) {
      box = {box[0] * orig_w, box[1] * orig_h, box[2] * orig_w, box[3] * orig_h};
    } else {
      box = {box[0] * orig_w / input_w, box[1] * orig_h / input_h, box[2] * orig_w / input_w,
             box[3] * orig_h / input_h};
    }
    const double x1 = std::clamp(box[0], 0.0, orig_w);
    const double y1 = std::clamp(box[1], 0.0, orig_h);
    const double x2 = std::clamp(box[2], 0.0, orig_w);
    const double y2 = std::clamp(box[3], 0.0, orig_h);
    // Drops boxes with swapped corners and those wholly outside the frame: x from 2000 to 2100 in
    // a frame 1920 wide clamps to 1920 on both sides and has no width left.
    if (x2 <= x1 || y2 <= y1) continue;

    DetectionRecord record;
    record.bbox = {x1, y1, x2, y2};
    record.confidence = score;
    record.class_id = class_id;
    // The lookup succeeds because the kept ids and the class map are built from the same three
    // constants. An id added to the kept list alone would make at() throw here.
    record.class_name = DEIMV2_CLASS_MAP.at(class_id);
    records.push_back(std::move(record));
  }
}

}  // namespace

std::optional<DEIMv2OutputView> deimv2_output_view(const Ort::Value& output) {
  // _run_inference hands over a null value when the run gave no outputs; it turns into an absent
  // view here, which decodes to no records.
  if (!output || !output.IsTensor()) return std::nullopt;
  const auto info = output.GetTensorTypeAndShapeInfo();
  const auto type = info.GetElementType();
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    throw vsys::ValueError("DEIMv2 output must hold float32 or float16 values, got element type " +
                           std::to_string(static_cast<int>(type)));
  }
  // The data pointer leads into `output`, so the view must not be used after that value is
  // destroyed. The shape is a copy.
  return DEIMv2OutputView{output.GetTensorRawData(), type, info.GetShape()};
}

// ===== Construction =====

DEIMv2ONNXService::DEIMv2ONNXService(const std::filesystem::path& model_path_arg, double confidence_threshold_arg,
                                     SizePair input_size_arg)
    : DetectorService(normalised_path(model_path_arg), confidence_threshold_arg), input_size(input_size_arg) {
  // Catches every exception, whatever its type. load_session sets `loaded` as its last step, so an
  // error on the way cannot leave the service marked as ready.
  try {
    load_session();
  } catch (...) {
    _init_error = std::current_exception();
    logger().error("Failed to load DEIMv2 ONNX: %s", vsys::describe(_init_error).c_str());
  }
}

void DEIMv2ONNXService::load_session() {
  // Checked before the cache is asked, so a model file that has gone fails the load even when its
  // session is still cached.
  if (!vsys::entry_exists(model_path)) throw vsys::FileNotFoundError("DEIMv2 ONNX model not found: " + model_path);

  std::shared_ptr<const DEIMv2SessionEntry> entry;
  {
    // Held while the session is made, so that two services built at once for one file do not both
    // load it: the second waits and then finds the entry. Loads of other models wait as well.
    std::lock_guard cache_lock(DEIMV2_SESSION_CACHE_LOCK_);
    auto& run_lock = DEIMV2_RUN_LOCKS_[model_path];
    if (!run_lock) run_lock = std::make_shared<std::mutex>();
    if (const auto it = DEIMV2_SESSION_CACHE_.find(model_path); it != DEIMV2_SESSION_CACHE_.end()) {
      cache_hit = true;
      entry = it->second;
    } else {
      entry = create_entry(run_lock);
      // Stored only once create_entry has returned. If it throws, the map has no entry for the
      // path and the next service built for it tries again; only the run lock remains.
      DEIMV2_SESSION_CACHE_[model_path] = entry;
      logger().info("DEIMv2 ONNX model loaded: %s", model_path.c_str());
    }
  }

  // The service holds its own reference to the session, so clearing the cache does not take it
  // away. The shared run lock replaces the private mutex the member starts with.
  _session = entry->session;
  _run_lock = entry->run_lock;
  _input_name = entry->input_name;
  _output_name = entry->output_name;
  // Replaces the size asked for, on a cache hit too: a model with free dimensions first loaded at
  // 640 x 640 gives that size to later services on the same entry, whatever they request. Must
  // precede the buffer allocation, which reads it.
  input_size = entry->input_size;
  _primary_provider = entry->primary_provider;
  _output_shape = entry->output_shape;
  _output_dtype = entry->output_dtype;
  _allocate_preprocess_buffers();
  loaded = true;
}

// Called with the cache lock held. The entry is filled only after the contract, provider, shape
// and warm-up steps have all passed, and any error from them goes to the constructor's catch.
std::shared_ptr<const DEIMv2SessionEntry> DEIMv2ONNXService::create_entry(
    const std::shared_ptr<std::mutex>& run_lock) const {
  auto entry = std::make_shared<DEIMv2SessionEntry>();
  {
    // No other run of this model path starts while its session is made and warmed up.
    std::lock_guard run_guard(*run_lock);
    // Read once for both the contract check and the session, so the bytes checked are the bytes
    // that run. The span given to create_session does not own them; this string must outlive that
    // call.
    const std::string model_bytes = read_model_bytes(model_path);
    // Only the DirectML form of the ultra-super model is held to fixed shapes.
    const bool governed_ultra_super = validate_ultra_super_dml_model_contract(model_path, model_bytes, input_size);
    const std::string file_name = std::filesystem::path(model_path).filename().string();
    const SessionConfig config = get_session_options(file_name);
    std::shared_ptr<InferenceSession> session = create_session(
        std::span(reinterpret_cast<const std::uint8_t*>(model_bytes.data()), model_bytes.size()), config);
    entry->primary_provider = verify_session_providers(*session, "DEIMv2ONNXService[" + file_name + "]");

    const auto inputs = session->get_inputs();
    const auto outputs = session->get_outputs();
    if (governed_ultra_super) {
      // The counts are checked first because the shape checks below call front(), which needs a
      // non-empty list.
      if (inputs.size() != 1 || outputs.size() != 1) {
        throw vsys::RuntimeError("Ultra Super DirectML execution contract requires exactly one input and one output");
      }
      expect_specialization(inputs.front(), ULTRA_SUPER_EXECUTION_INPUT_SHAPE, "input");
      expect_specialization(outputs.front(), ULTRA_SUPER_EXECUTION_OUTPUT_SHAPE, "output");
    }
    if (inputs.empty() || outputs.empty()) throw vsys::ValueError("A DEIMv2 model needs an input and an output");
    // Only the first input is fed and the first output read; the model gets no source size.
    const TensorInfo& input = inputs.front();
    const TensorInfo& output = outputs.front();

    const SizePair size = _infer_input_size(input.shape, input_size);
    // _infer_input_size lets a declared dimension of 0 through, and the fallback comes unchecked
    // from the caller; both are stopped here, before a tensor is made from them.
    if (size[0] <= 0 || size[1] <= 0) {
      throw vsys::ValueError("A DEIMv2 input size needs a positive width and height, got " +
                             format_requested_size(size));
    }
    // The size pair is width first but the tensor is N x C x H x W, hence size[1] before size[0].
    warmup_session(*session, input.name, {1, 3, size[1], size[0]}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                   "DEIMv2ONNXService");

    entry->session = std::move(session);
    entry->input_name = input.name;
    entry->output_name = output.name;
    entry->input_size = size;
    entry->output_shape = _static_tensor_shape(output.shape);
    entry->output_dtype = _onnx_tensor_dtype(output.element_type);
  }
  entry->run_lock = run_lock;
  return entry;
}

SizePair DEIMv2ONNXService::_infer_input_size(std::span<const std::int64_t> shape, SizePair fallback) {
  // Free dimensions are negative. The pair is taken whole or not at all: {1, 3, 480, 640} gives
  // width 640 and height 480, while {1, 3, -1, 640} gives the fallback for both.
  if (shape.size() >= 4 && shape[2] >= 0 && shape[3] >= 0) return {shape[3], shape[2]};
  return fallback;
}

std::optional<std::vector<std::int64_t>> DEIMv2ONNXService::_static_tensor_shape(std::span<const std::int64_t> shape) {
  if (shape.empty() || std::ranges::any_of(shape, [](std::int64_t d) { return d <= 0; })) return std::nullopt;
  return std::vector<std::int64_t>(shape.begin(), shape.end());
}

std::optional<ONNXTensorElementDataType> DEIMv2ONNXService::_onnx_tensor_dtype(ONNXTensorElementDataType tensor_type) {
  // Another declared type is no error at load time; deimv2_output_view checks the tensor that a
  // run really returns.
  if (tensor_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || tensor_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    return tensor_type;
  }
  return std::nullopt;
}

void DEIMv2ONNXService::_allocate_preprocess_buffers(int resize_depth) {
  // OpenCV takes rows before columns, so the height goes first. Replacing the input tensor
  // invalidates any reference an earlier preprocess_image call returned.
  const auto [w, h] = input_size;
  _resize_buffer = cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_MAKETYPE(resize_depth, 3));
  _input_buffer =
      std::make_unique<InputTensor>(std::vector<std::int64_t>{1, 3, h, w}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

// ===== Per frame =====

InputTensor& DEIMv2ONNXService::preprocess_image(const cv::Mat& image_bgr) {
  // detect_sync already holds this lock when it calls here, which is why the mutex is recursive. A
  // direct caller has it only until the return, so the tensor it gets back is unguarded unless it
  // locks as well.
  std::lock_guard lock(_input_lock);
  if (image_bgr.empty()) {
    throw vsys::ValueError("Cannot prepare an empty frame (" + std::to_string(image_bgr.cols) + "x" +
                           std::to_string(image_bgr.rows) + ") for DEIMv2");
  }
  if (image_bgr.channels() != 3) {
    throw vsys::ValueError("DEIMv2 frames must have three channels, got " + std::to_string(image_bgr.channels()));
  }
  const auto [w, h] = input_size;
  const std::array<std::int64_t, 4> tensor_shape = {1, 3, h, w};
  // Usually false. Loading prepares 8-bit buffers, so the first 16-bit frame reallocates them once
  // and later ones of that depth reuse them. A changed `input_size` is picked up here too.
  if (_resize_buffer.empty() || _resize_buffer.rows != h || _resize_buffer.cols != w ||
      _resize_buffer.depth() != image_bgr.depth() || !_input_buffer ||
      !std::ranges::equal(_input_buffer->shape(), tensor_shape)) {
    _allocate_preprocess_buffers(image_bgr.depth());
  }
  // Stretched, not letterboxed: the model's boxes map back by the two axis ratios.
  _resizer.resize(image_bgr, _resize_buffer);
  // The cast fits because the tensor is allocated as float32, and the check above has made its
  // shape match the resize buffer.
  write_input_planes(_resize_buffer, reinterpret_cast<float*>(_input_buffer->data()));
  return *_input_buffer;
}

std::vector<DetectionRecord> DEIMv2ONNXService::postprocess_detections(const std::optional<DEIMv2OutputView>& output,
                                                                       SizePair orig_size,
                                                                       std::optional<double> threshold_arg) const {
  std::vector<DetectionRecord> records;
  postprocess_detections_into(output, orig_size, threshold_arg, records);
  return records;
}

void DEIMv2ONNXService::postprocess_detections_into(const std::optional<DEIMv2OutputView>& output, SizePair orig_size,
                                                    std::optional<double> threshold_arg,
                                                    std::vector<DetectionRecord>& records) const {
  // Comes before every exit, so neither an absent output nor a thrown error leaves the previous
  // frame's records in a reused vector.
  records.clear();
  const double threshold = threshold_arg.value_or(confidence_threshold);
  if (!output) return;
  // The first batch entry only; its rows come first in memory. No rows: nothing found.
  const auto [n, cols] = first_image_rows(output->shape, "DEIMv2", model_path);
  if (n <= 0) return;
  // Tested after the row count, so an output without rows means nothing found, however narrow it
  // is.
  if (cols < kRowValues) {
    throw vsys::ValueError(bad_output_message("DEIMv2", model_path, output->shape,
                                              "rows of fewer than the " + std::to_string(kRowValues) +
                                                  " values decoding reads."));
  }
  if (!output->data) return;
  // Wider rows are read by their first six values.
  if (output->dtype == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
    decode_rows(static_cast<const Ort::Float16_t*>(output->data), n, cols, threshold, orig_size, input_size, records);
  } else {
    decode_rows(static_cast<const float*>(output->data), n, cols, threshold, orig_size, input_size, records);
  }
}

bool DEIMv2ONNXService::_ensure_io_binding(const InputTensor&) {
  if (_io_binding_disabled) return false;
  if (_primary_provider != DML_PROVIDER) return false;
  if (!_output_shape || !_output_dtype) return false;
  // The runtime interface here offers no I/O binding: a DirectML session runs plainly for good.
  _io_binding_disabled = true;
  return false;
}

Ort::Value DEIMv2ONNXService::_run_inference(const InputTensor& input_tensor) {
  _ensure_io_binding(input_tensor);
  // A successful load sets both names; on a service without them value() throws.
  auto outputs = _session->run({_input_name.value()}, input_tensor.feed(), {_output_name.value()});
  if (outputs.empty()) return Ort::Value(nullptr);
  return std::move(outputs.front());
}

std::vector<DetectionRecord> DEIMv2ONNXService::detect_sync(const cv::Mat& image,
                                                            std::optional<double> confidence_threshold_arg) {
  // A service that failed to load answers with no records even for a bad frame, while a loaded one
  // throws for it.
  if (!loaded || !_session) return {};
  // Catches a default-built matrix, which has no dimensions. One with two dimensions but no pixels
  // is refused in preprocess_image.
  if (image.dims < 2) throw vsys::ValueError("A DEIMv2 frame needs a height and a width");
  const SizePair orig_size{image.cols, image.rows};
  // Held through decoding: the records are read from buffers the next call overwrites.
  std::lock_guard input_lock(_input_lock);
  const InputTensor& input_tensor = preprocess_image(image);
  Ort::Value output(nullptr);
  {
    // Covers the run alone, so services sharing the session can prepare and decode frames while
    // another one runs. `output` is declared outside this block because decoding reads it after
    // the lock is released.
    std::lock_guard run_lock(*_run_lock);
    output = _run_inference(input_tensor);
  }
  return postprocess_detections(deimv2_output_view(output), orig_size, confidence_threshold_arg);
}

// ===== The head detector =====

namespace {

// The base detector needs the service and the setup together, so both are made in one call, and
// the service is built from the path stored in the setup.
std::pair<std::shared_ptr<DetectorService>, HeadDetectorSetup> deimv2_parts(const DEIMv2HeadDetectorOptions& options) {
  HeadDetectorSetup setup;
  setup.detection_model = std::string(MODEL_ULTRA_SUPER);
  setup.model_path = options.model_path && !options.model_path->empty()
                         ? vsys::normalised_path_text(*options.model_path)
                         : resolve_deimv2_model_path().string();
  setup.detection_target = options.detection_target;
  setup.allow_target_fallback = options.allow_target_fallback;
  setup.face_class_id = options.face_class_id;
  setup.head_class_id = options.head_class_id;
  setup.body_class_id = options.body_class_id;
  // Taken as it is: no role is renamed for class ids that differ from the defaults.
  setup.class_map = options.class_map && !options.class_map->empty() ? *options.class_map : DEIMV2_CLASS_MAP;
  setup.confidence_threshold = options.confidence_threshold;
  setup.input_size = options.input_size;
  setup.enable_tracking = options.enable_tracking;
  setup.track_buffer = options.track_buffer;
  setup.fps = options.fps;
  auto service =
      std::make_shared<DEIMv2ONNXService>(setup.model_path, options.confidence_threshold, options.input_size);
  return {std::move(service), std::move(setup)};
}

}  // namespace

DEIMv2ONNXHeadDetector::DEIMv2ONNXHeadDetector(const DEIMv2HeadDetectorOptions& options)
    : DEIMv2ONNXHeadDetector(deimv2_parts(options)) {}

// Each argument moves out of a different member of the pair, so the order in which they are
// evaluated does not matter.
DEIMv2ONNXHeadDetector::DEIMv2ONNXHeadDetector(std::pair<std::shared_ptr<DetectorService>, HeadDetectorSetup> parts)
    : YOLOXONNXHeadDetector(std::move(parts.first), std::move(parts.second)) {}

// ===== The cache =====

void clear_deimv2_session_cache(const std::vector<std::optional<std::filesystem::path>>& keep_paths) {
  // Paths are resolved before the lock is taken, which keeps file system work from holding up
  // loads.
  std::vector<std::string> keep;
  for (const auto& path : keep_paths) {
    if (path) keep.push_back(normalised_path(*path));
  }
  std::lock_guard lock(DEIMV2_SESSION_CACHE_LOCK_);
  // Drops only the cache's reference; a session still used by a service lives until that service
  // lets go. With an empty keep list every entry goes.
  std::erase_if(DEIMV2_SESSION_CACHE_,
                [&](const auto& item) { return std::find(keep.begin(), keep.end(), item.first) == keep.end(); });
}

}  // namespace veilcore
