// The app's updater: asks one update endpoint whether a newer signed build exists and hands back
// what it offers. Every request goes through the HTTPS client, and the caller's client hook
// sees each request before it is sent (proxy route, time limits, redirect handling), for the
// metadata request here and for the archive download alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "system/http_client.h"
#include "system/rfc3339.h"

namespace vupdater {

// Why the updater failed. The four signature kinds are the archive's; `status` is a request
// the server refused, with the status number in the message; `http` carries the client's own
// failure.
enum class UpdaterFailure {
  signature_mismatch,  // the signature does not verify against the public key
  signature_base64,    // the signature text is not valid Base64
  signature_utf8,      // the decoded signature is not UTF-8 text
  signature_release,   // the signed trusted comment does not name this release, or an older one
  signature_platform,  // the signed archive's executable is not a program for this machine
  status,              // the server answered with an unsuccessful status
  too_large,           // the archive is longer than the updater reads
  http,                // the HTTPS client failed
  metadata,            // the answer is not an update document this updater can use
  endpoint,            // an endpoint the updater does not accept
  other,
};

class UpdaterError : public vsys::Error {
 public:
  UpdaterError(UpdaterFailure failure, const std::string& message, std::exception_ptr cause = nullptr)
      : vsys::Error(message, std::move(cause)), failure_(failure) {}
  explicit UpdaterError(vsys::http::HttpError http)
      : vsys::Error(http.what(), std::make_exception_ptr(http)), failure_(UpdaterFailure::http), http_(std::move(http)) {}
  const char* kind() const noexcept override { return "UpdaterError"; }

  UpdaterFailure failure() const noexcept { return failure_; }
  bool is_signature_failure() const noexcept {
    return failure_ == UpdaterFailure::signature_mismatch || failure_ == UpdaterFailure::signature_base64 ||
           failure_ == UpdaterFailure::signature_utf8 || failure_ == UpdaterFailure::signature_release ||
           failure_ == UpdaterFailure::signature_platform;
  }
  // The client's failure, for the `http` kind.
  const std::optional<vsys::http::HttpError>& http_error() const noexcept { return http_; }

 private:
  UpdaterFailure failure_;
  std::optional<vsys::http::HttpError> http_;
};

// The longest update document read (a longer answer is not one), taken in pieces of this size.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
inline constexpr std::size_t kDocumentChunkBytes = 64 * 1024;

// Sees (and may change) each request before it is sent.
using ClientHook = std::function<void(vsys::http::Request&)>;

// An offered build, as the successful request found it. A plain value: copies are independent,
// apart from what the client hook itself shares.
struct Update {
  std::string current_version;            // the running app's
  std::string version;                    // semantic-version text, without any leading "v"
  std::optional<std::string> notes;
  std::optional<vsys::Rfc3339Time> pub_date;
  std::string download_url;
  // The last path segment of the download URL the document offered: the signature's trusted
  // comment must name it, wherever redirects lead the download.
  std::string file_name;
  // How every signed file name of this platform ends ("_x86_64.tar.gz"): the signature of
  // another platform's archive is refused.
  std::string signed_file_suffix;
  std::string signature;                  // Base64 of the signature file's text
  std::string public_key;                 // Base64 of the public key file, to verify the archive
  vsys::http::Headers headers;            // sent with every request for this update
  std::chrono::milliseconds timeout{0};   // of each request; zero: none
  ClientHook client_hook;
};

// What the app registers once: its version, the key its updates are signed with, the platform
// keys of this build in the order they are tried, the endpoints to ask, and how the signed file
// names of this platform end.
struct UpdaterConfig {
  std::string current_version;
  std::string public_key;
  std::vector<std::string> platform_keys;
  std::vector<std::string> endpoints;
  std::string signed_file_suffix = {};
};

class Updater;

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterConfig config);

  // Only https endpoints are accepted (UpdaterError, `endpoint`, for any other).
  UpdaterBuilder& endpoints(std::vector<std::string> urls);
  // The keys of the update document's platforms tried for this build, in order.
  UpdaterBuilder& platform_keys(std::vector<std::string> keys);
  // How the signed file names of this build's archives end.
  UpdaterBuilder& signed_file_suffix(std::string suffix);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  UpdaterBuilder& header(std::string name, std::string value);
  UpdaterBuilder& client_hook(ClientHook hook);
  // UpdaterError when there is no endpoint, the version is not a semantic version or the key is empty.
  Updater build() const;

 private:
  UpdaterConfig config_;
  vsys::http::Headers headers_;
  std::chrono::milliseconds timeout_{0};
  ClientHook hook_;
};

class Updater {
 public:
  // Asks the endpoints in order until one answers: none when it answers 204 or offers a version
  // no higher than the running one; the update otherwise. UpdaterError for every failure; an
  // answer longer than kMaxDocumentBytes is ended there as a `metadata` one.
  std::optional<Update> check() const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  std::optional<Update> check_endpoint(const std::string& url) const;

  UpdaterConfig config_;
  vsys::http::Headers headers_;
  std::chrono::milliseconds timeout_{0};
  ClientHook hook_;
};

}  // namespace vupdater
