/*
 * Picks the ONNX Runtime execution provider for model sessions, builds the options to match, and
 * checks where each session landed. Callers take a SessionConfig from get_session_options, open it
 * with create_session, then pass the session to verify_session_providers, whose result can change
 * the cached list that later get_providers calls return. The provider list, chip name and DirectML
 * adapter sit in one mutex-guarded state, each filled on first use. System and runtime access goes
 * through a ProviderRuntime, which ScopedProviderRuntime can swap. Environment switches are read
 * at call time, so a requirement can start to fail after the list was cached.
 */
#include "veilcore/app/core/gpu_provider.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "system/env.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/process.h"
#include "system/runtime_dir.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.core.gpu_provider"); }

// Process-wide state. The caches follow the rule "replace the whole value"; the lock only makes
// each read and replacement safe and is never held while a value is computed, so two threads may
// both compute a first value (they compute equal ones).
struct ModuleState {
  std::mutex mutex;
  std::shared_ptr<const ProviderRuntime> runtime;  // the default one is made on first use
  // No value means not computed yet. verify_session_providers may overwrite a stored list with a
  // CPU-only one.
  std::optional<std::vector<std::string>> cached_providers;
  // An empty string means the lookup ran and found no name, so it isn't repeated; no value means
  // it hasn't run.
  std::optional<std::string> cached_gpu_name;
  std::optional<DirectMLAdapter> cached_directml_adapter;
};

// A function-local static is built on first call, under the language's own thread-safe
// initialization, so callers don't depend on the order in which globals are set up.
ModuleState& state() {
  static ModuleState instance;
  return instance;
}

// Callers get shared ownership, so a runtime they hold stays alive even if ScopedProviderRuntime
// replaces it meanwhile. The mutex isn't recursive: calling this with the state lock held would
// deadlock.
std::shared_ptr<const ProviderRuntime> runtime() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // default_provider_runtime doesn't touch state(), so it can run under the lock.
  if (!s.runtime) s.runtime = std::make_shared<const ProviderRuntime>(default_provider_runtime());
  return s.runtime;
}

std::string trim(std::string_view text) { return std::string(strip_whitespace(text)); }

// Reuses the stripping rule of trim, so both agree on what counts as whitespace.
bool is_blank(char c) { return strip_whitespace(std::string_view(&c, 1)).empty(); }

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 could become.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ['a', 'b'], the way provider lists appear in messages.
std::string list_form(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + quoted(names[i]);
  return text + "]";
}

std::string env_trimmed(const char* name) { return trim(vsys::env::get(name).value_or("")); }

std::optional<std::vector<std::string>> cached_providers() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.cached_providers;
}

// Stores a first computed list unless another thread (or a demotion) got there first.
std::vector<std::string> store_providers(std::vector<std::string> providers) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.cached_providers) s.cached_providers = std::move(providers);
  return *s.cached_providers;
}

// An empty list counts as CPU, so callers needn't check before reading the first entry.
std::string primary_of(const std::vector<std::string>& providers) {
  return providers.empty() ? CPU_PROVIDER : providers.front();
}

// Decides whether a session that landed elsewhere counts as a fall-back in
// verify_session_providers. The CPU and unknown names aren't in the set, so they don't cause a
// demotion.
bool is_accelerated(const std::string& provider) {
  static const std::set<std::string> accelerated = {TENSORRT_PROVIDER, COREML_PROVIDER, CUDA_PROVIDER, DML_PROVIDER,
                                                    OPENVINO_PROVIDER};
  return accelerated.contains(provider);
}

bool is_arm64_machine(const ProviderRuntime& rt) {
  const std::string machine = lower(rt.machine_name());
  return machine == "aarch64" || machine == "arm64";
}

// Leaves half the processors free but returns at least one thread: 8 gives 4, 1 gives 1, and an
// unknown count of 0 is taken as 4 and gives 2.
unsigned half_the_processors(const ProviderRuntime& rt) {
  const unsigned count = rt.logical_processors();
  return std::max(1u, (count == 0 ? 4u : count) / 2);
}

// Returns the trimmed text if it starts with "apple " in either case, else an empty string.
// Trimming comes first, so a bare "Apple " doesn't qualify and a match has something after the
// space.
std::string apple_candidate(std::string_view text) {
  std::string candidate = trim(text);
  return lower(candidate).starts_with("apple ") ? candidate : std::string();
}

// Runs one chip-name command; nothing when it cannot start, times out or fails.
std::optional<std::string> chip_command_output(const ProviderRuntime& rt, const std::vector<std::string>& argv) {
  try {
    auto result = rt.run_process(argv, rt.chip_command_timeout);
    if (result.timed_out || result.exit_code != 0) return std::nullopt;
    return std::move(result.out);
  } catch (const vsys::OSError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Ends a line at \n, \r or \r\n. Blank lines inside the text are kept, but a final line break adds
// no extra entry: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before being filled again.
      line.clear();
      // Steps over the \n of a \r\n pair, which would otherwise add an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Runs before provider selection in get_session_options, so a blank name or a size of 0 is
// rejected even on the CPU, where the overrides go unused.
void check_free_dimension_overrides(const FreeDimensionOverrides& overrides) {
  for (const auto& [name, value] : overrides) {
    if (trim(name).empty()) throw vsys::ValueError("Free-dimension override names must be non-empty strings");
    if (value <= 0) throw vsys::ValueError("Free-dimension override " + quoted(name) + " must be a positive integer");
  }
}

void apply_free_dimension_overrides(const ProviderRuntime& rt, const FreeDimensionOverrides& overrides,
                                    const char* provider_label, SessionOptionsSpec& options) {
  // Without overrides, a runtime that lacks the feature is acceptable, so this test must come
  // before the support check.
  if (overrides.empty()) return;
  if (!rt.supports_free_dimension_overrides) {
    throw vsys::RuntimeError(std::string("This ONNX Runtime does not support required ") + provider_label +
                             " free-dimension overrides");
  }
  options.free_dimension_overrides = overrides;
}

// Text that isn't a number, or a value such as 0 or 65, throws instead of falling back to a
// default. The range check also makes the narrowing cast lossless.
int cpu_threads_override(const std::string& text) {
  const auto value = parse_int(text);
  if (!value || *value < 1 || *value > 64) throw vsys::RuntimeError("VELLUMO_CPU_THREADS must be an integer from 1 to 64");
  return static_cast<int>(*value);
}

std::filesystem::path default_tensorrt_cache_dir() { return vsys::private_runtime_dir() / "tensorrt-cache"; }

}  // namespace

Json to_json(const ProcessingDevice& device) {
  Json json = Json::object();
  json["kind"] = device.kind;
  json["name"] = device.name;
  json["provider"] = device.provider;
  return json;
}

// ----- Required-accelerator switches -----

bool is_coreml_required() {
  static const std::set<std::string> yes = {"1", "true", "yes", "on"};
  return yes.contains(lower(env_trimmed("VELLUMO_REQUIRE_COREML")));
}

bool is_directml_required() { return false; }

bool is_cuda_required() { return false; }

bool is_acceleration_required() { return is_directml_required() || is_coreml_required() || is_cuda_required(); }

// The first required provider wins. Since the DirectML and CUDA switches return false, the result
// is either Core ML or no value.
std::optional<std::string> _required_provider() {
  if (is_directml_required()) return DML_PROVIDER;
  if (is_coreml_required()) return COREML_PROVIDER;
  if (is_cuda_required()) return CUDA_PROVIDER;
  return std::nullopt;
}

// ----- Chip name -----

std::string _mac_chip_name() {
  const std::string forced = env_trimmed("VELLUMO_APPLE_CHIP_NAME");
  if (!forced.empty()) return forced;

  const auto rt = runtime();
  if (auto out = chip_command_output(*rt, {"sysctl", "-n", "machdep.cpu.brand_string"})) {
    if (auto name = apple_candidate(*out); !name.empty()) return name;
  }
  // Only a qualifying "Chip:" line is read, so no serial number or other host id is kept.
  if (auto out = chip_command_output(*rt, {"system_profiler", "SPHardwareDataType"})) {
    for (const auto& raw : split_lines(*out)) {
      const std::string line = trim(raw);
      if (!line.starts_with("Chip:")) continue;
      // For "Chip: Apple M1 Pro" the text after the colon is " Apple M1 Pro", which
      // apple_candidate trims and accepts. A line that doesn't qualify is passed over and the
      // search goes on.
      if (auto name = apple_candidate(std::string_view(line).substr(line.find(':') + 1)); !name.empty()) return name;
    }
  }
  const std::string processor = trim(rt->processor_name());
  const std::string processor_lower = lower(processor);
  // These words name an architecture, not a chip, so they fall through to the generic label below.
  if (!processor.empty() && processor_lower != "aarch64" && processor_lower != "arm" && processor_lower != "arm64") {
    return processor;
  }
  return is_arm64_machine(*rt) ? "Apple Silicon" : "Mac";
}

std::optional<std::string> get_gpu_name() {
  auto& s = state();
  {
    // The lock covers just the cache read. It has to be released before runtime(), which takes the
    // same mutex.
    std::lock_guard lock(s.mutex);
    if (s.cached_gpu_name) {
      if (s.cached_gpu_name->empty()) return std::nullopt;
      return s.cached_gpu_name;
    }
  }
  const auto rt = runtime();
  // Where chip detection is off, no command is run and only the environment variable can supply a
  // name.
  std::string name = rt->detect_chip_name ? _mac_chip_name() : env_trimmed("VELLUMO_APPLE_CHIP_NAME");
  {
    std::lock_guard lock(s.mutex);
    // Another thread may have stored a name during the lookup. The first one stays, so callers see
    // a single value.
    if (!s.cached_gpu_name) s.cached_gpu_name = std::move(name);
    if (s.cached_gpu_name->empty()) return std::nullopt;
    return s.cached_gpu_name;
  }
}

// ----- Provider list -----

std::vector<std::string> get_providers() {
  if (auto cached = cached_providers()) {
    // The requirement is checked again on a cached list, because the switch may have been turned
    // on after a CPU list was stored.
    const auto required = _required_provider();
    const std::string active = cached->empty() ? "none" : cached->front();
    if (required && *required != active) {
      throw vsys::RuntimeError(*required + " processing is required, but the active ONNX Runtime provider is " + active +
                               ".");
    }
    return *cached;
  }

  const auto rt = runtime();
  const auto available = rt->available_providers();
  // No value means ONNX Runtime couldn't be loaded. An empty list means it loaded but reported no
  // providers, and is handled further down.
  if (!available) {
    if (const auto required = _required_provider()) {
      throw vsys::RuntimeError(*required + " processing is required, but ONNX Runtime is unavailable.");
    }
    logger().warning("onnxruntime not available, using CPU fallback");
    return store_providers({CPU_PROVIDER});
  }
  if (std::find(available->begin(), available->end(), COREML_PROVIDER) != available->end()) {
    // The name is only for the log line; a missing one doesn't affect the choice of Core ML.
    const auto chip = get_gpu_name();
    logger().info("Apple accelerator: %s \u2014 using CoreMLExecutionProvider", chip ? chip->c_str() : "detected");
    return store_providers({COREML_PROVIDER, CPU_PROVIDER});
  }
  if (is_coreml_required()) {
    throw vsys::RuntimeError(
        "Core ML processing is required, but CoreMLExecutionProvider is unavailable. Available providers: " +
        (available->empty() ? list_form({"none"}) : list_form(*available)));
  }
  // Only the Apple-silicon release bundles a runtime with Core ML; elsewhere the CPU is expected.
  if (rt->detect_chip_name && is_arm64_machine(*rt)) {
    logger().warning(
        "CoreMLExecutionProvider not available \u2014 running on CPU. The Apple-silicon release requires its "
        "bundled ONNX Runtime.");
  }
  return store_providers({CPU_PROVIDER});
}

// Describes the configured primary provider, not an open session. After verify_session_providers
// demotes the list, this reports the CPU.
ProcessingDevice get_processing_device_info() {
  const std::string primary = primary_of(get_providers());
  if (primary == DML_PROVIDER) return {"gpu", get_gpu_name().value_or("GPU (DirectML)"), primary};
  if (primary == CUDA_PROVIDER) return {"gpu", "GPU (CUDA)", primary};
  if (primary == TENSORRT_PROVIDER) {
    std::string name = primary;
    // Removes the suffix wherever it occurs, so "TensorrtExecutionProvider" is shown as
    // "Tensorrt".
    for (auto at = name.find("ExecutionProvider"); at != std::string::npos; at = name.find("ExecutionProvider")) {
      name.erase(at, std::string_view("ExecutionProvider").size());
    }
    return {"gpu", name, primary};
  }
  if (primary == OPENVINO_PROVIDER) {
    const std::string device = vsys::env::get("VELLUMO_OPENVINO_DEVICE").value_or("CPU");
    // Only the part before the first underscore decides the kind: "gpu_fp16" gives "GPU" and so
    // "gpu", while "CPU_FP32" gives "cpu". Without an underscore, find returns npos and the whole
    // text is used. The displayed name keeps the original spelling.
    const std::string leading = upper(trim(device)).substr(0, upper(trim(device)).find('_'));
    return {leading == "CPU" ? "cpu" : "gpu", "OpenVINO (" + device + ")", primary};
  }
  if (primary == COREML_PROVIDER) return {"gpu", get_gpu_name().value_or("GPU (CoreML)"), primary};
  return {"cpu", "CPU", CPU_PROVIDER};
}

// ----- Session options -----

SessionConfig get_session_options(const std::optional<std::string>& model_name, const SessionOptionsRequest& request) {
  check_free_dimension_overrides(request.free_dimension_overrides);
  const auto providers = get_providers();
  const auto rt = runtime();

  SessionConfig config;
  config.options.graph_optimization_level = ORT_ENABLE_ALL;
  const std::string detected = primary_of(providers);
  std::string primary = detected;
  if (const auto& wanted = request.provider_override) {
    if (std::find(providers.begin(), providers.end(), *wanted) == providers.end()) {
      throw vsys::RuntimeError("Requested session provider " + *wanted + " is unavailable; configured providers are " +
                               list_form(providers));
    }
    // The one override that may differ from the detected primary is CPU on a Core ML setup. Naming
    // the detected provider itself is also accepted and changes nothing.
    const bool coreml_cpu_fallback = detected == COREML_PROVIDER && *wanted == CPU_PROVIDER;
    if (*wanted != detected && !coreml_cpu_fallback) {
      throw vsys::RuntimeError("Cannot override configured primary provider " + detected + " with " + *wanted);
    }
    primary = *wanted;
  }

  auto& options = config.options;
  const Json no_options = Json::object();
  if (primary == COREML_PROVIDER) {
    apply_free_dimension_overrides(*rt, request.free_dimension_overrides, "CoreML", options);
    Json coreml = Json::object();
    coreml["ModelFormat"] = "MLProgram";
    // The ultra-super detector stays off the Neural Engine.
    coreml["MLComputeUnits"] = lower(model_name.value_or("")) == "ultra_super.enc" ? "CPUAndGPU" : "ALL";
    // Core ML then takes only nodes whose input shapes are fixed. The free-dimension overrides
    // applied above matter here, since they give symbolic dimensions a concrete size.
    coreml["RequireStaticInputShapes"] = "1";
    coreml["EnableOnSubgraphs"] = "0";
    if (const auto cache = env_trimmed("VELLUMO_COREML_CACHE_DIR"); !cache.empty()) coreml["ModelCacheDirectory"] = cache;
    config.provider_options = {coreml, no_options};
  } else if (primary == DML_PROVIDER) {
    // The DirectML provider doesn't support parallel execution or memory patterns, and ONNX
    // Runtime rejects sessions that leave them on.
    options.execution_mode = ORT_SEQUENTIAL;
    options.inter_op_num_threads = 1;
    options.enable_mem_pattern = false;
    apply_free_dimension_overrides(*rt, request.free_dimension_overrides, "DirectML", options);
    // The first call here may run adapter discovery; later ones read the cached choice.
    config.provider_options = {Json{{"device_id", get_directml_device_id()}}, no_options};
  } else if (primary == CUDA_PROVIDER) {
    const bool arm64 = is_arm64_machine(*rt);
    // Half the processors, capped at four: 16 give 8 and then 4, while 4 give 2.
    options.intra_op_num_threads = static_cast<int>(std::min(4u, half_the_processors(*rt)));
    if (arm64) options.graph_optimization_level = ORT_ENABLE_EXTENDED;
    Json cuda = {{"arena_extend_strategy", "kSameAsRequested"}, {"cudnn_conv_algo_search", "HEURISTIC"}};
    if (arm64) cuda["cudnn_conv_use_max_workspace"] = "0";
    config.provider_options = {cuda, no_options};
  } else if (primary == TENSORRT_PROVIDER) {
    // A fixed name in the shared temporary folder could be planted by another user.
    const auto cache = vsys::env::get("VELLUMO_TRT_CACHE_DIR");
    config.provider_options = {
        Json{{"trt_engine_cache_enable", true},
             {"trt_engine_cache_path", cache ? *cache : default_tensorrt_cache_dir().string()}}};
    // Adds one empty map for each provider after the first, so the two lists stay equal in length
    // whatever the size of the provider list.
    for (size_t i = 1; i < providers.size(); ++i) config.provider_options.push_back(no_options);
  } else if (primary == OPENVINO_PROVIDER) {
    config.provider_options = {Json{{"device_type", vsys::env::get("VELLUMO_OPENVINO_DEVICE").value_or("CPU")}},
                               no_options};
  } else {
    // Reached when the CPU is the primary, whether detected or asked for as an override. The
    // environment variable below replaces this default thread count.
    options.intra_op_num_threads = static_cast<int>(half_the_processors(*rt));
    if (const auto threads = env_trimmed("VELLUMO_CPU_THREADS"); !threads.empty()) {
      options.intra_op_num_threads = cpu_threads_override(threads);
      options.inter_op_num_threads = 1;
      // With spinning off, idle worker threads sleep instead of busy-waiting, so an explicit
      // thread limit also holds down processor use between runs.
      options.config_entries = {{"session.intra_op.allow_spinning", "0"}, {"session.inter_op.allow_spinning", "0"}};
    }
    // Overrides are not applied: a CPU session keeps its symbolic dimensions.
    config.providers = {CPU_PROVIDER};
    // One provider, so one map. Returning here skips the assignment of the full list below, which
    // would put Core ML back in front for a session meant for the CPU.
    config.provider_options = {no_options};
    return config;
  }
  config.providers = providers;
  return config;
}

// The temporary shared pointer lives until the call ends, so the factory isn't destroyed if the
// runtime is swapped while a session is opening.
std::unique_ptr<InferenceSession> create_session(std::span<const std::uint8_t> model_bytes, const SessionConfig& config) {
  return runtime()->session_factory(model_bytes, config);
}

// ----- Warm-up and verification -----

std::string verify_session_providers(const InferenceSession& session, const std::string& label,
                                     const std::optional<std::string>& expected_primary_provider) {
  const auto actual = session.get_providers();
  const auto requested = get_providers();
  const std::string requested_primary = primary_of(requested);
  const std::string actual_primary = actual.empty() ? "unknown" : actual.front();

  // This branch returns or throws before the demotion below. A session deliberately opened on the
  // CPU thus leaves the Core ML list in place for the others.
  if (const auto& expected = expected_primary_provider) {
    if (std::find(requested.begin(), requested.end(), *expected) == requested.end()) {
      throw vsys::RuntimeError(label + " requested explicit provider " + *expected + ", but configured providers are " +
                               list_form(requested) + ".");
    }
    // Mirrors the override rule in get_session_options; the two must change together, or a
    // configuration accepted there would be refused here.
    const bool coreml_cpu_fallback = requested_primary == COREML_PROVIDER && *expected == CPU_PROVIDER;
    if (*expected != requested_primary && !coreml_cpu_fallback) {
      throw vsys::RuntimeError(label + " cannot override configured primary provider " + requested_primary + " with " +
                               *expected + ".");
    }
    if (actual_primary != *expected) {
      throw vsys::RuntimeError(label + " must use explicit provider " + *expected + ", but ONNX Runtime activated " +
                               actual_primary + ".");
    }
    logger().info("%s: active explicit provider = %s", label.c_str(), actual_primary.c_str());
    return actual_primary;
  }

  if (const auto required = _required_provider(); required && actual_primary != *required) {
    throw vsys::RuntimeError(label + " must use " + *required + ", but ONNX Runtime activated " + actual_primary + ".");
  }
  if (is_accelerated(requested_primary) && actual_primary != requested_primary) {
    logger().error("%s: requested %s but session is running on %s \u2014 check GPU driver / onnxruntime installation.",
                   label.c_str(), requested_primary.c_str(), actual_primary.c_str());
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces the list outright, where store_providers keeps an existing one. Sessions already
    // open are unaffected; configurations built from now on use the CPU.
    s.cached_providers = std::vector<std::string>{CPU_PROVIDER};
  } else {
    logger().info("%s: active provider = %s", label.c_str(), actual_primary.c_str());
  }
  return actual_primary;
}

// Checks on the type and shape throw inside the try block, so a bad argument is handled like a
// failed run: logged at debug level, or rethrown when an accelerator is required.
void warmup_session(InferenceSession& session, const std::string& input_name, const std::vector<std::int64_t>& shape,
                    ONNXTensorElementDataType dtype, const std::string& label) {
  try {
    const auto start = std::chrono::steady_clock::now();
    const auto size = element_size(dtype);
    if (!size) throw vsys::ValueError("Cannot make a zero input of element type " + std::to_string(dtype));
    std::int64_t count = 1;
    for (const auto dim : shape) {
      if (dim < 0) throw vsys::ValueError("Cannot make a zero input with a negative dimension");
      // Dividing the limit tests for overflow before the multiplication that would cause it. The
      // element size is included because the byte count is computed later. A zero dimension skips
      // the test, which would divide by zero, and makes the count 0.
      if (dim > 0 && count > std::numeric_limits<std::int64_t>::max() / dim / static_cast<std::int64_t>(*size)) {
        throw vsys::ValueError("The zero input would be too large");
      }
      count *= dim;
    }
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), dtype));
    // The allocated tensor memory isn't initialized. For shape 1x3x640x640 with 4-byte elements,
    // count is 1228800 and 4915200 bytes are cleared.
    std::fill_n(static_cast<std::uint8_t*>(inputs.back().GetTensorMutableRawData()), count * *size, 0);
    // The outputs are discarded; the run matters only for its side effects in the provider.
    session.run({input_name}, inputs);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger().info("%s: warmup %.0fms", label.c_str(), elapsed.count() * 1000.0);
  } catch (const std::exception& error) {
    if (const auto required = _required_provider()) {
      // Passes the original exception along as the cause, so its type isn't lost behind the new
      // message.
      throw vsys::RuntimeError(label + " failed its required " + *required + " warm-up: " + error.what(),
                               std::current_exception());
    }
    logger().debug("%s: warmup skipped (%s)", label.c_str(), error.what());
  }
}

// The detail lists what the runtime offers, while the headline follows the configured list. After
// a demotion the detail can still name Core ML under a CPU headline.
std::pair<std::string, std::string> get_ep_summary() {
  const auto available = runtime()->available_providers().value_or(std::vector<std::string>{});
  std::string detail = "Available ORT providers: ";
  if (available.empty()) detail += "none";
  for (size_t i = 0; i < available.size(); ++i) detail += (i ? ", " : "") + available[i];

  const std::string primary = primary_of(get_providers());
  std::string headline;
  if (primary == DML_PROVIDER) {
    const auto name = get_gpu_name();
    headline = name ? "GPU: " + *name + " \u2014 DirectML acceleration enabled"
                    : "GPU detected \u2014 DirectML acceleration enabled (non-NVIDIA or driver blocked nvidia-smi)";
    detail += "; DirectML device_id=" + std::to_string(get_directml_device_id());
  } else if (primary == COREML_PROVIDER) {
    headline = "Apple accelerator: " + get_gpu_name().value_or("detected") + " \u2014 Core ML acceleration enabled";
  } else if (primary == CUDA_PROVIDER) {
    headline = "GPU: CUDA acceleration enabled";
  } else if (primary == TENSORRT_PROVIDER) {
    headline = "GPU: TensorRT acceleration enabled";
  } else if (primary == OPENVINO_PROVIDER) {
    headline = "OpenVINO inference enabled";
  } else {
    headline = "CPU inference \u2014 bundled Core ML runtime unavailable";
  }
  return {headline, detail};
}

// ----- DirectML adapters -----

std::int64_t _parse_int(std::optional<std::string_view> value, std::int64_t default_value) {
  if (!value) return default_value;
  return parse_int(*value).value_or(default_value);
}

std::int64_t _parse_video_memory(double value) {
  if (!std::isfinite(value)) throw vsys::ValueError("Video memory size is not a finite number");
  // Clamped before the cast, which is undefined beyond the integer range.
  const double truncated = std::trunc(value);
  if (truncated <= 0) return 0;
  // The limit lies a little below the largest 64-bit value, about 9.22e18, so doubles that pass it
  // convert without overflow.
  if (truncated >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(truncated);
}

// Reads an amount with an optional unit after whitespace: "8 gb" becomes "8" and "GB", giving
// 8589934592. Missing or unparsable amounts give 0. An unknown unit counts as bytes, and words
// after the second are ignored.
std::int64_t _parse_video_memory(std::optional<std::string_view> value) {
  const std::string text = upper(trim(value.value_or("")));
  if (text.empty()) return 0;
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (!is_blank(c)) {
      parts.back() += c;
    } else if (!parts.back().empty()) {
      parts.emplace_back();
    }
  }
  const auto amount = parse_float(parts.front());
  if (!amount) return 0;
  double unit = 1;
  if (parts.size() > 1) {
    if (parts[1] == "KB") unit = 1024;
    if (parts[1] == "MB") unit = 1048576;
    if (parts[1] == "GB") unit = 1073741824;
  }
  return _parse_video_memory(*amount * unit);
}

// An empty result covers no listing, no usable DirectML device and a failed query alike;
// _discover_directml_adapters then turns to the Windows list.
DirectMLDiscovery _enumerate_ort_directml_adapters() {
  try {
    const auto devices = runtime()->ep_devices();
    if (!devices) return {};
    std::vector<DirectMLAdapter> adapters;
    for (const auto& device : *devices) {
      if (device.ep_name != DML_PROVIDER) continue;
      auto lookup = [](const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::string& key) -> std::optional<std::string_view> {
        for (const auto& [k, v] : entries) {
          // The view points into the device list, which outlives the loop. The adapter's name is
          // copied to a string because the adapter is returned after that list is gone.
          if (k == key) return v;
        }
        return std::nullopt;
      };
      const auto device_id = lookup(device.ep_options, "device_id");
      if (!device_id) continue;
      // Static, so both arms of the conditional below are existing objects and the reference binds
      // without copying the metadata.
      static const std::vector<std::pair<std::string, std::string>> no_metadata;
      const auto& metadata = device.device ? device.device->metadata : no_metadata;
      DirectMLAdapter adapter;
      adapter.device_id = _parse_int(device_id, -1);
      if (const auto name = lookup(metadata, "Description"); name && !name->empty()) adapter.name = std::string(*name);
      adapter.vendor_id = device.device ? device.device->vendor_id : 0;
      adapter.dedicated_video_memory = _parse_video_memory(lookup(metadata, "DxgiVideoMemory"));
      // A missing rank becomes the largest default, placing the adapter behind those with a real
      // rank.
      adapter.high_performance_index = _parse_int(lookup(metadata, "DxgiHighPerformanceIndex"), 2147483647);
      adapter.discrete = trim(lookup(metadata, "Discrete").value_or("0")) == "1";
      adapter.software = false;
      adapters.push_back(std::move(adapter));
    }
    // Drops entries whose device_id didn't parse and became -1, along with ids that were negative
    // to begin with.
    std::erase_if(adapters, [](const DirectMLAdapter& a) { return a.device_id < 0; });
    if (adapters.empty()) return {};
    auto key = [](const DirectMLAdapter& a) {
      // The smallest key wins: lowest performance index, then discrete before integrated, then
      // more video memory, then lower id. Index 0 with 2 GB beats index 1 with 16 GB, as memory is
      // compared only on a tie. Memory is negated so that more sorts first.
      return std::make_tuple(a.high_performance_index, !a.discrete, -a.dedicated_video_memory, a.device_id);
    };
    const DirectMLAdapter* preferred = &adapters.front();
    for (const auto& adapter : adapters) {
      if (key(adapter) < key(*preferred)) preferred = &adapter;
    }
    // Copied out before the vector is moved into the result, so nothing reads through the pointer
    // afterwards.
    const auto preferred_id = preferred->device_id;
    return {std::move(adapters), preferred_id};
  } catch (const std::exception& error) {
    logger().debug("ONNX Runtime device discovery unavailable: %s", error.what());
    return {};
  }
}

WindowsAdapters _enumerate_windows_adapters() { return runtime()->windows_adapters(); }

// Prefers ONNX Runtime's own listing, which supplies its own preferred id. With the Windows list,
// the preferred id is that of the first hardware adapter whose LUID equals the system's top
// choice.
DirectMLDiscovery _discover_directml_adapters() {
  auto from_runtime = _enumerate_ort_directml_adapters();
  if (!from_runtime.adapters.empty()) return from_runtime;
  auto windows = _enumerate_windows_adapters();
  DirectMLDiscovery discovery{std::move(windows.adapters), std::nullopt};
  for (const auto& adapter : discovery.adapters) {
    // The middle test matters because two empty optionals compare equal; without it, an adapter
    // lacking a LUID would match when the system gave no ranking.
    if (!adapter.software && adapter.luid && adapter.luid == windows.high_performance_luid) {
      discovery.preferred_device_id = adapter.device_id;
      break;
    }
  }
  return discovery;
}

// Chooses in order: a usable VELLUMO_DML_DEVICE_ID, the preferred adapter from discovery, the best
// hardware adapter by memory, then device 0. The result is cached, so later changes to the
// variable have no effect on it.
DirectMLAdapter get_directml_adapter_info() {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.cached_directml_adapter) return *s.cached_directml_adapter;
  }
  // Keeps the first choice stored and returns that one, so concurrent callers agree on an adapter
  // even if they worked out different ones.
  auto store = [&s](DirectMLAdapter chosen) {
    std::lock_guard lock(s.mutex);
    if (!s.cached_directml_adapter) s.cached_directml_adapter = std::move(chosen);
    return *s.cached_directml_adapter;
  };

  const auto discovery = _discover_directml_adapters();
  // The pointers used below refer to elements of this vector, so it must not change once it is
  // filled.
  std::vector<DirectMLAdapter> hardware;
  for (const auto& adapter : discovery.adapters) {
    if (!adapter.software) hardware.push_back(adapter);
  }
  auto hardware_with_id = [&hardware](std::int64_t id) -> const DirectMLAdapter* {
    for (const auto& adapter : hardware) {
      if (adapter.device_id == id) return &adapter;
    }
    return nullptr;
  };

  if (const std::string text = env_trimmed("VELLUMO_DML_DEVICE_ID"); !text.empty()) {
    const auto requested = parse_int(text);
    if (!requested || *requested < 0) {
      logger().warning("Ignoring invalid VELLUMO_DML_DEVICE_ID=%s; selecting automatically", quoted(text).c_str());
    } else if (const auto* match = hardware_with_id(*requested); !match && !discovery.adapters.empty()) {
      logger().warning("Ignoring unavailable VELLUMO_DML_DEVICE_ID=%lld; selecting automatically",
                       static_cast<long long>(*requested));
    } else {
      DirectMLAdapter chosen;
      if (match) {
        chosen = *match;
      } else {
        chosen.device_id = *requested;
      }
      chosen = store(std::move(chosen));
      logger().info("DirectML adapter override: device_id=%lld (%s)", static_cast<long long>(*requested),
                    chosen.name && !chosen.name->empty() ? chosen.name->c_str() : "name unavailable");
      return chosen;
    }
  }

  const DirectMLAdapter* pick = discovery.preferred_device_id ? hardware_with_id(*discovery.preferred_device_id) : nullptr;
  if (!pick && !hardware.empty()) {
    auto key = [](const DirectMLAdapter& a) {
      const bool preferred_vendor = a.vendor_id == 4098 || a.vendor_id == 4130 || a.vendor_id == 4318;
      // The largest key wins: most memory, then a vendor from the list above, then the lowest id,
      // since ids are negated. With equal memory and vendor standing, id 0 beats id 1 because 0 is
      // greater than -1.
      return std::make_tuple(a.dedicated_video_memory, preferred_vendor, -a.device_id);
    };
    pick = &hardware.front();
    for (const auto& adapter : hardware) {
      if (key(adapter) > key(*pick)) pick = &adapter;
    }
  }
  auto chosen = store(pick ? *pick : DirectMLAdapter{});
  logger().info("DirectML auto-selected device_id=%lld (%s)", static_cast<long long>(chosen.device_id),
                chosen.name && !chosen.name->empty() ? chosen.name->c_str() : "default adapter");
  return chosen;
}

std::int64_t get_directml_device_id() { return get_directml_adapter_info().device_id; }

// ----- Runtime seam -----

ProviderRuntime default_provider_runtime() {
  ProviderRuntime rt;
  rt.available_providers = ort_available_providers;
  // The runtime's headers we build against (1.21) have no execution-provider device listing.
  rt.ep_devices = [] { return std::optional<std::vector<EpDevice>>(); };
  rt.windows_adapters = [] { return WindowsAdapters{}; };
  rt.session_factory = open_ort_session;
  rt.supports_free_dimension_overrides = true;
  rt.run_process = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return vsys::run_capture(argv, timeout);
  };
  // The system call has no processor type; the machine name decides instead.
  rt.processor_name = [] { return std::string(); };
  rt.machine_name = [] {
    utsname info{};
    // A failed call gives an empty name, which is_arm64_machine treats as not arm64.
    return ::uname(&info) == 0 ? std::string(info.machine) : std::string();
  };
  // What this process may run on, not what the machine has: under a taskset or a cpuset the
  // sessions must not start more threads than there are processors to run them.
  rt.logical_processors = [] { return static_cast<unsigned>(vsys::available_processors()); };
#ifdef __APPLE__
  rt.detect_chip_name = true;
#else
  rt.detect_chip_name = false;
#endif
  return rt;
}

// The runtime and caches change under one lock, so no thread sees the new runtime with old cached
// values. A seeded provider list spares get_providers from asking the runtime.
ScopedProviderRuntime::ScopedProviderRuntime(ProviderRuntime runtime,
                                             std::optional<std::vector<std::string>> cached_providers) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // May be null if no runtime was in use yet. The destructor then restores null, and runtime()
  // builds the default on its next call.
  previous_ = s.runtime;
  s.runtime = std::make_shared<const ProviderRuntime>(std::move(runtime));
  s.cached_providers = std::move(cached_providers);
  s.cached_gpu_name.reset();
  s.cached_directml_adapter.reset();
}

// The earlier cached values weren't saved; they are computed afresh from the restored runtime.
// Nested objects must be destroyed in reverse order, or an outer one's runtime would be put back
// after its life has ended.
ScopedProviderRuntime::~ScopedProviderRuntime() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.runtime = previous_;
  s.cached_providers.reset();
  s.cached_gpu_name.reset();
  s.cached_directml_adapter.reset();
}

}  // namespace veilcore
