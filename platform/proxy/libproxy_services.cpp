#include "proxy/libproxy_services.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "system/env.h"
#include "system/errors.h"
#include "system/file_read.h"
#include "system/http_client.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/process.h"
#include "system/runtime_dir.h"
#include "system/url.h"
#include "system/utf8.h"

namespace proxy {
namespace {

// Every variable libproxy's own environment configuration reads. A PAC run sets the proxy ones to
// its script and drops the desktop's session too, so nothing the desktop says takes its place.
const std::vector<const char*> kLibproxyVariables = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                     "ftp_proxy",  "FTP_PROXY",  "no_proxy",    "NO_PROXY",
                                                     "_PX_DEBUG_PACURL"};

constexpr std::size_t kMaxScriptBytes = 1 << 20;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto stop = end == std::string::npos ? text.size() : end;
    if (stop > start) lines.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return lines;
}

ProxyDict entry_from_line(const std::string& line) {
  if (line == "direct://") return {{ProxyKey::type, std::string(kTypeNone)}};
  const auto colon = line.find("://");
  const std::string scheme = colon == std::string::npos ? "" : line.substr(0, colon);
  if (scheme != "http") {
    // A kind of proxy the decision does not take (socks, a proxy spoken to over TLS, …): its
    // type says which, in a word none of the decision's types can be.
    return scheme.empty() ? ProxyDict{} : ProxyDict{{ProxyKey::type, "libproxy:" + scheme}};
  }
  const auto url = vsys::url::parse(line);
  if (!url || !url->host || url->host->empty()) return {};
  ProxyDict entry{{ProxyKey::type, std::string(kTypeHttp)}};
  std::string host = *url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  entry[ProxyKey::host_name] = host;
  entry[ProxyKey::port_number] = static_cast<std::int64_t>(url->port.value_or(80));
  // "user@" and "user:@" both name a user; the password entry only when one follows a ":".
  const auto at = line.find('@', colon + 3);
  const auto authority_end = line.find_first_of("/?#", colon + 3);
  if (at != std::string::npos && (authority_end == std::string::npos || at < authority_end)) {
    const std::string credentials = line.substr(colon + 3, at - colon - 3);
    const auto split = credentials.find(':');
    entry[ProxyKey::username] = vsys::url::percent_decoded(credentials.substr(0, split));
    if (split != std::string::npos) entry[ProxyKey::password] = vsys::url::percent_decoded(credentials.substr(split + 1));
  }
  return entry;
}

// A private file holding a PAC script for one run, removed when the run is over.
class PacFile {
 public:
  PacFile(const std::filesystem::path& folder, const std::string& text) {
    std::string name = ((folder.empty() ? vsys::private_runtime_dir() : folder) / "pac-XXXXXX").string();
    const int fd = ::mkstemp(name.data());  // 0600
    if (fd < 0) throw vsys::OSError("Could not create the proxy script file");
    path_ = name;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (written != text.size()) {
      ::unlink(path_.c_str());
      throw vsys::OSError("Could not write the proxy script file");
    }
  }
  ~PacFile() { ::unlink(path_.c_str()); }
  PacFile(const PacFile&) = delete;
  PacFile& operator=(const PacFile&) = delete;

  // "file://<path>", or none for a path the URL would have to escape.
  std::optional<std::string> url() const {
    for (const char c : path_) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                         c == '.' || c == '_' || c == '-';
      if (!plain) return std::nullopt;
    }
    return "file://" + path_;
  }

 private:
  std::string path_;
};

// Whether the desktop is a GNOME one, whose proxy settings libproxy's desktop module would read.
bool gnome_session() {
  if (vsys::env::get("GNOME_DESKTOP_SESSION_ID")) return true;
  const auto session = vsys::env::get("DESKTOP_SESSION").value_or("");
  if (session.starts_with("gnome") || session == "mate") return true;
  const std::string desktops = ":" + vsys::env::get("XDG_CURRENT_DESKTOP").value_or("") + ":";
  return desktops.find(":GNOME:") != std::string::npos;
}

// The automatic-configuration URL of the desktop's proxy settings when their mode is "auto".
std::optional<std::string> desktop_pac_url() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return std::nullopt;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  gchar* mode = g_settings_get_string(settings, "mode");
  gchar* url = g_settings_get_string(settings, "autoconfig-url");
  std::optional<std::string> named;
  if (std::string_view(mode) == "auto" && url[0] != '\0') named = url;
  g_free(url);
  g_free(mode);
  g_object_unref(settings);
  return named;
}

// The first of the two variables that is set, empty or not, as libproxy reads them.
std::optional<std::string> either(const char* lower, const char* upper) {
  auto value = vsys::env::get(lower);
  return value ? value : vsys::env::get(upper);
}

// The value libproxy's environment configuration takes for a URL of `scheme`.
std::optional<std::string> environment_proxy(std::string_view scheme) {
  if (auto debug = vsys::env::get("_PX_DEBUG_PACURL")) return "pac+" + *debug;
  std::optional<std::string> value;
  if (scheme == "ftp") value = either("ftp_proxy", "FTP_PROXY");
  if (scheme == "https") value = either("https_proxy", "HTTPS_PROXY");
  return value ? value : either("http_proxy", "HTTP_PROXY");
}

}  // namespace

std::optional<std::string> configured_pac_url(std::string_view target) {
  if (gnome_session()) {
    if (auto named = desktop_pac_url()) return named;
  }
  const auto colon = target.find(':');
  const auto value = environment_proxy(colon == std::string_view::npos ? "" : vsys::ascii_lower(target.substr(0, colon)));
  if (!value || !value->starts_with("pac+")) return std::nullopt;
  return value->substr(4);
}

std::optional<std::string> pac_script_at(const std::string& url) {
  std::string script;
  const auto take = [&script](std::string_view piece) {
    if (script.size() + piece.size() > kMaxScriptBytes) throw vsys::ValueError("The proxy script is too large.");
    script += piece;
  };
  try {
    if (url.starts_with("file://")) {
      const std::string path = vsys::url::percent_decoded(std::string_view(url).substr(std::string_view("file://").size()));
      if (!path.starts_with('/')) return std::nullopt;
      vsys::for_each_file_chunk(path, 64 * 1024, take);
      return script;
    }
    const auto parsed = vsys::url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
    vsys::http::Request request{.url = url, .route = {vsys::http::ProxyRoute::Mode::direct}};
    vsys::http::get(request, {.on_chunk = take});
    return script;
  } catch (const std::exception& e) {
    vsys::get_logger("proxy").warning("The proxy script could not be had: %s", e.what());
    return std::nullopt;
  }
}

std::string wrapped_pac(std::string_view script) {
  // The script runs inside eval, so one that does not parse, or throws while it runs, fails here
  // and not in libproxy, which would go direct; the expression after it finds the script's own
  // FindProxyForURL in strict code too.
  const std::string source =
      nlohmann::json(std::string(script)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  const std::string marker = "\"PROXY " + std::string(kPacMarkerEntry.substr(std::string_view("http://").size())) + "\"";
  return "var FindProxyForURL = (function () {\n"
         "  var failed = " + marker + ";\n"
         "  var chosen = null;\n"
         "  try {\n"
         "    chosen = (function () {\n"
         "      return eval(" + source + " + \"\\n;typeof FindProxyForURL === 'function' ? FindProxyForURL : null\");\n"
         "    })();\n"
         "  } catch (e) {\n"
         "    chosen = null;\n"
         "  }\n"
         "  return function (url, host) {\n"
         "    var answer;\n"
         "    try {\n"
         "      answer = chosen === null ? null : chosen(url, host);\n"
         "    } catch (e) {\n"
         "      return failed;\n"
         "    }\n"
         "    return typeof answer === 'string' ? answer + '; ' + failed : failed;\n"
         "  };\n"
         "})();\n";
}

ProxyList entries_from_answer(const std::vector<std::string>& lines) {
  ProxyList entries;
  for (const auto& line : lines) entries.push_back(entry_from_line(line));
  return entries;
}

LibproxyServices::LibproxyServices(LibproxyOptions options) : options_(std::move(options)) {}

std::optional<SystemSettings> LibproxyServices::system_settings() {
  if (::access(options_.lookup_program.c_str(), X_OK) != 0) return std::nullopt;
  return SystemSettings{"libproxy"};
}

ProxyLookup LibproxyServices::proxies_for_url(const std::string& url, const SystemSettings&,
                                              std::chrono::milliseconds deadline) {
  return look_up(url, options_.environment, deadline);
}

ProxyLookup LibproxyServices::run_pac(const Pac& pac, const std::string& target, std::chrono::milliseconds deadline) {
  // A script's text goes to the program in a private file; one given by its URL is had by the
  // program itself, within the same deadline.
  std::optional<PacFile> file;
  std::optional<std::string> url;
  if (const auto* text = std::get_if<PacScript>(&pac)) {
    try {
      file.emplace(options_.script_folder, text->text);
      url = file->url();
    } catch (const std::exception& e) {
      vsys::get_logger("proxy").warning("No proxy script file: %s", e.what());
    }
  } else {
    url = std::get<PacUrl>(pac).url;
  }
  if (!url) return NoProxyList{};
  // The run sees the script and nothing of the desktop's own configuration.
  auto environment = options_.environment;
  for (const char* name : kLibproxyVariables) environment[name] = std::nullopt;
  for (const char* name : kDesktopSessionVariables) environment[name] = std::nullopt;
  environment["PX_CONFIG_ORDER"] = "config_envvar";
  for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy"}) environment[name] = "pac+" + *url;
  return look_up(target, environment, deadline);
}

ProxyLookup LibproxyServices::look_up(const std::string& url,
                                      const std::map<std::string, std::optional<std::string>>& environment,
                                      std::chrono::milliseconds deadline) const {
  vsys::ProcessOptions options;
  options.env_overrides = environment;
  options.new_process_group = true;
  vsys::RunResult run;
  try {
    // The URL goes over the pipe: a command line is readable by every local user.
    run = vsys::run_capture({options_.lookup_program.string()}, deadline, url + "\n", options);
  } catch (const std::exception& e) {
    vsys::get_logger("proxy").warning("The proxy lookup could not start: %s", e.what());
    return NoProxyList{};
  }
  if (run.timed_out) return LookupTimedOut{};
  if (run.exit_code != 0) return NoProxyList{};
  const auto lines = lines_of(run.out);
  if (lines.empty()) return NoProxyList{};
  return entries_from_answer(lines);
}

SystemProxyServices& desktop_proxy_services() {
  static LibproxyServices services(
      LibproxyOptions{.lookup_program = vsys::executable_path().parent_path() / kLookupProgram});
  return services;
}

}  // namespace proxy
