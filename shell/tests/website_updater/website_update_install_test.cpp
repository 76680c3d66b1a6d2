// The install command on the recording shell with the real processor client (its scripted
// worker), a loopback HTTPS download host the process trusts and a temporary installed tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <system_error>
#include <vector>

#include "../processor_client/client_fixture.h"
#include "code_identity/code_identity.h"
#include "code_identity/fake/injected_settings.h"
#include "code_identity/manifest.h"
#include "host/exit_handler.h"
#include "loopback_http.h"
#include "no_desktop_proxy.h"
#include "minisign_signer.h"
#include "proxy_lookup.h"
#include "system/env.h"
#include "system/http_client.h"
#include "system/process.h"
#include "system/sha256.h"
#include "tar_archive.h"
#include "website_updater/update_check.h"
#include "website_updater/website_update_install.h"
#include "website_updater/website_updater.h"

namespace {

namespace fs = std::filesystem;
using client_test::Json;
using testsupport::HttpResponse;
using testsupport::TarEntry;
using vellumo::WebsiteUpdateStatus;
using Clock = std::chrono::steady_clock;
using vellumo::DownloadProgress;
using vellumo::WebsiteUpdateProgress;

const std::string kArch = vellumo::build_update_target().arch;
const std::string kNewApp = testsupport::executable_for_this_machine("new");

// An archive of exactly `size` bytes with `entries` (a new app by default): incompressible
// padding grows it about a byte a byte.
std::string archive_of_size(std::size_t size, std::vector<TarEntry> entries = {
                                                  {"Vellumo", TarEntry::Kind::file, kNewApp, 0755},
                                                  {"resources/data.txt", TarEntry::Kind::file, "new data"}}) {
  entries.push_back({"resources/padding.bin", TarEntry::Kind::file, ""});
  // The compressed size may step over `size`; another run of padding then tries again.
  for (std::uint32_t run = 1; run <= 16; ++run) {
    std::string& padding = entries.back().content;
    padding.clear();
    std::uint32_t seed = run;
    while (padding.size() < size) {
      seed = seed * 1103515245u + 12345u;
      padding.push_back(static_cast<char>(seed >> 16));
      const auto archive = testsupport::gzip_tar(entries);
      if (archive.size() == size) return archive;
      if (archive.size() > size) break;
    }
  }
  throw std::runtime_error("no archive of that size");
}

class InstallRig {
 public:
  static constexpr const char* kDownloadHost = "downloads.test";
  static constexpr const char* kWebsiteHost = "updates.test";

  InstallRig() {
    code_identity::inject_identity_settings(identity_);
    client_.shell().state().manage(std::make_shared<vellumo::ProcessingJobs>(client_.jobs()));
    client_.shell().state().manage(state_);
    vellumo::register_website_updater(client_.shell());
    client_.shell().state().get<vellumo::WebsiteUpdaterRegistration>()->config.public_key = signer_.public_key_base64();
    folder_.script("opt/Vellumo/Vellumo", "echo old\n");
    folder_.write("opt/Vellumo/resources/data.txt", "old data");
    settings_.requests.proxy_services = std::make_shared<NoDesktopProxy>();
    settings_.install_location = installed();
    settings_.running_executable = [this] { return installed(); };
    settings_.restart = [this](webshell::App&) { restarted_.set_value(Clock::now()); };
  }

  fs::path installed() const { return root_ / "Vellumo"; }
  const code_identity::IdentitySettings& identity() const { return identity_; }

  // A release of this install, its entries named inside the app's folder: `app` as the app, the
  // processor and the extension, and the manifest the install's writer makes of them.
  std::vector<TarEntry> release(const std::string& app, const std::string& processor = "processor") const {
    const std::vector<std::pair<const code_identity::ProgramIdentity*, std::string>> programs{
        {&identity_.app, app}, {&identity_.processor, processor}, {&identity_.extension, "extension"}};
    std::vector<TarEntry> entries;
    code_identity::Manifest manifest;
    for (const auto& [program, bytes] : programs) {
      entries.push_back({inside(program->install_path), TarEntry::Kind::file, bytes, 0755});
      manifest.programs.push_back({program->install_path, program->signing_identifier, vsys::sha256_hex(bytes),
                                   code_identity::installed_entitlements(identity_, *program)});
    }
    const auto written = folder_ / "written-manifest.json";
    code_identity::write_manifest(written, manifest);
    entries.push_back({inside(identity_.manifest_path), TarEntry::Kind::file, testsupport::read_file(written)});
    entries.push_back({"resources/data.txt", TarEntry::Kind::file, "new data"});
    return entries;
  }
  // Writes `content` at `relative` in the installed app's folder.
  void write_installed(const fs::path& relative, std::string_view content) const {
    folder_.write("opt/Vellumo" / relative, content);
  }
  // The name of `path` inside the app's folder, as a release archive has it.
  std::string inside(const fs::path& path) const { return path.lexically_relative(root_).string(); }
  std::string url(const std::string& path) const { return std::string("https://") + kDownloadHost + path; }
  testsupport::CannedHttpServer& host() { return host_; }
  client_test::Client& client() { return client_; }
  vellumo::PendingWebsiteMacosUpdate& state() { return *state_; }
  vellumo::UpdateInstallSettings& settings() { return settings_; }
  const testsupport::MinisignSigner& signer() const { return signer_; }
  std::future<Clock::time_point> restarted() { return restarted_.get_future(); }

  // What the installed folder holds, file by file.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(installed().parent_path())) {
      if (entry.is_regular_file()) out[entry.path().filename()] = testsupport::read_file(entry.path());
    }
    return out;
  }

  // An update as a check leaves it: its client hook bound to its two slots, and a meter of the
  // body bytes its requests take in. `signature` replaces the archive's own.
  void pend(const std::string& path, const std::string& archive, std::optional<std::string> signature = std::nullopt) {
    auto route = std::make_shared<vellumo::RouteSlot>(
        std::get<vellumo::PreparedRoute>(vellumo::PreparedRoute::prepare(vellumo::macos_proxy::Direct{})));
    auto redirect = std::make_shared<vellumo::RedirectSlot>();
    vupdater::Update update;
    update.current_version = "2.1.11";
    update.version = "9.0.0";
    update.download_url = url(path);
    update.file_name = file_name(path);
    update.signed_file_suffix = vellumo::build_update_target().signed_file_suffix;
    update.signature = signature ? *signature : signer_.sign(archive, update.version, update.file_name);
    update.public_key = signer_.public_key_base64();
    update.headers = {
        {"Authorization", "Bearer secret"}, {"PROXY-AUTHORIZATION", "Basic secret"}, {"X-Channel", "stable"}};
    body_bytes_ = 0;
    update.client_hook = [this, configure = vellumo::update_client_configuration(route, redirect, settings_.requests)](
                             vsys::http::Request& request) {
      configure(request);
      request.on_body_bytes = [this](std::size_t piece) { body_bytes_ += piece; };
    };
    vellumo::restore_pending_update(*state_, vellumo::SignedUpdate(std::move(update), redirect, route));
  }
  // What the requests of the last pend() took in.
  std::size_t body_bytes() const { return body_bytes_; }
  // The check offers `version` with the archive at `path` on the loopback website and answers
  // `status`; `signature` replaces the archive's own.
  void check_finds(const std::string& path, const std::string& archive, const std::string& version = "9.0.0",
                   std::optional<std::string> signature = std::nullopt, const std::string& status = "available") {
    const auto target = vellumo::build_update_target();
    const nlohmann::json release{{"url", url(path)},
                                 {"signature", signature ? *signature : signer_.sign(archive, version, file_name(path))}};
    const nlohmann::json document{{"version", version}, {"platforms", {{target.platform_keys.front(), release}}}};
    host_.answer("/api/v1/updater/" + target.target + "/" + target.arch + "/" + std::string(vellumo::kAppVersion) + "/",
                 HttpResponse(200, {}, document.dump()));
    EXPECT_EQ(vellumo::check_website_macos_update(client_.shell(), settings_.requests).status, status);
  }
  static std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  // The pending update with a target left in its redirect slot, as a check may leave one.
  void leave_redirect(const std::string& target) {
    auto taken = vellumo::take_pending_update(*state_);
    auto update = std::move(*std::get<std::optional<vellumo::SignedUpdate>>(taken));
    **update.redirect->lock() = target;
    vellumo::restore_pending_update(*state_, std::move(update));
  }
  // The client route in the pending update's route slot.
  vsys::http::ProxyRoute::Mode pending_route() {
    auto taken = vellumo::take_pending_update(*state_);
    auto update = std::move(*std::get<std::optional<vellumo::SignedUpdate>>(taken));
    const auto mode = (*update.route->lock())->client_route().mode;
    vellumo::restore_pending_update(*state_, std::move(update));
    return mode;
  }
  bool pending() {
    auto taken = vellumo::take_pending_update(*state_);
    auto& update = std::get<std::optional<vellumo::SignedUpdate>>(taken);
    if (!update) return false;
    vellumo::restore_pending_update(*state_, std::move(*update));
    return true;
  }

  WebsiteUpdateStatus install() { return vellumo::install_website_macos_update(client_.shell(), settings_); }

  // The diagnostics records of failed downloads.
  std::size_t download_failures_recorded() const {
    const auto log = folder_ / ".veilcore" / "update-network.log";
    if (!fs::exists(log)) return 0;
    std::size_t count = 0;
    const auto text = testsupport::read_file(log);
    for (std::size_t at = 0; (at = text.find(R"("operation":"update_download")", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  std::vector<std::string> progress_events() {
    std::vector<std::string> out;
    for (const auto& e : client_.shell().events()) {
      if (e.event == vellumo::kUpdateProgressEvent) out.push_back(e.json);
    }
    return out;
  }

  // An idle worker, started by a finished job.
  std::uint32_t start_worker() {
    EXPECT_EQ(client_.wait_for_end(client_.start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
              "complete");
    return client_.worker()->pid;
  }

 private:
  testsupport::TempDir folder_;
  fs::path root_ = fs::canonical(folder_.path()) / "opt" / "Vellumo";
  code_identity::IdentitySettings identity_{
      "TEAMTEST01",
      {"com.example.app", root_ / "Vellumo"},
      {"com.example.processor", root_ / "resources/services/local-processor/runtime/VellumoProcessor"},
      {"com.example.extension", root_ / "resources/extensions/VellumoCameraExtension"},
      root_ / "resources/code-identity.json"};
  vsys::env::ScopedVar home_{"HOME", folder_.path().string()};
  vsys::env::ScopedVar appdata_{"APPDATA", std::nullopt};
  testsupport::NoProxyVariables no_proxy_variables_;
  testsupport::TestPki pki_ = testsupport::make_test_pki(folder_ / "pki", {kDownloadHost, kWebsiteHost});
  vsys::env::ScopedVar trust_{"SSL_CERT_FILE", pki_.ca_certificate.string()};
  vellumo::ScopedWebsiteSettings website_{{std::string("https://") + kWebsiteHost, kDownloadHost}};
  testsupport::CannedHttpServer host_{{},
                                      testsupport::LoopbackHttpServer::Tls{pki_.server_certificate, pki_.server_key}};
  vsys::http::ScopedConnectTo download_route_{kDownloadHost, 443, host_.port()};
  vsys::http::ScopedConnectTo website_route_{kWebsiteHost, 443, host_.port()};
  testsupport::MinisignSigner signer_;
  client_test::Client client_;
  std::shared_ptr<vellumo::PendingWebsiteMacosUpdate> state_ = std::make_shared<vellumo::PendingWebsiteMacosUpdate>();
  vellumo::UpdateInstallSettings settings_;
  std::promise<Clock::time_point> restarted_;
  std::size_t body_bytes_ = 0;
};

using vellumo::DownloadProgress;
using vellumo::WebsiteUpdateProgress;

TEST(WebsiteUpdateInstall, InstallLocationIsComparedComponentByComponent) {
  const std::filesystem::path location = "/opt/Vellumo/Vellumo";
  const struct {
    const char* path;
    bool supported;
  } cases[] = {
      {"/opt/Vellumo/Vellumo", true},
      {"/opt//Vellumo///Vellumo", true},
      {"/opt/./Vellumo/./Vellumo", true},
      {"/home/user/opt/Vellumo/Vellumo", false},
      {"/tmp/Vellumo/Vellumo", false},
      {"/opt/vellumo/Vellumo", false},
      {"/opt/Vellumo/vellumo", false},
      {"/opt/Other/../Vellumo/Vellumo", false},
      {"opt/Vellumo/Vellumo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumo::website_update_install_location_supported(c.path, location), c.supported) << c.path;
  }
  EXPECT_TRUE(vellumo::website_update_install_location_supported(vellumo::install_location()));
}

TEST(WebsiteUpdateInstall, ProgressCountsEveryChunkAndStaysBelowAHundredUntilTheEnd) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const struct {
    const char* name;
    std::optional<std::uint64_t> announced;
    std::vector<std::size_t> chunks;
    std::vector<int> progress;
  } cases[] = {
      {"announced 1000", 1000, {400, 400, 200}, {40, 80, 99}},
      {"no length", std::nullopt, {400, 600}, {0, 0}},
      {"announced zero", 0, {10}, {0}},
      {"more than announced", 10, {5, 20}, {50, 99}},
      {"counters saturate", 10, {kMax, kMax}, {99, 99}},
  };
  for (const auto& c : cases) {
    DownloadProgress counters;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      sum = c.chunks[i] > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                          : sum + c.chunks[i];
      EXPECT_EQ(counters.on_chunk(c.chunks[i], c.announced),
                (WebsiteUpdateProgress{static_cast<std::uint8_t>(c.progress[i]), sum, c.announced}))
          << c.name << " chunk " << i;
    }
    EXPECT_EQ(counters.finished(), (WebsiteUpdateProgress{100, sum, c.announced})) << c.name;
  }
  EXPECT_EQ((WebsiteUpdateProgress{40, 400, 1000}).to_json(),
            R"({"progress":40,"downloadedBytes":400,"totalBytes":1000})");
  EXPECT_EQ((WebsiteUpdateProgress{0, 400, std::nullopt}).to_json(),
            R"({"progress":0,"downloadedBytes":400,"totalBytes":null})");
}

std::string archive_path() { return "/release/linux/Vellumo_9.0.0_" + kArch + ".tar.gz"; }

TEST(WebsiteUpdateInstall, RefusalsBeforeTheDownloadKeepOrDropThePendingUpdateAsTheySay) {
  const struct {
    const char* name;
    std::function<void(InstallRig&)> arrange;
    WebsiteUpdateStatus reply;
    bool still_pending;
  } cases[] = {
      {"a check runs",
       [](InstallRig& rig) { **rig.state().operation.lock() = vellumo::WebsiteUpdateOperation::Checking; },
       WebsiteUpdateStatus::error("busy", "Vellumo is already checking for a signed update."), true},
      {"the executable cannot be found",
       [](InstallRig& rig) {
         rig.settings().running_executable = []() -> fs::path {
           throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
         };
       },
       WebsiteUpdateStatus::error("unavailable",
                                  "Vellumo could not verify its install location: No such file or directory"),
       true},
      {"run from another folder",
       [](InstallRig& rig) { rig.settings().install_location = "/opt/Vellumo/Vellumo"; },
       WebsiteUpdateStatus::error(
           "move_to_applications",
           "Move Vellumo to its install folder (/opt/Vellumo) before installing updates, then reopen it and try again."),
       true},
      {"an archive elsewhere on the download host",
       [](InstallRig& rig) {
         auto taken = vellumo::take_pending_update(rig.state());
         auto update = std::move(*std::get<std::optional<vellumo::SignedUpdate>>(taken));
         update.update.download_url = rig.url("/release/other/Vellumo_9.0.0.tar.gz");
         vellumo::restore_pending_update(rig.state(), std::move(update));
       },
       WebsiteUpdateStatus::error("invalid_update_origin", "The pending update has an untrusted download URL."),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    rig.pend(archive_path(), "archive");
    c.arrange(rig);
    EXPECT_EQ(rig.install(), c.reply);
    EXPECT_EQ(rig.pending(), c.still_pending);
    EXPECT_EQ(rig.host().requests().size(), 0u);
  }
  InstallRig rig;
  EXPECT_EQ(rig.install(),
            WebsiteUpdateStatus::error("no_pending_update", "Check for an update again before installing."));
}

// The check still offers the update; the install leaves a package's install, or one that is not
// the user's (as /opt/Vellumo is not), to the package manager at once: nothing is downloaded
// and the worker keeps running.
TEST(WebsiteUpdateInstall, APackagedInstallOrOneOfAnotherUserIsLeftToThePackageManagerBeforeAnyDownload) {
  const struct {
    const char* name;
    std::function<void(InstallRig&)> arrange;
  } cases[] = {
      {"the package's marker", [](InstallRig& rig) { rig.write_installed(vellumo::package_marker(), "package\n"); }},
      {"another user's folder",
       [](InstallRig& rig) { ASSERT_EQ(::chown(rig.installed().parent_path().c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    const std::string archive = testsupport::gzip_tar(rig.release(kNewApp));
    rig.host().answer(archive_path(), HttpResponse(200, {}, archive));
    c.arrange(rig);
    rig.check_finds(archive_path(), archive);
    const auto pid = rig.start_worker();
    const auto before = rig.tree();
    EXPECT_EQ(rig.install(),
              WebsiteUpdateStatus::error("unavailable",
                                         "In-app updates are not available for a Vellumo installed for the whole "
                                         "system: the system's package manager installs the new version."));
    EXPECT_EQ(rig.host().targets().size(), 1u) << "only the check reached the server";
    EXPECT_TRUE(rig.progress_events().empty());
    EXPECT_EQ(rig.tree(), before);
    EXPECT_TRUE(rig.pending());
    ASSERT_TRUE(rig.client().worker());
    EXPECT_EQ(rig.client().worker()->pid, pid);
  }
}

// The camera's programs know one another by the install's manifest: an update installs only with
// the manifest the install's writer makes of the programs it holds, and the camera's check then
// passes the installed processor as it passed the old one.
TEST(WebsiteUpdateInstall, AnUpdateInstallsOnlyWhenItCarriesTheCodeIdentityOfItsPrograms) {
  const std::string processor = testsupport::read_file("/bin/sleep");  // it runs, to be checked
  const auto named = [](std::vector<TarEntry>& entries, const std::string& name) -> TarEntry& {
    return *std::find_if(entries.begin(), entries.end(), [&](const TarEntry& e) { return e.name == name; });
  };
  const auto drop = [](std::vector<TarEntry>& entries, const std::string& name) {
    std::erase_if(entries, [&](const TarEntry& e) { return e.name == name; });
  };
  const auto unusable_manifest = [](const InstallRig&) {
    return std::string("The update has no usable code-identity manifest: the install manifest ");
  };
  const struct {
    const char* name;
    std::function<void(std::vector<TarEntry>&, const InstallRig&)> edit;
    std::function<std::string(const InstallRig&)> refusal;  // how the reason begins; none: installed
    std::string ending = ".";  // how it ends (a staged file lies in a folder of a random name)
  } cases[] = {
      {"the manifest of its programs", [](std::vector<TarEntry>&, const InstallRig&) {}, nullptr},
      {"no manifest",
       [&](std::vector<TarEntry>& entries, const InstallRig& rig) {
         drop(entries, rig.inside(rig.identity().manifest_path));
       },
       unusable_manifest,
       "/resources/code-identity.json is missing."},
      {"the manifest of another processor",
       [&](std::vector<TarEntry>& entries, const InstallRig& rig) {
         named(entries, rig.inside(rig.identity().processor.install_path)).content = "another processor";
       },
       [](const InstallRig& rig) {
         return "The update's code-identity manifest does not match its " +
                rig.identity().processor.install_path.string() + ".";
       }},
      {"a manifest others may write",
       [&](std::vector<TarEntry>& entries, const InstallRig& rig) {
         named(entries, rig.inside(rig.identity().manifest_path)).mode = 0666;
       },
       unusable_manifest,
       "/resources/code-identity.json can be written by others than its owner."},
      {"a manifest naming a program more",
       [&](std::vector<TarEntry>& entries, const InstallRig& rig) {
         auto& manifest = named(entries, rig.inside(rig.identity().manifest_path));
         auto document = nlohmann::json::parse(manifest.content);
         auto extra = document["programs"][1];
         extra["path"] = (rig.installed().parent_path() / "resources/Other").string();
         document["programs"].push_back(extra);
         manifest.content = document.dump();
       },
       [](const InstallRig& rig) {
         return "The update's code-identity manifest names a program the install does not have: " +
                (rig.installed().parent_path() / "resources/Other").string() + ".";
       }},
      {"no extension",
       [&](std::vector<TarEntry>& entries, const InstallRig& rig) {
         drop(entries, rig.inside(rig.identity().extension.install_path));
       },
       [](const InstallRig& rig) {
         return "The update has no " + rig.identity().extension.install_path.string() + ".";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    auto entries = rig.release(kNewApp, processor);
    c.edit(entries, rig);
    const std::string archive = testsupport::gzip_tar(entries);
    rig.host().answer(archive_path(), HttpResponse(200, {}, archive));
    rig.pend(archive_path(), archive);
    rig.start_worker();
    const auto before = rig.tree();
    auto restarted = rig.restarted();
    const auto reply = rig.install();
    if (!c.refusal) {
      EXPECT_EQ(reply.status, "installed") << reply.message.value_or("");
      ASSERT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      vsys::ProcessOptions options;
      options.argv = {rig.identity().processor.install_path.string(), "30"};
      const vsys::ChildProcess started(options);
      EXPECT_TRUE(code_identity::passes_as(started.pid(), rig.identity().processor, rig.identity()));
      continue;
    }
    EXPECT_EQ(reply.status, "install_failed");
    const std::string expected = "The signed Vellumo update could not be installed: " + c.refusal(rig);
    EXPECT_TRUE(reply.message && reply.message->starts_with(expected) && reply.message->ends_with(c.ending))
        << reply.message.value_or("");
    EXPECT_EQ(rig.tree(), before);
    EXPECT_EQ(testsupport::files_in(rig.installed().parent_path().parent_path()), std::vector<std::string>{"Vellumo"});
    EXPECT_TRUE(rig.pending());
    EXPECT_FALSE(rig.state().installing.load());
    EXPECT_EQ(
        rig.client().wait_for_end(rig.client().start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
        "complete");
  }
}

TEST(WebsiteUpdateInstall, AFailedDownloadKeepsTheUpdateAndNeverTouchesTheWorker) {
  const std::string archive = archive_of_size(1000);
  const testsupport::MinisignSigner other_signer;
  const struct {
    const char* name;
    HttpResponse answer;
    const char* code;
    std::optional<std::string> signature = std::nullopt;
    std::chrono::milliseconds budget = std::chrono::hours(1);
  } cases[] = {
      {"403", HttpResponse(403), "(ACCESS_BLOCKED)"},
      {"407", HttpResponse(407), "(PROXY_AUTHENTICATION)"},
      {"429", HttpResponse(429), "(RATE_LIMITED)"},
      {"redirect off the archive folder",
       HttpResponse(302, {{"Location", "https://downloads.test/other/Vellumo.tar.gz"}}), "(UNEXPECTED_REDIRECT)"},
      {"redirect to another host", HttpResponse(302, {{"Location", "https://updates.test" + archive_path()}}),
       "(UNEXPECTED_REDIRECT)"},
      {"tampered archive", HttpResponse(200, {}, archive.substr(0, 999) + "x"), "(INVALID_UPDATE_SIGNATURE)"},
      {"another key", HttpResponse(200, {}, archive), "(INVALID_UPDATE_SIGNATURE)",
       other_signer.sign(archive, "9.0.0", "Vellumo_9.0.0_" + kArch + ".tar.gz")},
      {"bad Base64", HttpResponse(200, {}, archive), "(INVALID_UPDATE_SIGNATURE)", "not base64!"},
      {"not UTF-8", HttpResponse(200, {}, archive), "(INVALID_UPDATE_SIGNATURE)", testsupport::base64_encoded("\xff\xfe")},
      {"a sixth redirect", HttpResponse(302, {{"Location", "https://downloads.test/release/linux/r1.tar.gz"}}),
       "(UNEXPECTED_REDIRECT)"},
      {"no time left", HttpResponse(200, {}, archive), "(REQUEST_TIMEOUT)", std::nullopt, std::chrono::milliseconds(0)},
  };
  InstallRig rig;
  for (int hop = 1; hop <= 5; ++hop) {
    const auto next = "https://downloads.test/release/linux/r" + std::to_string(hop + 1) + ".tar.gz";
    rig.host().answer("/release/linux/r" + std::to_string(hop) + ".tar.gz", HttpResponse(302, {{"Location", next}}));
  }
  const auto pid = rig.start_worker();
  const auto before = rig.tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.host().answer(archive_path(), c.answer);
    rig.pend(archive_path(), archive, c.signature);
    rig.settings().budget = c.budget;
    const auto reply = rig.install();
    EXPECT_EQ(reply.status, "download_failed");
    EXPECT_TRUE(reply.message && reply.message->ends_with(c.code)) << reply.message.value_or("");
    EXPECT_TRUE(rig.pending());
    EXPECT_EQ(rig.pending_route(), vsys::http::ProxyRoute::Mode::client_default) << "the last attempt's route";
    ASSERT_TRUE(rig.client().worker());
    EXPECT_EQ(rig.client().worker()->pid, pid);
    EXPECT_FALSE(vellumo::processor_is_shutting_down(*rig.client().jobs().lifecycle));
  }
  EXPECT_EQ(rig.tree(), before);
  EXPECT_EQ(rig.download_failures_recorded(), std::size(cases));
  for (const auto& request : rig.host().requests()) {
    EXPECT_EQ(request.headers.count("authorization") + request.headers.count("proxy-authorization"), 0u);
    EXPECT_EQ(request.headers.at("x-channel"), "stable");
  }
}

TEST(WebsiteUpdateInstall, OnlyAnArchiveSignedForTheOfferedNewerReleaseIsInstalled) {
  const std::string offered = "/release/linux/Vellumo_99.0.0_" + kArch + ".tar.gz";
  const struct {
    const char* name;
    std::string version;  // what the signature says
    std::string file;
    std::string status;
  } cases[] = {
      {"an old build offered as 99.0.0", "2.1.5", "Vellumo_99.0.0_" + kArch + ".tar.gz", "download_failed"},
      {"signed for another file", "99.0.0", "Vellumo_2.1.5_" + kArch + ".tar.gz", "download_failed"},
      {"signed for what was offered", "99.0.0", "Vellumo_99.0.0_" + kArch + ".tar.gz", "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    const std::string archive = testsupport::gzip_tar(rig.release(kNewApp));
    rig.host().answer(offered, HttpResponse(200, {}, archive));
    rig.check_finds(offered, archive, "99.0.0", rig.signer().sign(archive, c.version, c.file));
    const auto before = rig.tree();
    auto restarted = rig.restarted();
    const auto reply = rig.install();
    EXPECT_EQ(reply.status, c.status);
    // An install restarts the app whatever the case expected, before the rig goes.
    if (reply.status == "installed") {
      EXPECT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    if (c.status == "installed") {
      EXPECT_EQ(rig.tree().at("Vellumo"), kNewApp);
      continue;
    }
    EXPECT_TRUE(reply.message && reply.message->ends_with("(INVALID_UPDATE_SIGNATURE)")) << reply.message.value_or("");
    EXPECT_EQ(rig.tree(), before);
    EXPECT_TRUE(rig.pending());
    EXPECT_EQ(rig.download_failures_recorded(), 1u);
  }
  // The running version offered again is no update at all: nothing is pending, nothing downloaded.
  InstallRig rig;
  rig.check_finds(offered, "archive", std::string(vellumo::kAppVersion), std::nullopt, "current");
  EXPECT_EQ(rig.install(), WebsiteUpdateStatus::error("no_pending_update", "Check for an update again before installing."));
  EXPECT_EQ(rig.host().targets().size(), 1u);
}

TEST(WebsiteUpdateInstall, ADownloadPastItsLengthOrTheCeilingEndsAtOnceAndLeavesNothing) {
  const std::string archive = archive_of_size(1000);
  constexpr std::size_t kChunk = 400;
  const struct {
    const char* name;
    HttpResponse answer;
    std::size_t most_held;  // what the client may take in before it stops
  } cases[] = {
      {"past its announced length", testsupport::endless_response({{"Content-Length", "1000"}}), 1000 + kChunk},
      {"past the ceiling", testsupport::endless_response({}, false), 3000 + kChunk},
      {"announcing more than the ceiling", HttpResponse(200, {}, std::string(3001, 'a')), 0},
  };
  InstallRig rig;
  rig.settings().chunk_bytes = kChunk;
  rig.settings().max_archive_bytes = 3000;
  rig.settings().budget = std::chrono::seconds(20);  // what an endless answer costs without its cap
  const auto before = rig.tree();
  const auto opt = rig.installed().parent_path().parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.host().answer(archive_path(), c.answer);
    rig.pend(archive_path(), archive);
    const auto reply = rig.install();
    EXPECT_EQ(reply.status, "download_failed");
    EXPECT_TRUE(reply.message && reply.message->ends_with("(INVALID_RESPONSE)")) << reply.message.value_or("");
    EXPECT_LE(rig.body_bytes(), c.most_held);
    EXPECT_TRUE(rig.pending());
    EXPECT_EQ(rig.tree(), before);
    EXPECT_EQ(testsupport::files_in(opt), std::vector<std::string>{"Vellumo"});
  }
  EXPECT_EQ(rig.download_failures_recorded(), std::size(cases));
}

TEST(WebsiteUpdateInstall, ARunningExportRefusesTheInstallAfterTheDownloadAndALaterOneDownloadsAgain) {
  InstallRig rig;
  const std::string archive = testsupport::gzip_tar(rig.release(kNewApp));
  rig.host().answer(archive_path(), HttpResponse(200, {}, archive));
  const auto job = rig.client().start("redact_video", Json{{"input_path", "/in/a.mp4"}},
                                      client_test::script(Json::array({Json{{"wait_for_cancel", 30}}})));
  rig.pend(archive_path(), archive);
  rig.leave_redirect("https://downloads.test/release/linux/stale.tar.gz");  // not taken for this answer's
  const auto before = rig.tree();
  EXPECT_EQ(rig.install(),
            WebsiteUpdateStatus::error("processing_busy",
                                       "Wait for the current processing job to finish before installing an update."));
  EXPECT_TRUE(rig.pending());
  EXPECT_EQ(rig.host().requests().size(), 1u);
  EXPECT_EQ(rig.tree(), before);

  vellumo::request_processing_job_cancellation(rig.client().jobs(), job.job_id);
  ASSERT_EQ(rig.client().wait_for_end(job.job_id).status, "cancelled");
  auto restarted = rig.restarted();
  EXPECT_EQ(rig.install().status, "installed");
  EXPECT_EQ(rig.host().requests().size(), 2u);
  EXPECT_FALSE(rig.client().worker());
  EXPECT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WebsiteUpdateInstall, AnArchiveThatCannotBeInstalledLeavesTheAppAndLetsProcessingResume) {
  const auto hostile = testsupport::gzip_tar(
      {{"Vellumo", TarEntry::Kind::file, "#!/bin/sh\n", 0755}, {"../evil", TarEntry::Kind::file, "x"}});
  InstallRig rig;
  rig.host().answer(archive_path(), HttpResponse(200, {}, hostile));
  rig.pend(archive_path(), hostile);
  rig.start_worker();
  const auto before = rig.tree();
  EXPECT_EQ(rig.install(), WebsiteUpdateStatus::error("install_failed",
                                                      "The signed Vellumo update could not be installed: The update "
                                                      "archive has an entry outside its folder: ../evil"));
  EXPECT_EQ(rig.tree(), before);
  EXPECT_FALSE(fs::exists(rig.installed().parent_path().parent_path() / "evil"));
  EXPECT_TRUE(rig.pending());
  EXPECT_FALSE(rig.state().installing.load());
  EXPECT_FALSE(vellumo::processor_is_shutting_down(*rig.client().jobs().lifecycle));
  EXPECT_EQ(
      rig.client().wait_for_end(rig.client().start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
      "complete");
}

// A hostile update document offers a genuinely signed archive that is not this machine's: the
// other architecture's under this build's entry, or this one's name over another machine's
// app. Either is a signature failure, recorded, and the installed app stays as it was.
TEST(WebsiteUpdateInstall, AnArchiveForAnotherPlatformIsRefusedAndNothingIsInstalled) {
  const std::string other_arch = kArch == "x86_64" ? "aarch64" : "x86_64";
  const auto archive_with = [](const std::string& app) {
    return testsupport::gzip_tar({{"Vellumo", TarEntry::Kind::file, app, 0755}, {"resources/data.txt", TarEntry::Kind::file, "new"}});
  };
  const struct {
    const char* name;
    std::string path;  // offered, and named by the signature
    std::string archive;
    bool worker_stopped;  // the archive got as far as being staged
  } cases[] = {
      {"the other architecture's archive", "/release/linux/Vellumo_9.0.0_" + other_arch + ".tar.gz",
       archive_with(testsupport::executable_for_another_machine("other")), false},
      {"another machine's app under this one's name", archive_path(),
       archive_with(testsupport::executable_for_another_machine("other")), true},
      {"a script for an app", archive_path(), archive_with("#!/bin/sh\necho new\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    rig.host().answer(c.path, HttpResponse(200, {}, c.archive));
    rig.check_finds(c.path, c.archive);
    const auto pid = rig.start_worker();
    const auto before = rig.tree();
    const auto reply = rig.install();
    EXPECT_EQ(reply.status, "download_failed");
    EXPECT_TRUE(reply.message && reply.message->ends_with("(INVALID_UPDATE_SIGNATURE)")) << reply.message.value_or("");
    EXPECT_EQ(rig.tree(), before);
    EXPECT_EQ(testsupport::files_in(rig.installed().parent_path().parent_path()), std::vector<std::string>{"Vellumo"});
    EXPECT_EQ(rig.download_failures_recorded(), 1u);
    EXPECT_TRUE(rig.pending());
    EXPECT_FALSE(rig.state().installing.load());
    if (!c.worker_stopped) {
      ASSERT_TRUE(rig.client().worker());
      EXPECT_EQ(rig.client().worker()->pid, pid);
    }
    // Processing goes on either way.
    EXPECT_EQ(
        rig.client().wait_for_end(rig.client().start("redact_image", Json{{"input_path", "/in/a.png"}}).job_id).status,
        "complete");
  }
}

TEST(WebsiteUpdateInstall, TheCheckedUpdateIsDownloadedWithProgressVerifiedInstalledAndTheAppRestarts) {
  const struct {
    const char* name;
    bool announced;  // the answer's length
    std::vector<std::string> events;
  } cases[] = {
      {"announced length",
       true,
       {R"({"progress":40,"downloadedBytes":400,"totalBytes":1000})",
        R"({"progress":80,"downloadedBytes":800,"totalBytes":1000})",
        R"({"progress":99,"downloadedBytes":1000,"totalBytes":1000})",
        R"({"progress":100,"downloadedBytes":1000,"totalBytes":1000})"}},
      {"no length",
       false,
       {R"({"progress":0,"downloadedBytes":400,"totalBytes":null})",
        R"({"progress":0,"downloadedBytes":800,"totalBytes":null})",
        R"({"progress":0,"downloadedBytes":1000,"totalBytes":null})",
        R"({"progress":100,"downloadedBytes":1000,"totalBytes":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    const std::string archive = archive_of_size(1000, rig.release(kNewApp));
    rig.settings().chunk_bytes = 400;
    // The archive sits behind one redirect on the download host; the install follows it.
    const std::string moved = "/release/linux/Vellumo_9.0.0_" + kArch + "_b.tar.gz";
    rig.host().answer(archive_path(), HttpResponse(302, {{"Location", rig.url(moved)}}));
    rig.host().answer(moved, c.announced
                                 ? HttpResponse(200, {}, archive)
                                 : testsupport::streamed_response({archive.substr(0, 500), archive.substr(500)}));
    rig.check_finds(archive_path(), archive);
    const auto pid = rig.start_worker();
    bool held_back = false;
    std::optional<WebsiteUpdateStatus> check_meanwhile, install_meanwhile;
    rig.settings().install = [&](std::string_view bytes, const fs::path& executable) {
      webshell::ExitRequest quit(std::nullopt);
      vellumo::handle_exit_request(rig.client().shell(), quit);
      held_back = quit.prevented() && rig.state().installing.load();
      check_meanwhile = vellumo::check_website_macos_update(rig.client().shell(), rig.settings().requests);
      install_meanwhile = rig.install();
      vellumo::install_update_archive(bytes, executable);
    };
    auto restarted = rig.restarted();

    EXPECT_EQ(rig.install(), WebsiteUpdateStatus::success("installed", "9.0.0", std::nullopt, std::nullopt,
                                                          "The signed update was installed. Vellumo is restarting."));
    const auto replied = Clock::now();
    EXPECT_EQ(restarted.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(restarted.get() - replied, std::chrono::milliseconds(200));

    EXPECT_EQ(rig.progress_events(), c.events);
    EXPECT_EQ(rig.host().targets().size(), 3u);  // the check's, then the download's two
    EXPECT_EQ(rig.host().targets().back(), moved);
    EXPECT_TRUE(held_back) << "an exit during the install is refused";
    const auto busy = WebsiteUpdateStatus::error("busy", "Vellumo is already downloading or installing an update.");
    EXPECT_EQ(check_meanwhile, busy);
    EXPECT_EQ(install_meanwhile, busy);
    EXPECT_EQ(rig.tree().at("Vellumo"), kNewApp);
    EXPECT_FALSE(rig.pending());
    EXPECT_FALSE(rig.client().worker());
    EXPECT_TRUE(vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(pid)));
    EXPECT_TRUE(vellumo::processor_shutdown_complete(rig.client().jobs()));
    webshell::ExitRequest quit(std::nullopt);
    vellumo::handle_exit_request(rig.client().shell(), quit);
    EXPECT_FALSE(quit.prevented()) << "the restart's exit is not held back";
  }
}

}  // namespace
