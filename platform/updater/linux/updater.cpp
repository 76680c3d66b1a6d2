/*
 * Asks the configured endpoints for an update document and turns a newer release into an Update.
 * UpdaterBuilder gathers the settings, and build checks them and copies them into an Updater.
 * check goes through the endpoints in order, while check_endpoint fetches one document, compares
 * its version with the running one and picks the archive. The resulting Update carries the
 * signature, key, headers, timeout and hook along for the download. An empty result means there is
 * nothing newer.
 */
#include "updater/updater.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "system/url.h"
#include "updater/semver.h"

namespace vupdater {
namespace {

using Json = nlohmann::json;

[[noreturn]] void invalid(const std::string& why) {
  throw UpdaterError(UpdaterFailure::metadata, "The update server's answer is not a valid update document: " + why + ".");
}

// A missing member and a null one both give none; any other type rejects the whole document.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) invalid(std::string("\"") + key + "\" is not a string");
  return found->get<std::string>();
}

[[noreturn]] void too_long() { invalid("it is longer than " + std::to_string(kMaxDocumentBytes) + " bytes"); }

struct Release {
  std::string url;
  std::string signature;
};

// The archive of the first platform key with both an address and a signature.
std::optional<Release> release_for(const Json& document, const std::vector<std::string>& platform_keys) {
  const auto platforms = document.find("platforms");
  // Without "platforms" the document describes a single archive at its top level, and the platform
  // keys are not consulted.
  if (platforms == document.end() || platforms->is_null()) {
    auto url = text_member(document, "url");
    auto signature = text_member(document, "signature");
    if (!url || !signature) invalid("it names no archive and no platforms");
    return Release{std::move(*url), std::move(*signature)};
  }
  if (!platforms->is_object()) invalid("\"platforms\" is not an object");
  // Key order is preference. An entry lacking a usable url or signature is passed over, so a later
  // key can still match.
  for (const auto& key : platform_keys) {
    const auto entry = platforms->find(key);
    if (entry == platforms->end() || !entry->is_object()) continue;
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url != entry->end() && url->is_string() && signature != entry->end() && signature->is_string()) {
      return Release{url->get<std::string>(), signature->get<std::string>()};
    }
  }
  return std::nullopt;
}

}  // namespace

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  // The whole list is checked before it is stored, so a refused one leaves the previous endpoints
  // in place.
  for (const auto& url : urls) {
    const auto parsed = vsys::url::parse(url);
    if (!parsed || parsed->scheme != "https") {
      throw UpdaterError(UpdaterFailure::endpoint, "The updater accepts only https endpoints.");
    }
  }
  config_.endpoints = std::move(urls);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::platform_keys(std::vector<std::string> keys) {
  config_.platform_keys = std::move(keys);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::signed_file_suffix(std::string suffix) {
  config_.signed_file_suffix = std::move(suffix);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::client_hook(ClientHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Updater UpdaterBuilder::build() const {
  // Later code leans on these checks: check throws its last error, which needs at least one
  // endpoint, and check_endpoint dereferences the parsed current version without testing it.
  if (config_.endpoints.empty()) throw UpdaterError(UpdaterFailure::endpoint, "The updater has no endpoint.");
  if (!parse_semver(config_.current_version)) {
    throw UpdaterError(UpdaterFailure::other, "The app's version is not a semantic version.");
  }
  if (config_.public_key.empty()) throw UpdaterError(UpdaterFailure::other, "The updater has no public key.");
  Updater updater;
  updater.config_ = config_;
  updater.headers_ = headers_;
  updater.timeout_ = timeout_;
  updater.hook_ = hook_;
  return updater;
}

std::optional<Update> Updater::check() const {
  // The first endpoint that answers ends the search, even with "no update". An UpdaterError moves
  // on to the next one, and if all fail the last error is thrown.
  std::optional<UpdaterError> last;
  for (const auto& url : config_.endpoints) {
    try {
      return check_endpoint(url);
    } catch (const UpdaterError& error) {
      last = error;
    }
  }
  throw *last;
}

std::optional<Update> Updater::check_endpoint(const std::string& url) const {
  vsys::http::Request request;
  request.url = url;
  request.headers = headers_;
  if (!vsys::http::has_header(headers_, "Accept")) request.headers.emplace_back("Accept", "application/json");
  request.timeout = timeout_;
  std::string body;
  long status = 0;
  try {
    // The hook runs before the cap is set and so can't lift it.
    if (hook_) hook_(request);
    // The answer ends at the cap rather than after the server has sent what it likes.
    request.max_body_bytes = kMaxDocumentBytes;
    vsys::http::BodyReceiver receiver;
    receiver.chunk_bytes = kDocumentChunkBytes;
    receiver.on_response = [&status](const vsys::http::Response& response) { status = response.status; };
    receiver.on_chunk = [&body](std::string_view chunk) { body.append(chunk); };
    status = vsys::http::get(request, receiver).status;
  } catch (const UpdaterError&) {
    throw;
  } catch (const vsys::http::HttpError& error) {
    if (error.too_large()) too_long();
    if (error.status() != 0) {
      throw UpdaterError(UpdaterFailure::status,
                         "Update check request failed with status: " + std::to_string(error.status()),
                         std::current_exception());
    }
    throw UpdaterError(error);
  } catch (const std::exception& error) {
    throw UpdaterError(UpdaterFailure::other, error.what(), std::current_exception());
  }
  // A 204 has no body, so this must come before the parse, which would reject the empty text.
  if (status == 204) return std::nullopt;

  Json document;
  try {
    document = Json::parse(body);
  } catch (const Json::exception&) {
    invalid("it is not JSON");
  }
  if (!document.is_object()) invalid("it is not an object");
  auto version_text = text_member(document, "version");
  if (!version_text) version_text = text_member(document, "name");
  if (!version_text) invalid("it has no version");
  // Drops every leading v: "v1.5.0" becomes "1.5.0". Text of nothing but v's becomes empty, which
  // parse_semver refuses.
  const auto digits = version_text->find_first_not_of('v');
  const auto version = parse_semver(digits == std::string::npos ? std::string() : version_text->substr(digits));
  if (!version) invalid("its version is not a semantic version");
  Update update;
  update.notes = text_member(document, "notes");
  if (const auto published = text_member(document, "pub_date")) {
    update.pub_date = vsys::parse_rfc3339(*published);
    if (!update.pub_date) invalid("its pub_date is not an RFC 3339 time");
  }
  const auto current = parse_semver(config_.current_version);
  // Decided before the archive is looked up, so a document without one for this platform is an
  // error only when its version is newer. Build data doesn't count: 1.4.0+7 is no update for
  // 1.4.0.
  if (compare_precedence(*version, *current) <= 0) return std::nullopt;
  auto release = release_for(document, config_.platform_keys);
  if (!release) invalid("it offers nothing for this platform");
  update.current_version = config_.current_version;
  // Rebuilt from the parsed parts, without any leading v; check_release_comment compares this text
  // exactly with the signed version.
  update.version = version->text();
  // Must precede the move of release->url below. The name is what follows the last slash,
  // /a/b/app.tar.gz giving app.tar.gz; with no slash, npos + 1 wraps to 0 and the whole path is
  // kept.
  if (const auto offered = vsys::url::parse(release->url)) {
    update.file_name = offered->path.substr(offered->path.rfind('/') + 1);
  }
  update.signed_file_suffix = config_.signed_file_suffix;
  update.download_url = std::move(release->url);
  update.signature = std::move(release->signature);
  update.public_key = config_.public_key;
  update.headers = headers_;
  update.timeout = timeout_;
  update.client_hook = hook_;
  return update;
}

}  // namespace vupdater
