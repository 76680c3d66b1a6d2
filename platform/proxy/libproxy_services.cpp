#include "proxy/libproxy_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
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
  // These desktops keep their proxy in GNOME's settings too, and their applications follow it.
  const std::string desktops = ":" + vsys::env::get("XDG_CURRENT_DESKTOP").value_or("") + ":";
  for (const char* name : {":GNOME:", ":X-Cinnamon:", ":Pantheon:", ":Unity:", ":MATE:"}) {
    if (desktops.find(name) != std::string::npos) return true;
  }
  return false;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// One schema of the desktop's settings; a key the schema lacks reads as unreadable settings
// (GSettings would end the program for it).
class DesktopSettings {
 public:
  static std::optional<DesktopSettings> open(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == nullptr) return std::nullopt;
    DesktopSettings settings;
    settings.schema_.reset(schema);
    settings.settings_.reset(g_settings_new_full(schema, nullptr, nullptr));
    return settings;
  }

  std::optional<std::string> text(const char* key) const {
    if (!g_settings_schema_has_key(schema_.get(), key)) return std::nullopt;
    gchar* value = g_settings_get_string(settings_.get(), key);
    std::string text(value);
    g_free(value);
    return text;
  }
  std::optional<int> number(const char* key) const {
    if (!g_settings_schema_has_key(schema_.get(), key)) return std::nullopt;
    return g_settings_get_int(settings_.get(), key);
  }
  std::optional<bool> flag(const char* key) const {
    if (!g_settings_schema_has_key(schema_.get(), key)) return std::nullopt;
    return g_settings_get_boolean(settings_.get(), key) != FALSE;
  }
  // The list's entries joined by ",".
  std::optional<std::string> joined(const char* key) const {
    if (!g_settings_schema_has_key(schema_.get(), key)) return std::nullopt;
    gchar** entries = g_settings_get_strv(settings_.get(), key);
    std::string text;
    for (gchar** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
      if (!text.empty()) text += ",";
      text += *entry;
    }
    g_strfreev(entries);
    return text;
  }

 private:
  struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
  };
  std::unique_ptr<GSettingsSchema, SchemaUnref> schema_;
  std::unique_ptr<GSettings, ObjectUnref> settings_;
};

// A desktop's proxy host as a URL's host: an IPv6 address in brackets; none for text that would
// make the URL name another host, port or path.
std::optional<std::string> url_host(const std::string& host) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, host.c_str(), &address) == 1) return "[" + host + "]";
  const bool forbidden = std::any_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || std::string_view("#/?@\\[]:").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (forbidden) return std::nullopt;
  return host;
}

// A GNOME session's configuration: in manual mode the target scheme's proxy (for a secure
// address without one of its own, the web proxy, as GNOME's own resolver chooses), else the SOCKS
// one, else none; the login, when the settings use one, named by its user alone (the decision
// refuses it anyway, and the password stays here). A host that is no host is unreadable.
std::optional<ProxyConfiguration> gnome_configuration(std::string_view scheme) {
  const auto proxy = DesktopSettings::open("org.gnome.system.proxy");
  if (!proxy) return std::nullopt;
  const auto mode = proxy->text("mode");
  const auto ignore = proxy->joined("ignore-hosts");
  if (!mode || !ignore) return std::nullopt;
  if (*mode == "auto") {
    const auto url = proxy->text("autoconfig-url");
    if (!url) return std::nullopt;
    return ProxyConfiguration{url->empty() ? "wpad://" : "pac+" + *url, *ignore};
  }
  if (*mode != "manual") return ProxyConfiguration{"direct://", *ignore};

  const auto http = DesktopSettings::open("org.gnome.system.proxy.http");
  if (!http) return std::nullopt;
  const auto login = http->flag("use-authentication");
  const auto user = http->text("authentication-user");
  if (!login || !user) return std::nullopt;
  std::string credentials;
  if (*login) {
    gchar* escaped = g_uri_escape_string(user->c_str(), nullptr, FALSE);
    credentials = std::string(escaped) + "@";
    g_free(escaped);
  }
  bool readable = true;
  // "<kind>://[user@]host:port" for a section with a host and a port, else empty.
  const auto entry = [&](const char* kind, const char* section) -> std::string {
    const auto settings = DesktopSettings::open(section);
    const auto host = settings ? settings->text("host") : std::nullopt;
    const auto port = settings ? settings->number("port") : std::nullopt;
    if (!host || !port) {
      readable = false;
      return {};
    }
    if (host->empty() || *port <= 0 || *port > 65'535) return {};
    const auto authority = url_host(*host);
    if (!authority) {
      readable = false;
      return {};
    }
    return std::string(kind) + "://" + credentials + *authority + ":" + std::to_string(*port);
  };
  // As GNOME's own resolver chooses, which its applications follow: a secure address without a
  // proxy of its own takes the web proxy.
  std::string chosen;
  if (scheme == "https") chosen = entry("http", "org.gnome.system.proxy.https");
  if (chosen.empty() && (scheme == "http" || scheme == "https")) chosen = entry("http", "org.gnome.system.proxy.http");
  if (scheme == "ftp") chosen = entry("http", "org.gnome.system.proxy.ftp");
  if (chosen.empty()) chosen = entry("socks", "org.gnome.system.proxy.socks");
  if (!readable) return std::nullopt;
  return ProxyConfiguration{chosen.empty() ? "direct://" : chosen, *ignore};
}

// Whether the desktop is a KDE one, whose proxy settings libproxy's KDE module would read.
bool kde_session() { return vsys::env::get("KDE_FULL_SESSION").has_value(); }

// The "Proxy Settings" of KDE's kioslaverc, the user's file over the system's, as KDE reads them.
class KdeProxySettings {
 public:
  // None when a file that is there cannot be read.
  static std::optional<KdeProxySettings> load() {
    std::vector<std::filesystem::path> folders;
    if (const auto home = vsys::env::get_non_empty("XDG_CONFIG_HOME")) {
      folders.emplace_back(*home);
    } else if (const auto user_home = vsys::env::get_non_empty("HOME")) {
      folders.push_back(std::filesystem::path(*user_home) / ".config");
    }
    const std::string dirs = vsys::env::get_non_empty("XDG_CONFIG_DIRS").value_or("/etc/xdg");
    for (std::size_t start = 0; start <= dirs.size();) {
      const auto end = std::min(dirs.find(':', start), dirs.size());
      if (end > start) folders.emplace_back(dirs.substr(start, end - start));
      start = end + 1;
    }
    KdeProxySettings settings;
    for (const auto& folder : folders) {
      const auto file = folder / "kioslaverc";
      std::error_code error;
      if (!std::filesystem::exists(file, error)) continue;
      std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), &g_key_file_free);
      if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
      settings.files_.push_back(std::move(keys));
    }
    return settings;
  }

  std::optional<std::string> value(const std::string& key) const {
    for (const auto& keys : files_) {
      gchar* found = g_key_file_get_string(keys.get(), "Proxy Settings", key.c_str(), nullptr);
      if (found == nullptr) continue;
      std::string text(found);
      g_free(found);
      return text;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>> files_;
};

// The first of the two variables that is set, empty or not, as libproxy reads them.
std::optional<std::string> either(const char* lower, const char* upper) {
  auto value = vsys::env::get(lower);
  return value ? value : vsys::env::get(upper);
}

// The configuration libproxy's environment module takes for a URL of `scheme`; none for an empty
// variable, which libproxy cannot read either (unlike no variable at all).
std::optional<ProxyConfiguration> environment_configuration(std::string_view scheme) {
  const std::string ignore = either("no_proxy", "NO_PROXY").value_or("");
  if (auto debug = vsys::env::get("_PX_DEBUG_PACURL")) return ProxyConfiguration{"pac+" + *debug, ignore};
  std::optional<std::string> value;
  if (scheme == "ftp") value = either("ftp_proxy", "FTP_PROXY");
  if (scheme == "https") value = either("https_proxy", "HTTPS_PROXY");
  if (!value) value = either("http_proxy", "HTTP_PROXY");
  if (value && value->empty()) return std::nullopt;
  return ProxyConfiguration{value.value_or(""), ignore};
}

// A KDE session's configuration, read as libproxy's KDE module reads it.
std::optional<ProxyConfiguration> kde_configuration(std::string_view scheme) {
  const auto settings = KdeProxySettings::load();
  if (!settings) return std::nullopt;
  const std::string type = settings->value("ProxyType").value_or("");
  switch (type.empty() ? '0' : type.front()) {
    case '1': {
      std::string proxy = settings->value(std::string(scheme) + "Proxy").value_or("");
      if (proxy.empty()) proxy = settings->value("httpProxy").value_or("");
      if (proxy.empty()) proxy = settings->value("socksProxy").value_or("");
      if (proxy.empty()) proxy = "direct://";
      std::replace(proxy.begin(), proxy.end(), ' ', ':');  // KDE writes "http://host 8080"
      const bool reversed = settings->value("ReversedException").value_or("false") != "false";
      return ProxyConfiguration{proxy, (reversed ? "-" : "") + settings->value("NoProxyFor").value_or("")};
    }
    case '2': {
      const std::string script = settings->value("Proxy Config Script").value_or("");
      return ProxyConfiguration{script.empty() ? "wpad://" : "pac+" + script, ""};
    }
    case '3':
      return ProxyConfiguration{"wpad://", ""};
    case '4':
      return environment_configuration(scheme);
    default:
      return ProxyConfiguration{"direct://", ""};
  }
}

// The body of a GET of `url`, straight and within the script cap; `status` receives the final
// answer's status once it has come.
std::optional<std::string> fetched_script(const std::string& url, bool follow_redirects, long& status) {
  std::string script;
  try {
    vsys::http::Request request{.url = url, .follow_redirects = follow_redirects,
                                .route = {vsys::http::ProxyRoute::Mode::direct}};
    request.max_body_bytes = kMaxScriptBytes;
    vsys::http::BodyReceiver receiver;
    receiver.on_response = [&status](const vsys::http::Response& response) { status = response.status; };
    receiver.on_chunk = [&script](std::string_view piece) { script += piece; };
    vsys::http::get(request, receiver);
    return script;
  } catch (const vsys::http::HttpError& e) {
    if (e.status() != 0) status = e.status();
    vsys::get_logger("proxy").warning("The proxy script could not be had: %s", e.what());
  } catch (const std::exception& e) {
    vsys::get_logger("proxy").warning("The proxy script could not be had: %s", e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxyConfiguration> desktop_configuration(std::string_view target) {
  const auto colon = target.find(':');
  const std::string scheme = colon == std::string_view::npos ? "" : vsys::ascii_lower(target.substr(0, colon));
  if (gnome_session()) return gnome_configuration(scheme);
  if (kde_session()) return kde_configuration(scheme);
  return environment_configuration(scheme);
}

std::optional<std::string> pac_script_at(const std::string& url) {
  if (url.starts_with("file://")) {
    std::string script;
    try {
      const std::string path = vsys::url::percent_decoded(std::string_view(url).substr(std::string_view("file://").size()));
      if (!path.starts_with('/')) return std::nullopt;
      vsys::for_each_file_chunk(path, 64 * 1024, [&script](std::string_view piece) {
        if (script.size() + piece.size() > kMaxScriptBytes) throw vsys::ValueError("The proxy script is too large.");
        script += piece;
      });
      return script;
    } catch (const std::exception& e) {
      vsys::get_logger("proxy").warning("The proxy script could not be had: %s", e.what());
      return std::nullopt;
    }
  }
  const auto parsed = vsys::url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  long status = 0;
  return fetched_script(url, true, status);
}

DiscoveredScript discovered_pac_script() {
  long status = 0;
  auto text = fetched_script(std::string(kWpadScriptUrl), false, status);
  // libproxy takes only a 200 answer for a script (it follows no redirect); anything else means
  // there is none.
  if (status != 200) return {};
  return {true, std::move(text)};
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
