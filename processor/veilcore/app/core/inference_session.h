// Model sessions on ONNX Runtime: a plain description of session options, the session
// interface every detector runs through, and the real factory that opens one from model bytes.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// Everything a session's options say, as values; `apply_session_options` turns it into the
// runtime's own object. Unset fields keep the runtime's defaults.
struct SessionOptionsSpec {
  GraphOptimizationLevel graph_optimization_level = ORT_ENABLE_ALL;
  std::optional<int> intra_op_num_threads;
  std::optional<int> inter_op_num_threads;
  std::optional<ExecutionMode> execution_mode;
  std::optional<bool> enable_mem_pattern;
  std::vector<std::pair<std::string, std::int64_t>> free_dimension_overrides;  // applied in order
  std::vector<std::pair<std::string, std::string>> config_entries;            // applied in order
  // Profiling on, its file named from this prefix (the runtime adds a time stamp and ".json").
  std::optional<std::string> profile_file_prefix;

  bool operator==(const SessionOptionsSpec&) const = default;
};

// One provider's option map (a JSON object, keys in order; values are texts, numbers or booleans).
using ProviderOptionMap = Json;

// What a session is opened with: its options, and the providers to append with one option map
// each, in priority order.
struct SessionConfig {
  SessionOptionsSpec options;
  std::vector<std::string> providers;
  std::vector<ProviderOptionMap> provider_options;
};

// One input or output of a model.
struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // also for non-tensors
  std::vector<std::int64_t> shape;          // -1 where a dimension is not fixed
  std::vector<std::string> symbolic_dims;   // per dimension; empty where it has no name

  bool operator==(const TensorInfo&) const = default;
};

// A shape as error messages write it: (1, 3, 640, 640), a symbolic dimension by its quoted name
// ('?'), an unnamed free one as None.
std::string shape_literal(const TensorInfo& info);

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;

  // The providers the session really runs on, primary first.
  virtual std::vector<std::string> get_providers() const = 0;
  virtual std::vector<TensorInfo> get_inputs() const = 0;
  virtual std::vector<TensorInfo> get_outputs() const = 0;

  // One inference; no output names means every output, in the model's order.
  virtual std::vector<Ort::Value> run(const std::vector<std::string>& input_names,
                                      const std::vector<Ort::Value>& inputs,
                                      const std::vector<std::string>& output_names = {}) = 0;

  // Stops profiling and returns the profile file's path; only for sessions opened with a
  // profile prefix (others throw RuntimeError).
  virtual std::string end_profiling();
};

// Opens a session from model bytes with a configuration; throws RuntimeError when it cannot.
using SessionFactory =
    std::function<std::unique_ptr<InferenceSession>(std::span<const std::uint8_t> model_bytes, const SessionConfig&)>;

// The process-wide runtime environment; its log lines go to this module's logger. Every session
// opened here holds a share of it, so sessions kept in process-wide caches, torn down at exit in
// whatever order, never outlive it.
Ort::Env& ort_env();
const std::shared_ptr<Ort::Env>& ort_env_share();

// The runtime's available providers, or nothing when it cannot list them.
std::optional<std::vector<std::string>> ort_available_providers();

void apply_session_options(const SessionOptionsSpec& description, Ort::SessionOptions& options);

// Appends each configured provider that the runtime accepts and returns the providers really
// in use, in priority order; the CPU provider is always there, last. A provider the runtime
// refuses is logged and left out, which is how a session silently falls back to the CPU.
std::vector<std::string> append_providers(const SessionConfig& config, Ort::SessionOptions& options);

// The real factory: ONNX Runtime on this machine.
std::unique_ptr<InferenceSession> open_ort_session(std::span<const std::uint8_t> model_bytes,
                                                   const SessionConfig& config);

// Bytes per element of a tensor type; nothing for strings and types without a fixed size.
std::optional<std::size_t> element_size(ONNXTensorElementDataType type);

}  // namespace veilcore
