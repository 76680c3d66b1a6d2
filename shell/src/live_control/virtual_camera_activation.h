// What activating the camera extension came to: a state and a sentence for the user.
#pragma once

#include <string>

namespace vellumo {

struct VirtualCameraActivation {
  enum class State { ready, activating, needs_approval, restart_required, not_in_applications, failed };
  State state = State::failed;
  std::string message;
};

}  // namespace vellumo
