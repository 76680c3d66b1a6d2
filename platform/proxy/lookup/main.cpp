// The lookup program: reads one URL from its standard input and writes the proxies libproxy
// names for it, one a line, most preferred first. Exit status 1 when libproxy gives no answer,
// 2 when no URL came. It runs once per question, so whoever asked can end it at any moment.
#include <proxy.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::string url;
  if (!std::getline(std::cin, url) || url.empty()) return 2;
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return 1;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  int status = 1;
  if (proxies != nullptr && proxies[0] != nullptr) {
    status = 0;
    for (char** proxy = proxies; *proxy != nullptr; ++proxy) {
      if (std::printf("%s\n", *proxy) < 0) status = 1;
    }
  }
  if (std::fflush(stdout) != 0) status = 1;
  // The answer is out. Tearing the factory down can crash inside the script engine now and
  // then, and would change nothing, so the program ends here.
  ::_exit(status);
}
