/*
 * Opens ONNX Runtime sessions from model bytes and runs inferences through them. open_ort_session
 * turns the plain option values into the runtime's options object, appends the providers, builds
 * the session on the shared environment and wraps it in a class that reads the model's inputs and
 * outputs once. The environment is created on first use, sends the runtime's log lines to this
 * module's logger and is co-owned by each wrapped session. Options and providers have to be in
 * place before the session is constructed, since the runtime reads them at that point.
 */
#include "veilcore/app/core/inference_session.h"

#include <map>
#include <unordered_map>

#include "system/errors.h"
#include "system/logging.h"
#include "veilcore/app/utils/literal_notation.h"

namespace veilcore {
namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.core.inference_session"); }

void ORT_API_CALL forward_ort_log(void*, OrtLoggingLevel severity, const char* category, const char*,
                                  const char*, const char* message) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
    case ORT_LOGGING_LEVEL_INFO:
      logger().debug("[%s] %s", category, message);
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      logger().warning("[%s] %s", category, message);
      break;
    default:
      logger().error("[%s] %s", category, message);
      break;
  }
}

// The runtime's generic append call knows providers by their short names.
std::string append_name(const std::string& provider) {
  // Listed because cutting the suffix would give the wrong spelling for some: DmlExecutionProvider
  // would become Dml, not DML, and TensorrtExecutionProvider would become Tensorrt, not TensorRT.
  static const std::map<std::string, std::string> names = {
      {"CoreMLExecutionProvider", "CoreML"},   {"DmlExecutionProvider", "DML"},
      {"OpenVINOExecutionProvider", "OpenVINO"}, {"CUDAExecutionProvider", "CUDA"},
      {"TensorrtExecutionProvider", "TensorRT"}, {"XnnpackExecutionProvider", "XNNPACK"},
  };
  const auto it = names.find(provider);
  if (it != names.end()) return it->second;
  const std::string suffix = "ExecutionProvider";
  // An unlisted name loses its suffix, so QNNExecutionProvider becomes QNN; the strict size
  // comparison keeps a bare ExecutionProvider from turning into an empty name.
  if (provider.size() > suffix.size() && provider.ends_with(suffix)) return provider.substr(0, provider.size() - suffix.size());
  return provider;
}

// Provider options reach the runtime as text. Strings are taken as they are, because dump() would
// put quotes around them, and booleans become 1 or 0 instead of true or false; the number 4 goes
// through dump() as 4.
std::string option_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

TensorInfo describe(const std::string& name, const Ort::TypeInfo& type) {
  TensorInfo info;
  info.name = name;
  // Sequences, maps and other non-tensors keep only their name: the element type stays undefined
  // and the shape empty.
  if (type.GetONNXType() != ONNX_TYPE_TENSOR) return info;
  const auto tensor = type.GetTensorTypeAndShapeInfo();
  info.element_type = tensor.GetElementType();
  info.shape = tensor.GetShape();
  std::vector<const char*> symbolic(info.shape.size(), nullptr);
  if (!symbolic.empty()) tensor.GetSymbolicDimensions(symbolic.data(), symbolic.size());
  // Names are copied into strings because the result outlives the type object; a null pointer
  // becomes an empty name, which keeps symbolic_dims as long as shape.
  for (const char* dim : symbolic) info.symbolic_dims.emplace_back(dim ? dim : "");
  return info;
}

class OrtInferenceSession final : public InferenceSession {
 public:
  OrtInferenceSession(std::shared_ptr<Ort::Env> env, Ort::Session session, std::vector<std::string> providers)
      : env_(std::move(env)), session_(std::move(session)), providers_(std::move(providers)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session_.GetInputCount(); ++i) {
      inputs_.push_back(describe(session_.GetInputNameAllocated(i, allocator).get(), session_.GetInputTypeInfo(i)));
    }
    for (size_t i = 0; i < session_.GetOutputCount(); ++i) {
      outputs_.push_back(describe(session_.GetOutputNameAllocated(i, allocator).get(), session_.GetOutputTypeInfo(i)));
    }
  }

  std::vector<std::string> get_providers() const override { return providers_; }
  std::vector<TensorInfo> get_inputs() const override { return inputs_; }
  std::vector<TensorInfo> get_outputs() const override { return outputs_; }

  std::vector<Ort::Value> run(const std::vector<std::string>& input_names, const std::vector<Ort::Value>& inputs,
                              const std::vector<std::string>& output_names) override {
    // Run receives one count for both arrays, so a shorter name list would be read past its end.
    if (input_names.size() != inputs.size()) {
      throw vsys::ValueError("Got " + std::to_string(inputs.size()) + " inputs for " +
                             std::to_string(input_names.size()) + " input names.");
    }
    // The pointers borrow from the caller's strings or from outputs_, which both stay alive and
    // unchanged through Run.
    std::vector<const char*> in;
    for (const auto& name : input_names) in.push_back(name.c_str());
    std::vector<const char*> out;
    if (output_names.empty()) {
      for (const auto& output : outputs_) out.push_back(output.name.c_str());
    } else {
      for (const auto& name : output_names) out.push_back(name.c_str());
    }
    return session_.Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), inputs.size(), out.data(), out.size());
  }

  std::string end_profiling() override {
    if (!profiling_) return InferenceSession::end_profiling();
    Ort::AllocatorWithDefaultOptions allocator;
    return session_.EndProfilingAllocated(allocator).get();
  }

  // Set by open_ort_session after construction; end_profiling relies on it to tell whether the
  // runtime has a profile to close.
  bool profiling_ = false;

 private:
  std::shared_ptr<Ort::Env> env_;  // first, so it is released after the session
  Ort::Session session_;
  std::vector<std::string> providers_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

}  // namespace

std::string InferenceSession::end_profiling() {
  throw vsys::RuntimeError("This session was not opened with profiling.");
}

// A fixed size wins over a name, and a missing symbolic entry counts as unnamed. Shape {-1, 3, -1}
// with names {batch, empty, empty} yields the items 'batch', 3 and None.
std::string shape_literal(const TensorInfo& info) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < info.shape.size(); ++i) {
    const std::string symbol = i < info.symbolic_dims.size() ? info.symbolic_dims[i] : "";
    if (info.shape[i] >= 0) {
      items.push_back(std::to_string(info.shape[i]));
    } else if (!symbol.empty()) {
      items.push_back(quoted_name(symbol));
    } else {
      items.emplace_back(NONE_LITERAL);
    }
  }
  return tuple_literal(items);
}

const std::shared_ptr<Ort::Env>& ort_env_share() {
  // A function-local static is built once, even with concurrent first callers. Callers that copy
  // the pointer keep the environment alive after this static is destroyed at exit.
  static const auto env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "vellumo", forward_ort_log, nullptr);
  return env;
}

Ort::Env& ort_env() { return *ort_env_share(); }

std::optional<std::vector<std::string>> ort_available_providers() {
  try {
    return Ort::GetAvailableProviders();
  } catch (const std::exception& error) {
    logger().debug("Could not list the ONNX Runtime providers: %s", error.what());
    return std::nullopt;
  }
}

void apply_session_options(const SessionOptionsSpec& description, Ort::SessionOptions& options) {
  options.SetGraphOptimizationLevel(description.graph_optimization_level);
  // An unset optional skips its setter, which leaves the runtime's default; zero counts as set and
  // is passed on.
  if (description.intra_op_num_threads) options.SetIntraOpNumThreads(*description.intra_op_num_threads);
  if (description.inter_op_num_threads) options.SetInterOpNumThreads(*description.inter_op_num_threads);
  if (description.execution_mode) options.SetExecutionMode(*description.execution_mode);
  if (description.enable_mem_pattern) {
    *description.enable_mem_pattern ? options.EnableMemPattern() : options.DisableMemPattern();
  }
  // The 1.21 C++ wrapper lacks this call; the C interface has it.
  for (const auto& [name, value] : description.free_dimension_overrides) {
    // C calls report failure through a returned status; ThrowOnError turns it into the
    // Ort::Exception that open_ort_session catches.
    Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverrideByName(options, name.c_str(), value));
  }
  for (const auto& [key, value] : description.config_entries) options.AddConfigEntry(key.c_str(), value.c_str());
  if (description.profile_file_prefix) options.EnableProfiling(description.profile_file_prefix->c_str());
}

std::vector<std::string> append_providers(const SessionConfig& config, Ort::SessionOptions& options) {
  std::vector<std::string> active;
  for (size_t i = 0; i < config.providers.size(); ++i) {
    const std::string& provider = config.providers[i];
    // The CPU provider joins the returned list after the loop, so its position in the
    // configuration has no effect: CPU, CUDA comes back as CUDA, CPU when CUDA is accepted.
    if (provider == "CPUExecutionProvider") continue;
    std::unordered_map<std::string, std::string> values;
    // Options pair with providers by index; a missing or non-object entry leaves the map empty, so
    // a shorter options list is accepted.
    if (i < config.provider_options.size() && config.provider_options[i].is_object()) {
      for (const auto& [key, value] : config.provider_options[i].items()) values[key] = option_text(value);
    }
    try {
      options.AppendExecutionProvider(append_name(provider), values);
      active.push_back(provider);
    } catch (const Ort::Exception& error) {
      logger().warning("%s could not be enabled, the session runs without it: %s", provider.c_str(), error.what());
    }
  }
  active.emplace_back("CPUExecutionProvider");
  return active;
}

std::unique_ptr<InferenceSession> open_ort_session(std::span<const std::uint8_t> model_bytes,
                                                   const SessionConfig& config) {
  try {
    Ort::SessionOptions options;
    apply_session_options(config.options, options);
    auto providers = append_providers(config, options);
    // This copy is the share the session object keeps; moving it below leaves the environment
    // object itself in place, so the reference the session was built with stays valid.
    std::shared_ptr<Ort::Env> env = ort_env_share();
    Ort::Session session(*env, model_bytes.data(), model_bytes.size(), options);
    auto opened = std::make_unique<OrtInferenceSession>(std::move(env), std::move(session), std::move(providers));
    opened->profiling_ = config.options.profile_file_prefix.has_value();
    return opened;
  } catch (const Ort::Exception& error) {
    throw vsys::RuntimeError(std::string("ONNX Runtime could not open the model: ") + error.what(),
                             std::current_exception());
  }
}

std::optional<std::size_t> element_size(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ:
      return 1;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
      return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
      return 16;
    default:
      // Strings, the undefined type and types packed below one byte end up here, so callers cannot
      // multiply an element count by a size for them.
      return std::nullopt;
  }
}

}  // namespace veilcore
