// Where update requests may go: the metadata endpoint built from the product website, the
// values this build asks the update server for, and the rules every metadata URL (redirects
// included) and every release archive URL must pass.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "macos_proxy/macos_proxy.h"
#include "system/url.h"

namespace vellumo {

// What a build asks the update server for and accepts from it: the target and architecture in
// the endpoint path, the platform keys of the update document in the order they are tried, and
// where its archives live.
struct UpdateTarget {
  std::string target;
  std::string arch;
  std::vector<std::string> platform_keys;
  std::string artifact_prefix;  // "/release/<folder>/"
  std::string artifact_suffix;  // of every archive's file name
  // Of every file name its signatures may name: this build's platform, architecture included.
  std::string signed_file_suffix;
};

UpdateTarget macos_update_target();
// "linux", `arch`, the key "linux-<arch>", archives "/release/linux/<name>.tar.gz", signed for
// names that end "_<arch>.tar.gz".
UpdateTarget linux_update_target(std::string arch);
// This build's: Linux on the architecture it was built for ("x86_64" or "aarch64").
UpdateTarget build_update_target();

inline constexpr std::string_view kEndpointPathTemplate = "api/v1/updater/{{target}}/{{arch}}/{{current_version}}/";
inline constexpr std::string_view kMetadataPathPrefix = "/api/v1/updater/";

// The endpoint template under the product website's origin, its braces percent-encoded; the
// user's sentence when the origin is no plain https origin or the result does not parse.
std::variant<vsys::url::Url, std::string> website_update_endpoint(std::string_view origin);

// The endpoint for this target and version ("+" in the version written "%2B"), or
// "network_configuration" when it no longer parses.
macos_proxy::OrCode<vsys::url::Url> concrete_endpoint(const vsys::url::Url& endpoint, std::string_view current_version,
                                                      const UpdateTarget& target = build_update_target());

// https on the product website's own host, no port, credentials, query or fragment, and a path
// under "/api/v1/updater/".
bool allowed_metadata_destination(const vsys::url::Url& url);

// https on the download host, no port, credentials, query or fragment, and one plain file name
// with the target's suffix directly under the target's archive folder.
bool is_allowed_macos_release_artifact(const vsys::url::Url& url, const UpdateTarget& target = build_update_target());

}  // namespace vellumo
