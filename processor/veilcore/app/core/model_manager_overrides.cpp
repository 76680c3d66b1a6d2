/*
 * Decides whether a session gets fixed input dimensions, and works out the tensor shapes SCRFD
 * shows at an execution size. The four resolvers go through the same gates in the same order: the
 * path against the canonical places, the bytes against the pinned identity, and last the requested
 * size. A custom path leaves at the first gate, so its bytes are never hashed. The resolvers
 * differ in the last gate: some sizes leave the graph dynamic, others raise. Nothing is kept
 * between calls, so a canonical model is hashed anew whenever it is resolved.
 */
#include "veilcore/app/core/model_manager_overrides.h"

#include <algorithm>
#include <utility>

#include "system/errors.h"
#include "system/paths.h"
#include "system/sha256.h"
#include "veilcore/app/core/detector_release.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

// One canonical place together with the identity its bytes must have. The label serves error
// messages alone and takes no part in matching.
struct ScrfdContract {
  fs::path location;  // resolved
  std::string label;
  std::int64_t size_bytes;
  std::string sha256;
};

std::string pair_text(std::int64_t a, std::int64_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

std::string pair_text(const SizePair& size) { return pair_text(size[0], size[1]); }

// An absent size equals nothing, so the SCRFD resolvers treat "no size" as a wrong size, while the
// two YOLOX resolvers accept it.
bool is_size(const RequestedInputSize& requested, const SizePair& size) { return requested && *requested == size; }

// The SCRFD canonical locations in table order; no value when one cannot be resolved.
std::optional<std::vector<ScrfdContract>> scrfd_contracts() {
  try {
    // Shared by two rows, because the shipped and the downloaded Ultra file are the same model in
    // two places.
    const std::string ultra_label = ULTRA_SCRFD_MODEL().filename().string() + " Ultra SCRFD";
    return std::vector<ScrfdContract>{
        {vsys::resolved_path(STANDARD_SCRFD_MODEL()), STANDARD_SCRFD_MODEL().filename().string() + " Standard SCRFD",
         STANDARD_SCRFD_SOURCE_SIZE_BYTES(), STANDARD_SCRFD_SOURCE_SHA256()},
        {vsys::resolved_path(ULTRA_SCRFD_MODEL()), ultra_label, ULTRA_SCRFD_SOURCE_SIZE_BYTES(),
         ULTRA_SCRFD_SOURCE_SHA256()},
        {vsys::resolved_path(_download_models_onnx_dir() / ULTRA_SCRFD_MODEL().filename()), ultra_label,
         ULTRA_SCRFD_SOURCE_SIZE_BYTES(), ULTRA_SCRFD_SOURCE_SHA256()},
    };
  } catch (const vsys::OSError&) {
    // One location that cannot be resolved discards the whole table, so scrfd_contract_for then
    // takes every path for a custom one, even a path that would have matched another row.
    return std::nullopt;
  }
}

// The contract of a SCRFD model path, or no value for a custom (or unresolvable) path.
std::optional<ScrfdContract> scrfd_contract_for(const fs::path& model_path) {
  const auto contracts = scrfd_contracts();
  if (!contracts) return std::nullopt;
  fs::path resolved;
  try {
    resolved = vsys::resolved_path(model_path);
  } catch (const vsys::OSError&) {
    return std::nullopt;
  }
  // Both sides are resolved, so plain path equality is enough and a link to a canonical file
  // matches too. Should both Ultra rows resolve to one place, the first wins, with the same size
  // and digest as the second.
  for (const auto& contract : *contracts) {
    if (contract.location == resolved) return contract;
  }
  return std::nullopt;
}

FreeDimensionOverrides single_override(std::string_view name, std::int64_t value) {
  return {{std::string(name), value}};
}

}  // namespace

std::string format_requested_size(RequestedInputSize size) { return size ? pair_text(*size) : "None"; }

FreeDimensionOverrides resolve_standard_yolox_dimension_overrides(const fs::path& model_path, std::string_view model_bytes,
                                                                  RequestedInputSize requested_input_size) {
  const auto name = STANDARD_YOLOX_MODEL().filename();
  try {
    const auto resolved = vsys::resolved_path(model_path);
    // The downloaded copy is looked for under the release subfolder, whereas the SCRFD table
    // expects its download directly in the folder. A change to where downloads are stored has to
    // be made here as well, or the downloaded file would count as custom and stay dynamic.
    if (resolved != vsys::resolved_path(STANDARD_YOLOX_MODEL()) &&
        resolved != vsys::resolved_path(_download_models_onnx_dir() / std::string(RELEASE_ID) / name)) {
      return {};
    }
  } catch (const vsys::OSError&) {
    return {};
  }
  // The digest comes first: wrong bytes fail even at a size that would stay dynamic.
  const std::string digest = vsys::sha256_hex(model_bytes);
  if (digest != STANDARD_YOLOX_SOURCE_SHA256()) {
    throw vsys::RuntimeError(
        "Canonical Standard YOLOX model does not match its qualified execution contract (SHA-256 " + digest + ")");
  }
  // No size counts as the execution size. With (640, 480) or no size the overrides follow; with
  // (640, 640) the map is empty and the graph stays dynamic.
  if (requested_input_size && *requested_input_size != STANDARD_YOLOX_EXECUTION_INPUT_SIZE) return {};
  FreeDimensionOverrides overrides;
  for (const auto& [dimension, value] : STANDARD_YOLOX_DIMENSION_OVERRIDES) overrides.emplace_back(dimension, value);
  return overrides;
}

FreeDimensionOverrides resolve_plate_yolox_dml_dimension_overrides(const fs::path& model_path, std::string_view model_bytes,
                                                                   RequestedInputSize requested_input_size) {
  try {
    if (vsys::resolved_path(model_path) != vsys::resolved_path(PLATE_YOLOX_MODEL())) return {};
  } catch (const vsys::OSError&) {
    return {};
  }
  const auto size = static_cast<std::int64_t>(model_bytes.size());
  // The length is compared before the digest because it costs nothing: a truncated file fails here
  // without being hashed.
  if (size != PLATE_YOLOX_SOURCE_SIZE_BYTES()) {
    throw vsys::RuntimeError("Canonical plate YOLOX model does not match its qualified execution contract (size " +
                             std::to_string(size) + " bytes)");
  }
  const std::string digest = vsys::sha256_hex(model_bytes);
  if (digest != PLATE_YOLOX_SOURCE_SHA256()) {
    throw vsys::RuntimeError("Canonical plate YOLOX model does not match its qualified execution contract (SHA-256 " +
                             digest + ")");
  }
  // Unlike the standard graph, the plate graph fails closed on any other size.
  if (requested_input_size && *requested_input_size != PLATE_YOLOX_EXECUTION_INPUT_SIZE) {
    throw vsys::RuntimeError("Canonical plate YOLOX model requires requested input size " +
                             pair_text(PLATE_YOLOX_EXECUTION_INPUT_SIZE) + ", got " +
                             format_requested_size(requested_input_size));
  }
  FreeDimensionOverrides overrides;
  for (const auto& [dimension, value] : PLATE_YOLOX_DML_DIMENSION_OVERRIDES) overrides.emplace_back(dimension, value);
  return overrides;
}

// Computes the row count per stride, then pairs it with the output widths. At size 640, strides 8,
// 16 and 32 give 80, 40 and 20 cells a side, hence 12800, 3200 and 800 rows. The division drops
// remainders, so the size should be a multiple of the largest stride; the public wrappers admit
// only their listed sizes.
ScrfdExecutionShapes _scrfd_execution_shapes(std::int64_t execution_size) {
  std::vector<std::int64_t> level_rows;
  for (const auto stride : SCRFD_STRIDES) {
    const std::int64_t cells = execution_size / stride;
    level_rows.push_back(2 * cells * cells);  // two anchors per cell
  }
  ScrfdExecutionShapes shapes{{1, 3, execution_size, execution_size}, {}};
  // The modulo starts the strides again for each group of outputs: with three strides, outputs 0,
  // 3 and 6 share the first row count. SCRFD_OUTPUT_WIDTHS must therefore list one kind of output
  // for all strides before the next kind.
  for (std::size_t i = 0; i < SCRFD_OUTPUT_WIDTHS.size(); ++i) {
    shapes.outputs.push_back({level_rows[i % level_rows.size()], SCRFD_OUTPUT_WIDTHS[i]});
  }
  return shapes;
}

ScrfdExecutionShapes scrfd_dml_execution_shapes(std::int64_t execution_size) {
  if (std::find(SCRFD_DML_EXECUTION_SIZES.begin(), SCRFD_DML_EXECUTION_SIZES.end(), execution_size) ==
      SCRFD_DML_EXECUTION_SIZES.end()) {
    // The message spells out the first two table entries, so a further size in the table needs a
    // change here too.
    throw vsys::ValueError("SCRFD DirectML execution size must be one of " +
                           pair_text(SCRFD_DML_EXECUTION_SIZES[0], SCRFD_DML_EXECUTION_SIZES[1]) + ", got " +
                           std::to_string(execution_size));
  }
  return _scrfd_execution_shapes(execution_size);
}

ScrfdExecutionShapes scrfd_coreml_execution_shapes(std::int64_t execution_size) {
  if (execution_size != SCRFD_COREML_EXECUTION_SIZE) {
    throw vsys::ValueError("SCRFD CoreML execution size must be " + std::to_string(SCRFD_COREML_EXECUTION_SIZE) +
                           ", got " + std::to_string(execution_size));
  }
  return _scrfd_execution_shapes(execution_size);
}

FreeDimensionOverrides resolve_scrfd_dml_dimension_overrides(const fs::path& model_path, std::string_view model_bytes,
                                                             RequestedInputSize requested_input_size) {
  const auto contract = scrfd_contract_for(model_path);
  if (!contract) return {};
  const auto size = static_cast<std::int64_t>(model_bytes.size());
  // Size and digest are tested separately, so that the message can say which one differed and what
  // was found.
  if (size != contract->size_bytes) {
    throw vsys::RuntimeError("Canonical " + contract->label +
                             " model does not match its qualified execution contract (size " + std::to_string(size) +
                             " bytes)");
  }
  const std::string digest = vsys::sha256_hex(model_bytes);
  if (digest != contract->sha256) {
    throw vsys::RuntimeError("Canonical " + contract->label +
                             " model does not match its qualified execution contract (SHA-256 " + digest + ")");
  }
  // Collects the sizes already turned down. It is complete only when the loop ends without a
  // match, which is the one case that reads it, and then it looks like "(320, 320), (640, 640)".
  std::string allowed;
  for (const auto execution_size : SCRFD_DML_EXECUTION_SIZES) {
    if (is_size(requested_input_size, {execution_size, execution_size})) {
      return single_override(SCRFD_DML_DIMENSION_NAME, execution_size);
    }
    allowed += (allowed.empty() ? "" : ", ") + pair_text(execution_size, execution_size);
  }
  // An absent size ends here as well and is reported as "got None".
  throw vsys::RuntimeError("Canonical " + contract->label + " model requires requested input size in (" + allowed +
                           "), got " + format_requested_size(requested_input_size));
}

FreeDimensionOverrides resolve_standard_scrfd_coreml_dimension_overrides(const fs::path& model_path,
                                                                         std::string_view model_bytes,
                                                                         RequestedInputSize requested_input_size) {
  const auto contract = scrfd_contract_for(model_path);
  if (!contract) return {};
  // The short circuit hashes the bytes only when their length is already right.
  if (static_cast<std::int64_t>(model_bytes.size()) != contract->size_bytes ||
      vsys::sha256_hex(model_bytes) != contract->sha256) {
    throw vsys::RuntimeError("Canonical SCRFD model does not match its qualified CoreML execution contract");
  }
  constexpr SizePair fallback = {SCRFD_COREML_DYNAMIC_FALLBACK_SIZE, SCRFD_COREML_DYNAMIC_FALLBACK_SIZE};
  constexpr SizePair fixed = {SCRFD_COREML_EXECUTION_SIZE, SCRFD_COREML_EXECUTION_SIZE};
  // Tested after the identity check, so a canonical path with wrong bytes raises even at the
  // fallback size. The empty map returned here means "run dynamic", the same answer a custom model
  // gets.
  if (is_size(requested_input_size, fallback)) return {};
  if (!is_size(requested_input_size, fixed)) {
    throw vsys::RuntimeError("Canonical SCRFD CoreML model requires requested input size " + pair_text(fixed) +
                             " or dynamic fallback " + pair_text(fallback) + ", got " +
                             format_requested_size(requested_input_size));
  }
  return single_override(SCRFD_COREML_DIMENSION_NAME, SCRFD_COREML_EXECUTION_SIZE);
}

}  // namespace veilcore
