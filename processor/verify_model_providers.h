// The release check `VellumoProcessor --verify-model-providers`: every model of an installed
// processor loads on the required execution provider, with its exact shapes and, where it must
// be proven, its exact graph placement from a profiled inference; one child process per model.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veilcore/app/core/inference_session.h"
#include "veilcore/app/core/model_manager_overrides.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// ----- The model set and the installation's paths -----

// (input shape as batch, channels, height, width; element type name)
using ModelSpec = std::pair<std::vector<std::int64_t>, std::string>;
// Model file name to its input shape and element type, in verification order.
using ModelSet = std::vector<std::pair<std::string, ModelSpec>>;

inline constexpr const char* ULTRA_SUPER_COREML_MODEL_NAME = "ultra_super.enc";
inline constexpr const char* ULTRA_SUPER_DML_MODEL_NAME = "ultra_super_dml.enc";
inline constexpr std::array<std::string_view, 2> SCRFD_COREML_MODEL_NAMES = {"aux1.enc", "aux1_ultra.enc"};
inline constexpr std::array<std::string_view, 2> SCRFD_DML_MODEL_NAMES = {"aux1.enc", "aux1_ultra.enc"};
inline constexpr std::int64_t SCRFD_DML_PRIMARY_EXECUTION_SIZE = 640;
inline constexpr std::int64_t SCRFD_DML_SECONDARY_EXECUTION_SIZE = 320;

// The seven models verified for every provider.
const ModelSet& COMMON_MODEL_SPECS_();

// The set qualified for a provider: the common seven, then the ultra-super build it runs
// (DirectML's for "DmlExecutionProvider", or for any provider but Core ML on "win32").
// No platform name means BUILD_PLATFORM.
ModelSet model_specs_for_provider(const std::optional<std::string>& required_provider = std::nullopt,
                                  const std::optional<std::string>& platform_name = std::nullopt);

// (engine root, model root) of a processor root, links resolved; RuntimeError when missing.
std::pair<std::filesystem::path, std::filesystem::path> _processor_paths(const std::filesystem::path& processor_root);
std::filesystem::path _download_remote_ultra_super_dml(const std::filesystem::path& engine_root);
// The file to verify for a model; the catalogue prepares (and may download) the models it
// manages when `allow_remote_download`.
std::filesystem::path _resolve_model_path(const std::filesystem::path& engine_root,
                                          const std::filesystem::path& model_root, const std::string& model_name,
                                          bool allow_remote_download);

// ----- Shape and placement checks -----

using ShapeList = std::vector<std::vector<std::int64_t>>;
// Provider to profiled node count, in the order of each provider's first event.
using ProviderNodeCounts = std::vector<std::pair<std::string, std::int64_t>>;

void _validate_governed_session_shapes(const InferenceSession& session, const std::string& execution_contract,
                                       const std::vector<std::int64_t>& expected_input_shape,
                                       const ShapeList& expected_output_shapes);
void _validate_runtime_output_shapes(const std::vector<Ort::Value>& outputs, const std::string& execution_contract,
                                     const ShapeList& expected_output_shapes);
// Ends the session's profiling and counts the profile's node events per provider.
ProviderNodeCounts _provider_node_counts(InferenceSession& session);
// The counts of an ONNX Runtime profile file.
ProviderNodeCounts _profile_node_counts(const std::filesystem::path& profile);
// (active providers, primary); RuntimeError when the primary is not the required one.
std::pair<std::vector<std::string>, std::string> _require_primary_provider(const InferenceSession& session,
                                                                           const std::string& execution_contract,
                                                                           const std::string& required_provider);
bool _should_profile_inference(const std::string& model_name, const std::string& required_provider,
                               bool run_inference);
// Equal whatever the key order.
void _require_exact_provider_node_counts(const ProviderNodeCounts& actual_counts,
                                         const ProviderNodeCounts& expected_counts,
                                         const std::string& execution_contract);

// Text forms of the messages.
std::string _shape_text(const std::vector<std::int64_t>& shape);                  // (1, 3, 320, 320)
std::string _shape_list_text(const ShapeList& shapes);                            // ((3200, 1), (800, 1))
std::string _provider_list_text(const std::vector<std::string>& providers);       // ['A', 'B']
std::string _node_counts_text(const ProviderNodeCounts& counts);                  // {'A': 3}
Json _node_counts_json(const ProviderNodeCounts& counts);

// ----- Probes -----

// Verifies one model on one provider; the probe result object.
Json _probe_model(const std::filesystem::path& processor_root, const std::string& model_name,
                  const std::string& required_provider, bool run_inference);

using DimensionResolver = FreeDimensionOverrides (*)(const std::filesystem::path&, std::string_view,
                                                     RequestedInputSize);
using ExecutionShapesFn = ScrfdExecutionShapes (*)(std::int64_t);

// The second SCRFD lanes at `execution_size`: a static specialisation on the required
// provider, and the dynamic fall-back that must run on the CPU alone. Their result records.
Json _probe_scrfd_static_execution(const std::string& model_name, const std::filesystem::path& model_path,
                                   const std::string& model_bytes, std::int64_t execution_size,
                                   const std::string& required_provider, DimensionResolver resolve_dimension_overrides,
                                   ExecutionShapesFn execution_shapes, std::string_view dimension_name);
Json _probe_scrfd_dynamic_cpu_execution(const std::string& model_name, const std::filesystem::path& model_path,
                                        const std::string& model_bytes, std::int64_t execution_size,
                                        DimensionResolver resolve_dimension_overrides,
                                        ExecutionShapesFn runtime_shapes);

// ----- The command -----

inline constexpr std::array<std::string_view, 9> PROBE_MODEL_CHOICES = {
    "aux1.enc", "aux1_ultra.enc", "aux2.enc", "aux3.enc", "aux4.enc",
    "core.enc", "ultra.enc",      "ultra_super.enc", "ultra_super_dml.enc"};

struct VerifyModelProvidersOptions {
  std::filesystem::path processor_root;
  std::string require_provider = "DmlExecutionProvider";
  bool require_all_models = false;
  bool run_inference = false;
  std::optional<std::string> probe_model;
};

// The parsed options, or the exit status when parsing ends the command: 0 after the help
// (written to the protocol stream), 2 after a usage error (on standard error).
struct ParsedVerifyCommand {
  std::optional<VerifyModelProvidersOptions> options;
  int exit_status = 0;
};
ParsedVerifyCommand _parse_verify_arguments(const std::vector<std::string>& args);

// The all-models run: one child per available model, then the summary line. `executable` is
// the program started as each child.
int _run_all_models(const VerifyModelProvidersOptions& options, const std::filesystem::path& executable);

// `args` are the arguments after "--verify-model-providers". Returns 0, 1 or 2. Children are
// started from `executable`, by default the processor's recorded own path.
int verify_model_providers_main(const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& executable = std::nullopt);

}  // namespace veilcore
