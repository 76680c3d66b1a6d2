// The lookup program: reads one URL from its standard input and writes the proxies the settings
// name for it, one a line, most preferred first. Exit status 1 when libproxy gives no answer,
// 2 when no URL came, 3 when the configuration cannot be read or used: a PAC it names (or that
// discovery found) cannot be had or names nothing usable, or libproxy answered from another. It
// runs once per question, so whoever asked can end it at any moment.
#include <proxy.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "proxy/libproxy_services.h"
#include "system/env.h"
#include "system/http_client.h"
#include "system/logging.h"

namespace {

std::vector<std::string> proxies_for(pxProxyFactory* factory, const std::string& url) {
  std::vector<std::string> lines;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  for (char** proxy = proxies; proxy != nullptr && *proxy != nullptr; ++proxy) lines.emplace_back(*proxy);
  return lines;
}

// The wrapped script in memory, as a file libproxy can open; -1 when it cannot be written.
int script_in_memory(const std::string& text) {
  const int fd = ::memfd_create("vellumo-pac", 0);
  if (fd < 0) return -1;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) return -1;
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

// What libproxy answers for `url` when the proxy variables name the marker (and no_proxy holds
// the configuration's exemption list): the marker when the URL is not exempt, "direct://" when
// it is. Anything else means some other configuration than ours answered (a desktop plugin, say).
std::vector<std::string> marker_answer(pxProxyFactory* factory, const std::string& url) {
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy"}) {
    ::setenv(name, std::string(proxy::kPacMarkerEntry).c_str(), 1);
  }
  return proxies_for(factory, url);
}

// A configuration the answer can carry as one line.
bool one_line(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

[[noreturn]] void answer(const std::vector<std::string>& lines) {
  int status = lines.empty() ? 1 : 0;
  for (const auto& line : lines) {
    if (std::printf("%s\n", line.c_str()) < 0) status = 1;
  }
  if (std::fflush(stdout) != 0) status = 1;
  // The answer is out. Tearing the factory down can crash inside the script engine now and
  // then, and would change nothing, so the program ends here.
  ::_exit(status);
}

}  // namespace

int main() {
  std::string url;
  if (!std::getline(std::cin, url) || url.empty()) return 2;
  const auto configuration = proxy::desktop_configuration(url);
  if (!configuration) return 3;
  const std::string& config = configuration->proxy;
  if (config.empty() || config == "direct://") answer({"direct://"});
  const bool discovery = config == "wpad://";
  const bool script_url = config.starts_with("pac+");
  if (!discovery && !script_url && !one_line(config)) return 3;

  // libproxy reads only what is set here: no desktop module of its own takes over, and the
  // exemption list is the configuration's.
  for (const char* name : proxy::kDesktopSessionVariables) ::unsetenv(name);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "NO_PROXY", "_PX_DEBUG_PACURL"}) ::unsetenv(name);
  ::setenv("no_proxy", configuration->ignore.c_str(), 1);
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return 1;
  // An exempt URL goes direct before any script is had, as in libproxy.
  const auto probe = marker_answer(factory, url);
  if (probe == std::vector<std::string>{"direct://"}) answer(probe);
  if (probe != std::vector<std::string>{std::string(proxy::kPacMarkerEntry)}) return 3;
  if (!discovery && !script_url) answer({config});

  std::optional<vsys::http::ScopedConnectTo> discovery_host;
  if (const auto port = vsys::env::get(proxy::kTestWpadPortVariable)) {
    vsys::get_logger("proxy").warning("%s is set: the discovery host is 127.0.0.1 port %s", proxy::kTestWpadPortVariable,
                                      port->c_str());
    try {
      discovery_host.emplace("wpad", 80, std::stoi(*port));
    } catch (const std::exception&) {
      return 3;
    }
  }
  std::optional<std::string> script;
  if (discovery) {
    auto discovered = proxy::discovered_pac_script();
    // No script found: libproxy goes direct, and so does the route.
    if (!discovered.found) answer({"direct://"});
    script = std::move(discovered.text);
  } else {
    script = proxy::pac_script_at(config.substr(4));
  }
  if (!script) return 3;
  // libproxy runs the wrapped copy: the marker after the script's own answer shows it ran.
  const int fd = script_in_memory(proxy::wrapped_pac(*script));
  if (fd < 0) return 3;
  ::setenv("_PX_DEBUG_PACURL", ("file:///proc/self/fd/" + std::to_string(fd)).c_str(), 1);
  std::vector<std::string> lines = proxies_for(factory, url);
  const auto found = std::find(lines.begin(), lines.end(), proxy::kPacMarkerEntry);
  if (found == lines.end()) return 3;
  lines.erase(found, lines.end());
  if (lines.empty()) return 3;
  answer(lines);
}
