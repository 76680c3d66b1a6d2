/*
 * Keeps proxy settings of the machine out of tests, both in the options for the lookup program and
 * in this process's own environment. The variables built for a GNOME session can be handed
 * straight to the pinned lookup, which clears the known names and then applies what it is given.
 */
#include "proxy_lookup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport.h"

namespace testsupport {

proxy::LibproxyOptions pinned_proxy_lookup(const std::map<std::string, std::string>& variables) {
  proxy::LibproxyOptions options{.lookup_program = binary_dir() / "shell" / proxy::kLookupProgram};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY", "_PX_DEBUG_PACURL", "PX_MODULE_PATH"}) {
    options.environment[name] = std::nullopt;
  }
  for (const char* name : proxy::kDesktopSessionVariables) options.environment[name] = std::nullopt;
  options.environment[proxy::kTestWpadPortVariable] = std::nullopt;
  // This has to come last: a given https_proxy replaces the empty entry set above, while names not
  // given, such as HTTPS_PROXY, stay without a value.
  for (const auto& [name, value] : variables) options.environment[name] = value;
  return options;
}

std::map<std::string, std::string> gnome_session_with(const std::filesystem::path& folder, const std::string& settings) {
  std::filesystem::create_directories(folder / "glib-2.0" / "settings");
  // GSettings' keyfile backend looks for this path under XDG_CONFIG_HOME, so the folders and the
  // three variables returned below belong together.
  std::ofstream(folder / "glib-2.0" / "settings" / "keyfile") << settings;
  return {{"DESKTOP_SESSION", "gnome"}, {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", folder.string()}};
}

NoProxyVariables::NoProxyVariables() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    // The guards are kept in the object because their effect is scoped to their own lifetime.
    unset_.push_back(std::make_unique<vsys::env::ScopedVar>(name, std::nullopt));
  }
}

int child_processes() { return static_cast<int>(children_of().size()); }

}  // namespace testsupport
