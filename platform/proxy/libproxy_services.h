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
// that throws, answers nothing usable or cannot be had, and cannot say why; and it would take
// the desktop's settings from plugins whose scripts it runs the same way. So the program reads
// the configuration itself, from the desktop or the proxy variables as libproxy's own modules
// order them, has any script it names (or automatic discovery finds) itself and gives libproxy
// a wrapped copy whose failures answer a marker entry instead. libproxy is left only the
// exemption list and the script's run, and the marker proves its answer came from them.

// The variables by which libproxy, and the lookup program, tell a desktop session whose proxy
// settings they read.
inline constexpr std::array<const char*, 4> kDesktopSessionVariables = {"GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                                                                       "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"};

// The entry libproxy writes for the wrapper's marker answer.
inline constexpr std::string_view kPacMarkerEntry = "http://pac-failed.vellumo.invalid:9";

// Where automatic discovery looks for the script, as libproxy does.
inline constexpr std::string_view kWpadScriptUrl = "http://wpad/wpad.dat";
// For tests: the lookup program reaches the discovery host at this port of 127.0.0.1 instead,
// without a name lookup (it logs a warning whenever the variable is set).
inline constexpr const char* kTestWpadPortVariable = "VELLUMO_TEST_WPAD_PORT";

// A proxy configuration in libproxy's words: `proxy` is "direct://", a proxy ("http://host:port",
// "socks://…", with "user@" when the settings ask for a login), "wpad://" or "pac+<script URL>",
// or empty when nothing is configured; `ignore` lists the exempt hosts, comma-separated (a
// leading "-" turns the list round), as libproxy's ignore rules read it.
struct ProxyConfiguration {
  std::string proxy;
  std::string ignore;
  bool operator==(const ProxyConfiguration&) const = default;
};

// The configuration for `target` as libproxy's modules would find it, first match wins: a GNOME
// session's settings (org.gnome.system.proxy), a KDE session's (kioslaverc), then the proxy
// variables (https_proxy, ftp_proxy, then http_proxy, in either case, and no_proxy). None when
// the desktop's source cannot be read: its settings are not there, or not readable.
std::optional<ProxyConfiguration> desktop_configuration(std::string_view target);

// The text of the script at `url` (http, https or file, up to 1 MiB), or none when it cannot be
// had. It is fetched straight: the proxy it names cannot be the way to it.
std::optional<std::string> pac_script_at(const std::string& url);

// What automatic discovery finds at kWpadScriptUrl, fetched as pac_script_at fetches. `found`
// as libproxy counts it: the host answered 200 (none there, a refused connection or another
// status is no script); `text` once the whole script was had.
struct DiscoveredScript {
  bool found = false;
  std::optional<std::string> text;
};
DiscoveredScript discovered_pac_script();

// `script` as a PAC whose FindProxyForURL answers the script's own answer followed by the marker,
// and the marker alone when the script does not run, throws, or answers anything but text.
// libproxy drops the entries it cannot use, so a marker first means the script named nothing.
std::string wrapped_pac(std::string_view script);

}  // namespace proxy
