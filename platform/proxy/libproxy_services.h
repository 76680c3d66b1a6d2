// The desktop's proxy services on Linux, answered by libproxy (the desktop's settings, the proxy
// variables, PAC scripts and discovery). libproxy cannot be interrupted, so every question runs
// in a short-lived lookup program that is killed and reaped when its deadline passes.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/system_proxy_services.h"

namespace proxy {

// The file name of the lookup program, installed beside the app's executable.
inline constexpr const char* kLookupProgram = "vellumo-proxy-lookup";

struct LibproxyOptions {
  std::filesystem::path lookup_program;
  // Changes to the environment the program runs in, over this process's own (none removes a
  // variable): where tests pin libproxy's configuration.
  std::map<std::string, std::optional<std::string>> environment = {};
  // Where a script's private file is written for its run; empty: the private runtime folder.
  std::filesystem::path script_folder = {};
};

class LibproxyServices : public SystemProxyServices {
 public:
  explicit LibproxyServices(LibproxyOptions options);

  // Settings as long as the lookup program can be run; without it the desktop offers none.
  std::optional<SystemSettings> system_settings() override;
  ProxyLookup proxies_for_url(const std::string& url, const SystemSettings& settings,
                              std::chrono::milliseconds deadline) override;
  // The script goes to the lookup program through a private file of its own, as a "pac+"
  // configuration; one given by its URL (http, https or file) the program has itself, within the
  // same deadline. A script that cannot be had, fails or names nothing usable gives no list.
  ProxyLookup run_pac(const Pac& pac, const std::string& target, std::chrono::milliseconds deadline) override;

 private:
  ProxyLookup look_up(const std::string& url, const std::map<std::string, std::optional<std::string>>& environment,
                      std::chrono::milliseconds deadline) const;

  LibproxyOptions options_;
};

// The entries of libproxy's answer, one per line: "direct://" is the type none, and
// "http://[user[:password]@]host[:port]" an HTTP proxy (port 80 when none is written) with the
// user and password entries when they are given; any other line is an entry of a type the
// decision does not use.
ProxyList entries_from_answer(const std::vector<std::string>& lines);

// The services the app's proxy decisions use: the lookup program beside the running executable,
// in this process's environment.
SystemProxyServices& desktop_proxy_services();

// What the lookup program does before libproxy answers. libproxy answers "direct://" for a PAC
// that throws, answers nothing usable or cannot be had, and cannot say why; so the program has
// the PAC the settings name itself and gives libproxy a wrapped copy whose failures answer a
// marker entry instead.

// The variables by which libproxy, and the lookup program, tell a desktop session whose proxy
// settings they read.
inline constexpr std::array<const char*, 4> kDesktopSessionVariables = {"GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                                                                       "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"};

// The entry libproxy writes for the wrapper's marker answer.
inline constexpr std::string_view kPacMarkerEntry = "http://pac-failed.vellumo.invalid:9";

// The URL of the PAC the settings name for `target`: the desktop's automatic-configuration URL in
// a GNOME session whose proxy mode is "auto", else the "pac+" value of the variable libproxy
// reads for the target's scheme (https_proxy, ftp_proxy, then http_proxy, in either case). None
// when they name no script: libproxy decides alone (a proxy, direct, or automatic discovery).
std::optional<std::string> configured_pac_url(std::string_view target);

// The text of the script at `url` (http, https or file, up to 1 MiB), or none when it cannot be
// had. It is fetched straight: the proxy it names cannot be the way to it.
std::optional<std::string> pac_script_at(const std::string& url);

// `script` as a PAC whose FindProxyForURL answers the script's own answer followed by the marker,
// and the marker alone when the script does not run, throws, or answers anything but text.
// libproxy drops the entries it cannot use, so a marker first means the script named nothing.
std::string wrapped_pac(std::string_view script);

}  // namespace proxy
