/*
 * Builds the URL that an update check asks and decides which URLs update requests may reach.
 * website_update_endpoint turns an origin into a parsed template, concrete_endpoint fills it in
 * for one target and version, and the two allow rules judge metadata and archive URLs by host and
 * path. An UpdateTarget supplies both the template values and the folder and suffix of the archive
 * rule. Nothing here keeps state.
 */
#include "website_updater/update_urls.h"

#include <algorithm>

#include "api_network/api_network.h"
#include "host/app_config.h"
#include "system/utf8.h"

namespace vellumo {
namespace {

bool bare_https(const vsys::url::Url& url) {
  return url.scheme == "https" && url.host && !url.port && url.username.empty() && url.password.empty() &&
         !url.query && !url.fragment;
}

// Leaves out '/' and '%', so a name made of these bytes holds neither a further folder nor a
// percent escape.
bool file_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

UpdateTarget macos_update_target() {
  return {"darwin", "aarch64", {"darwin-aarch64-app", "darwin-aarch64"}, "/release/macos/", ".app.tar.gz", ".app.tar.gz"};
}

UpdateTarget linux_update_target(std::string arch) {
  // Both strings are built before `arch` is moved into the result: "x86_64" gives the key
  // "linux-x86_64" and the suffix "_x86_64.tar.gz".
  std::string key = "linux-" + arch;
  std::string signed_suffix = "_" + arch + ".tar.gz";
  return {"linux", std::move(arch), {std::move(key)}, "/release/linux/", ".tar.gz", std::move(signed_suffix)};
}

UpdateTarget build_update_target() {
#if defined(__aarch64__)
  return linux_update_target("aarch64");
#else
  return linux_update_target("x86_64");
#endif
}

std::variant<vsys::url::Url, std::string> website_update_endpoint(std::string_view origin) {
  const auto parsed = vsys::url::parse(vsys::trim_whitespace(origin));
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->query || parsed->fragment) {
    return std::string("The configured Vellumo update server address is invalid.");
  }
  // Trailing slashes are stripped below so that exactly one stands before the template, however
  // many the origin ended with.
  std::string text = parsed->href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += "/";
  text += kEndpointPathTemplate;
  auto endpoint = vsys::url::parse(text);
  if (!endpoint) return std::string("The Vellumo updater endpoint is invalid.");
  return *endpoint;
}

macos_proxy::OrCode<vsys::url::Url> concrete_endpoint(const vsys::url::Url& endpoint, std::string_view current_version,
                                                      const UpdateTarget& target) {
  std::string text = endpoint.href();
  std::string version(current_version);
  // Only the local copy of the version is escaped: "1.4.0+7" goes into the path as "1.4.0%2B7".
  vsys::replace_all(version, "+", "%2B");
  // The template was parsed as a URL, which encoded its braces, so a search for a plain
  // "{{target}}" would find nothing.
  vsys::replace_all(text, "%7B%7Btarget%7D%7D", target.target);
  vsys::replace_all(text, "%7B%7Barch%7D%7D", target.arch);
  vsys::replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  auto url = vsys::url::parse(text);
  if (!url) return macos_proxy::FailureCode{NetworkFailureCode::network_configuration};
  return *url;
}

bool allowed_metadata_destination(const vsys::url::Url& url) {
  return bare_https(url) && *url.host == website_settings().host() && url.path.size() >= 16 &&
         url.path.starts_with(kMetadataPathPrefix);
}

bool is_allowed_macos_release_artifact(const vsys::url::Url& url, const UpdateTarget& target) {
  if (!bare_https(url) || *url.host != website_settings().download_host) return false;
  if (!url.path.starts_with(target.artifact_prefix)) return false;
  const std::string_view name = std::string_view(url.path).substr(target.artifact_prefix.size());
  // The dot test refuses a name that is nothing but the suffix: ".tar.gz" would pass the length
  // and suffix tests.
  return name.size() >= target.artifact_suffix.size() && !name.starts_with(".") &&
         name.ends_with(target.artifact_suffix) && std::all_of(name.begin(), name.end(), file_name_byte);
}

}  // namespace vellumo
