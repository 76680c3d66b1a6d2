/*
 * Turns requests to open web pages into a BackendStatus and answers the update commands this
 * platform does not offer. The documentation, release notes and privacy pages are built on the
 * website origin and go through open_web_url, which compares scheme and host before
 * open_external_url hands the address to the opener. The download page makes its own narrower
 * comparison and calls open_external_url directly. Nothing here keeps state.
 */
#include <string>
#include <string_view>

#include "commands/command_bodies.h"
#include "opener/output_opener.h"
#include "host/app_config.h"
#include "system/errors.h"
#include "system/url.h"
#include "web_api/web_api.h"

namespace vellumo::web_api {
namespace {

// An official page opened; its own success sentence replaces the generic one.
BackendStatus open_page(opener::OutputOpener& opener, std::string_view path, std::string_view success) {
  // Plain concatenation, so `path` must bring its own leading slash. The joined address still
  // passes the checks of open_web_url.
  auto reply = open_web_url(opener, website_settings().origin + std::string(path));
  // Only a success is reworded; a refusal or failure keeps the message that says why.
  if (reply.ok) reply.message = std::string(success);
  return reply;
}

std::string release_pointer() { return "Download the signed release from " + website_settings().host() + "."; }

}  // namespace

BackendStatus open_external_url(opener::OutputOpener& opener, const std::string& url, std::string_view success,
                                std::string_view failure) {
  try {
    opener.open(url);
  } catch (const vsys::Error& error) {
    // Only vsys::Error becomes a reply; an exception of an unrelated type passes on to the caller.
    return {false, "failed", std::string(failure) + ": " + error.what()};
  }
  return {true, "opened", std::string(success)};
}

BackendStatus open_web_url(opener::OutputOpener& opener, std::string_view url) {
  const auto host = website_settings().host();
  const auto parsed = vsys::url::parse(url);
  // An absent host compares unequal to the website host, so it is refused too. The whole host must
  // match: a subdomain does not pass.
  if (!parsed || parsed->scheme != "https" || parsed->host != host) {
    return {false, "invalid", "Only official Vellumo web pages can be opened from this action."};
  }
  return open_external_url(opener, parsed->href(), "Opened " + host + " in your browser.", "Could not open " + host);
}

BackendStatus open_documentation(opener::OutputOpener& opener) {
  return open_page(opener, "/docs", "Opened Vellumo documentation in your browser."); }

BackendStatus open_release_notes(opener::OutputOpener& opener) {
  return open_page(opener, "/docs/release-notes", "Opened Vellumo release notes in your browser.");
}

BackendStatus open_privacy_policy(opener::OutputOpener& opener) {
  return open_page(opener, "/privacy", "Opened the Vellumo privacy policy in your browser.");
}

BackendStatus open_macos_download_page(opener::OutputOpener& opener) {
  const auto settings = website_settings();
  const auto url = vsys::url::parse(settings.origin + "/download#macos");
  // `url` is tested first because the later terms dereference it. An origin with port 8443, for
  // example, fails at `!url->port`. The address comes from the settings and not from the caller,
  // hence "configuration_error" where open_web_url says "invalid".
  const bool passes = url && url->scheme == "https" && url->host == settings.host() && !url->port &&
                      url->username.empty() && url->password.empty() && url->path == "/download" && !url->query &&
                      url->fragment == "macos";
  if (!passes) return {false, "configuration_error", "The Vellumo download URL is invalid."};
  return open_external_url(opener, url->href(), "Opened the signed Vellumo download page in your browser.",
                           "Could not open the Vellumo download page");
}

BackendStatus install_update() {
  return {false, "unavailable", "In-app update installation is not available in this build. " + release_pointer()};
}

OrderedJson check_website_windows_update() {
  return online_refusal(OnlineReply::website_windows_update_check_result, "unavailable",
                        "The installer updater is unavailable on this platform.");
}

OrderedJson download_update_sync(const UpdateDownloadRequest&) {
  return online_refusal(OnlineReply::update_download_result, "unavailable",
                        "In-app updates are not available in this build. " + release_pointer());
}

}  // namespace vellumo::web_api
