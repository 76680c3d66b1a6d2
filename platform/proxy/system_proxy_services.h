// What a proxy route decision asks of the desktop's proxy services: whether there are proxy
// settings at all, the entries they give for one URL, and a run of a proxy auto-configuration
// (PAC) script. Entries are dictionaries with typed values, as the services hand them over, so
// the decision can refuse a value of the wrong kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace proxy {

enum class ProxyKey { type, host_name, port_number, username, password, pac_url, pac_script };

// The words of the `type` entry; any other word is a kind of proxy the decision does not use.
inline constexpr std::string_view kTypeNone = "none";
inline constexpr std::string_view kTypeHttp = "http";
inline constexpr std::string_view kTypeHttps = "https";
inline constexpr std::string_view kTypePacUrl = "pac_url";
inline constexpr std::string_view kTypePacScript = "pac_script";

struct UrlValue {
  std::string text;
  bool operator==(const UrlValue&) const = default;
};
// A value of a kind the decision never reads (a list, a date, …).
struct OtherValue {
  bool operator==(const OtherValue&) const = default;
};
using ProxyValue = std::variant<std::string, std::int64_t, double, UrlValue, OtherValue>;
using ProxyDict = std::map<ProxyKey, ProxyValue>;

// The desktop's proxy settings, handed back when asking for a URL's entries.
struct SystemSettings {
  std::string source;
};

struct PacScript {
  std::string text;
};
struct PacUrl {
  std::string url;
};
using Pac = std::variant<PacScript, PacUrl>;

using ProxyList = std::vector<ProxyDict>;
struct NoProxyList {};     // the services gave no list: nothing could be had or run, or the answer was unreadable
struct LookupTimedOut {};  // still working at the deadline (a PAC that runs on), and ended then
using ProxyLookup = std::variant<ProxyList, NoProxyList, LookupTimedOut>;

class SystemProxyServices {
 public:
  virtual ~SystemProxyServices() = default;

  // None when the desktop has no proxy settings to offer.
  virtual std::optional<SystemSettings> system_settings() = 0;

  // The entries for `url`, most preferred first. Services that run auto-configuration while
  // answering end it at `deadline` and report the lookup as timed out, so nothing of it
  // outlives the call.
  virtual ProxyLookup proxies_for_url(const std::string& url, const SystemSettings& settings,
                                      std::chrono::milliseconds deadline) = 0;

  // Runs `pac` for `target`; a run that has not answered within `deadline` is ended and reported
  // as timed out, so nothing of it outlives the call.
  virtual ProxyLookup run_pac(const Pac& pac, const std::string& target, std::chrono::milliseconds deadline) = 0;
};

}  // namespace proxy
