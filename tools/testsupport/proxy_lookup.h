// libproxy's lookup program for tests, with its configuration pinned: it reads the proxy
// variables given here and nothing of the desktop (no settings, no discovery) unless they name
// one, so a lookup never leaves loopback. A test's own proxy variables are never seen by it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/libproxy_services.h"
#include "system/env.h"

namespace testsupport {

// E.g. {{"https_proxy", "pac+file:///…/route.pac"}}; without variables every URL is direct.
proxy::LibproxyOptions pinned_proxy_lookup(const std::map<std::string, std::string>& variables = {});

// The variables of a GNOME session whose proxy settings are `settings`, a GSettings key file
// (groups "[system/proxy]", "[system/proxy/https]", …) written into `folder`, which becomes
// the session's XDG_CONFIG_HOME.
std::map<std::string, std::string> gnome_session_with(const std::filesystem::path& folder, const std::string& settings);

// No proxy variable of any scheme and no exclusion list in this process while it lives, so
// neither a route decision nor the client takes one from the machine running the tests.
class NoProxyVariables {
 public:
  NoProxyVariables();

 private:
  std::vector<std::unique_ptr<vsys::env::ScopedVar>> unset_;
};

// The children of this process that are still there, reaped or not.
int child_processes();

}  // namespace testsupport
