// A diagnostic run before work is accepted: one status line per check (folders, model files,
// software components, accelerator) and whether every critical check passed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilcore {

// A software component the processing needs; `load` raises when it is not usable.
struct SelfCheckComponent {
  std::string name;
  bool critical;
  std::function<void()> load;
};

// The Qt GUI toolkit (critical; not part of this build, so always reported missing), OpenCV
// (critical) and ONNX Runtime, in this order. Both libraries are linked in: loading one means
// asking it for its version.
const std::vector<SelfCheckComponent>& self_check_components();

// Logs "Self-check:" and the status lines to the module's logger; true when the assets folder,
// the detector model and every critical component are in place. Creates, downloads and opens
// nothing.
bool run_self_check(const std::vector<SelfCheckComponent>& components = self_check_components());

// (true, no value) when the named component loads; (false, the error's message) when loading
// raises, or when no component has that name.
std::pair<bool, std::optional<std::string>> _check_module(
    std::string_view module_name, const std::vector<SelfCheckComponent>& components = self_check_components());

}  // namespace veilcore
