// Desktop proxy services without settings: every route is the client's default (and no proxy
// variable is set), after an optional pause that stands for a slow decision.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "proxy/system_proxy_services.h"

class NoDesktopProxy : public proxy::SystemProxyServices {
 public:
  explicit NoDesktopProxy(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) : pause_(pause) {}
  std::optional<proxy::SystemSettings> system_settings() override {
    std::this_thread::sleep_for(pause_);
    return std::nullopt;
  }
  proxy::ProxyLookup proxies_for_url(const std::string&, const proxy::SystemSettings&, std::chrono::milliseconds) override {
    return proxy::NoProxyList{};
  }
  proxy::ProxyLookup run_pac(const proxy::Pac&, const std::string&, std::chrono::milliseconds) override {
    return proxy::NoProxyList{};
  }

 private:
  std::chrono::milliseconds pause_;
};
