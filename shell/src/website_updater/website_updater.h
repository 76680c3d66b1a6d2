// The app's updater, registered once by the setup step, and the code word for each of its
// failures.
#pragma once

#include <string_view>

#include "updater/updater.h"
#include "webshell/web_shell.h"

namespace vellumo {

// The updater as the app registered it: its version, update key, platform keys and endpoints.
struct WebsiteUpdaterRegistration {
  vupdater::UpdaterConfig config;
};

// Registers the updater with the app's update configuration and places the empty pending-update
// slot unless the shell already holds one.
void register_website_updater(webshell::App& app);

// A builder of the registered updater; none before it is registered.
std::optional<vupdater::UpdaterBuilder> updater_builder(webshell::App& app);

// The failure code word for an updater failure: the signature kinds, then the status a refused
// request names, then the HTTPS client's own failure.
std::string_view updater_error_code(const vupdater::UpdaterError& error);

}  // namespace vellumo
