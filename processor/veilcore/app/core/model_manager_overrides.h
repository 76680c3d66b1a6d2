// Which model file gets fixed input dimensions: only a canonical file (one of the places the
// application ships or downloads a pinned graph) whose bytes are that graph, and the exact
// input and output shapes a SCRFD session must show at an execution size.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/core/model_manager.h"

namespace veilcore {

// A caller's requested input size, (width, height), or no value.
using RequestedInputSize = std::optional<SizePair>;

// Every resolver compares the resolved `model_path` (links followed) with the canonical
// locations of its contract, worked out anew on each call so the download folder follows
// VELLUMO_DOWNLOAD_MODELS_DIR. Any other path is a custom model and gets an empty map without
// any check; so does a path that cannot be resolved. A canonical file whose `model_bytes`
// break the contract raises RuntimeError.

// {"N": 1, "H": 480, "W": 640} for core.enc (shipped, or in the download folder's release
// subfolder) at no size or (640, 480); any other size keeps the graph dynamic.
FreeDimensionOverrides resolve_standard_yolox_dimension_overrides(const std::filesystem::path& model_path,
                                                                  std::string_view model_bytes,
                                                                  RequestedInputSize requested_input_size);

// {"batch": 1} for the shipped aux4.enc at no size or (640, 640); another size raises.
FreeDimensionOverrides resolve_plate_yolox_dml_dimension_overrides(const std::filesystem::path& model_path,
                                                                   std::string_view model_bytes,
                                                                   RequestedInputSize requested_input_size);

// {"?": 320} or {"?": 640} for a canonical SCRFD graph at (320, 320) or (640, 640).
FreeDimensionOverrides resolve_scrfd_dml_dimension_overrides(const std::filesystem::path& model_path,
                                                             std::string_view model_bytes,
                                                             RequestedInputSize requested_input_size);

// {"?": 640} for a canonical SCRFD graph at (640, 640); empty at the dynamic fall-back size
// (320, 320). Serves both the standard and the ultra SCRFD files.
FreeDimensionOverrides resolve_standard_scrfd_coreml_dimension_overrides(const std::filesystem::path& model_path,
                                                                         std::string_view model_bytes,
                                                                         RequestedInputSize requested_input_size);

// The input shape (1, 3, s, s) and the nine (rows, width) output shapes of a SCRFD graph at
// execution size s: scores, boxes and key points, each at strides 8, 16, 32.
struct ScrfdExecutionShapes {
  std::array<std::int64_t, 4> input;
  std::vector<std::array<std::int64_t, 2>> outputs;

  bool operator==(const ScrfdExecutionShapes&) const = default;
};

ScrfdExecutionShapes _scrfd_execution_shapes(std::int64_t execution_size);

// ValueError unless the size is 320 or 640.
ScrfdExecutionShapes scrfd_dml_execution_shapes(std::int64_t execution_size);

// ValueError unless the size is 640.
ScrfdExecutionShapes scrfd_coreml_execution_shapes(std::int64_t execution_size = SCRFD_COREML_EXECUTION_SIZE);

// "(640, 480)" for a size, "None" for no value: the notation of sizes in contract messages.
std::string format_requested_size(RequestedInputSize size);

}  // namespace veilcore
