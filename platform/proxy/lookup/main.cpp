// The lookup program: reads one URL from its standard input and writes the proxies libproxy
// names for it, one a line, most preferred first. Exit status 1 when libproxy gives no answer,
// 2 when no URL came, 3 when the PAC the settings name cannot be had or names nothing usable. It
// runs once per question, so whoever asked can end it at any moment.
#include <proxy.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "proxy/libproxy_services.h"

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

}  // namespace

int main() {
  std::string url;
  if (!std::getline(std::cin, url) || url.empty()) return 2;
  const auto pac_url = proxy::configured_pac_url(url);
  if (pac_url) {
    const auto script = proxy::pac_script_at(*pac_url);
    if (!script) return 3;
    const int fd = script_in_memory(proxy::wrapped_pac(*script));
    if (fd < 0) return 3;
    // libproxy reads the wrapped copy, and no desktop module of its own takes over.
    for (const char* name : proxy::kDesktopSessionVariables) ::unsetenv(name);
    ::setenv("_PX_DEBUG_PACURL", ("file:///proc/self/fd/" + std::to_string(fd)).c_str(), 1);
  }
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return 1;
  std::vector<std::string> lines = proxies_for(factory, url);
  if (pac_url) {
    const auto marker = std::find(lines.begin(), lines.end(), proxy::kPacMarkerEntry);
    if (marker != lines.end()) {
      lines.erase(marker, lines.end());
      if (lines.empty()) return 3;
    } else {
      // The script did not run: the settings exempt this URL (an explicit proxy shows which), or
      // libproxy could not read the copy.
      ::unsetenv("_PX_DEBUG_PACURL");
      for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy"}) {
        ::setenv(name, std::string(proxy::kPacMarkerEntry).c_str(), 1);
      }
      if (proxies_for(factory, url) != std::vector<std::string>{"direct://"}) return 3;
      lines = {"direct://"};
    }
  }
  int status = lines.empty() ? 1 : 0;
  for (const auto& line : lines) {
    if (std::printf("%s\n", line.c_str()) < 0) status = 1;
  }
  if (std::fflush(stdout) != 0) status = 1;
  // The answer is out. Tearing the factory down can crash inside the script engine now and
  // then, and would change nothing, so the program ends here.
  ::_exit(status);
}
