// Which execution providers every model session asks for, the options a session is opened with,
// the check that a new session really runs where it was asked to, and the processing device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/process.h"
#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline constexpr const char* COREML_PROVIDER = "CoreMLExecutionProvider";
inline constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
inline constexpr const char* DML_PROVIDER = "DmlExecutionProvider";
inline constexpr const char* CUDA_PROVIDER = "CUDAExecutionProvider";
inline constexpr const char* TENSORRT_PROVIDER = "TensorrtExecutionProvider";
inline constexpr const char* OPENVINO_PROVIDER = "OpenVINOExecutionProvider";

// The device processing runs on, as the worker reports it to the app.
struct ProcessingDevice {
  std::string kind;      // "gpu" or "cpu"
  std::string name;
  std::string provider;

  bool operator==(const ProcessingDevice&) const = default;
};

// {"kind": …, "name": …, "provider": …}, in that order.
Json to_json(const ProcessingDevice& device);

// Required-accelerator switches, read on every call.
bool is_coreml_required();
bool is_directml_required();
bool is_cuda_required();
bool is_acceleration_required();

// The chip name, looked up once per process; no value when there is none to report.
std::optional<std::string> get_gpu_name();

// The provider priority list, computed once; every call returns a new copy.
std::vector<std::string> get_providers();

ProcessingDevice get_processing_device_info();

// ----- Session options -----

// Symbolic input-dimension name to size, in the order they are applied.
using FreeDimensionOverrides = std::vector<std::pair<std::string, std::int64_t>>;

struct SessionOptionsRequest {
  FreeDimensionOverrides free_dimension_overrides = {};
  std::optional<std::string> provider_override = std::nullopt;
};

// The options, providers and provider option maps of one model session, tuned to the primary
// provider. `model_name` (a file name) only picks the Core ML compute units.
SessionConfig get_session_options(const std::optional<std::string>& model_name = std::nullopt,
                                  const SessionOptionsRequest& request = {});

// Opens a session through the installed factory (ONNX Runtime unless a test swapped it).
std::unique_ptr<InferenceSession> create_session(std::span<const std::uint8_t> model_bytes, const SessionConfig& config);

// ----- Warm-up and verification -----

// Checks the provider a new session really runs on and returns it. A silent fall-back to the
// CPU is an error in required-accelerator mode and otherwise demotes every later session to the
// CPU. `expected_primary_provider` is for a session deliberately opened on the CPU.
std::string verify_session_providers(const InferenceSession& session, const std::string& label = "session",
                                     const std::optional<std::string>& expected_primary_provider = std::nullopt);

// One run on an all-zero input, so the provider compiles the model now rather than on the first
// real frame. A failure is fatal only in required-accelerator mode.
void warmup_session(InferenceSession& session, const std::string& input_name, const std::vector<std::int64_t>& shape,
                    ONNXTensorElementDataType dtype, const std::string& label = "session");

// (headline, detail) describing the inference device.
std::pair<std::string, std::string> get_ep_summary();

// ----- DirectML adapters -----

using Luid = std::pair<std::uint32_t, std::int32_t>;  // (low part, high part)

struct DirectMLAdapter {
  std::int64_t device_id = 0;
  std::optional<std::string> name = std::nullopt;
  std::int64_t vendor_id = 0;
  std::int64_t dedicated_video_memory = 0;
  std::int64_t high_performance_index = 2147483647;
  bool discrete = false;
  bool software = false;
  std::optional<Luid> luid = std::nullopt;  // set by the Windows enumeration

  bool operator==(const DirectMLAdapter&) const = default;
};

// One execution-provider device as ONNX Runtime lists it.
struct EpHardwareDevice {
  std::uint32_t vendor_id = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
};
struct EpDevice {
  std::string ep_name;
  std::vector<std::pair<std::string, std::string>> ep_options;
  std::optional<EpHardwareDevice> device;
};

// Adapters with the preferred device id (or no value).
struct DirectMLDiscovery {
  std::vector<DirectMLAdapter> adapters;
  std::optional<std::int64_t> preferred_device_id;
};

// Adapters in enumeration order with the LUID the system ranks first for high performance.
struct WindowsAdapters {
  std::vector<DirectMLAdapter> adapters;
  std::optional<Luid> high_performance_luid;
};

// The selected adapter, chosen once per process; every call returns a copy.
DirectMLAdapter get_directml_adapter_info();
std::int64_t get_directml_device_id();

// ----- What the module asks of the runtime and the system -----

using ProcessRunner =
    std::function<vsys::RunResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

struct ProviderRuntime {
  // Available providers; no value when ONNX Runtime cannot be loaded.
  std::function<std::optional<std::vector<std::string>>()> available_providers;
  // Execution-provider devices; no value when the runtime offers no such listing.
  std::function<std::optional<std::vector<EpDevice>>()> ep_devices;
  std::function<WindowsAdapters()> windows_adapters;
  SessionFactory session_factory;
  bool supports_free_dimension_overrides = true;
  // Child processes of the chip lookup (an OSError when one cannot start) and their time limit.
  ProcessRunner run_process;
  std::chrono::milliseconds chip_command_timeout{5000};
  std::function<std::string()> processor_name;  // what `uname -p` prints
  std::function<std::string()> machine_name;    // what `uname -m` prints
  std::function<unsigned()> logical_processors;  // the processors this process may use; 0 when unknown
  // A Mac: its chip is looked up (elsewhere only VELLUMO_APPLE_CHIP_NAME names one), and on arm64
  // its release bundles the Core ML runtime, whose absence is then warned about.
  bool detect_chip_name = false;
};

// ONNX Runtime and this machine.
ProviderRuntime default_provider_runtime();

// Installs a runtime and clears the module's caches (optionally seeding the provider list) for
// the object's life, then restores the previous runtime with cleared caches. For tests.
class ScopedProviderRuntime {
 public:
  explicit ScopedProviderRuntime(ProviderRuntime runtime,
                                 std::optional<std::vector<std::string>> cached_providers = std::nullopt);
  ~ScopedProviderRuntime();
  ScopedProviderRuntime(const ScopedProviderRuntime&) = delete;
  ScopedProviderRuntime& operator=(const ScopedProviderRuntime&) = delete;

 private:
  std::shared_ptr<const ProviderRuntime> previous_;
};

// ----- Module internals, declared for tests -----

std::optional<std::string> _required_provider();
std::string _mac_chip_name();

std::int64_t _parse_int(std::optional<std::string_view> value, std::int64_t default_value = 0);
std::int64_t _parse_video_memory(double value);  // throws ValueError when not finite
std::int64_t _parse_video_memory(std::optional<std::string_view> value);
DirectMLDiscovery _enumerate_ort_directml_adapters();
WindowsAdapters _enumerate_windows_adapters();
DirectMLDiscovery _discover_directml_adapters();

}  // namespace veilcore
