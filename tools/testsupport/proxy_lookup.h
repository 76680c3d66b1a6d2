// libproxy's lookup program for tests, with its configuration pinned: it reads the proxy
// variables given here and nothing of the desktop (no settings, no discovery), so a lookup
// never leaves loopback. A test's own proxy variables are never seen by it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "proxy/libproxy_services.h"

namespace testsupport {

// E.g. {{"https_proxy", "pac+file:///…/route.pac"}}; without variables every URL is direct.
proxy::LibproxyOptions pinned_proxy_lookup(const std::map<std::string, std::string>& variables = {});

// The children of this process that are still there, reaped or not.
int child_processes();

}  // namespace testsupport
