// A route decision written as one line, for comparing tables of cases.
#pragma once

#include <string>

#include "macos_proxy/macos_proxy.h"

namespace route_text {

inline std::string shown(const vellumo::macos_proxy::OrCode<vellumo::macos_proxy::Route>& decision) {
  using namespace vellumo::macos_proxy;
  if (const auto* failed = std::get_if<FailureCode>(&decision)) return std::string(failed->word);
  const auto& route = std::get<Route>(decision);
  if (std::holds_alternative<ClientDefault>(route)) return "client default";
  if (std::holds_alternative<Direct>(route)) return "direct";
  return "proxy " + std::get<Proxy>(route).url;
}

}  // namespace route_text
