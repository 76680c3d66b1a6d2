// The desktop's proxy services on Linux, answered by libproxy (the desktop's settings, the proxy
// variables, PAC scripts and discovery). libproxy cannot be interrupted, so every question runs
// in a short-lived lookup program that is killed and reaped when its deadline passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
  // The script goes to libproxy through a private file of its own, as a "pac+" configuration; a
  // script given by its URL (http, https or file) is had first, within the same deadline.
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

}  // namespace proxy
