/*
 * Runs _ensure_protected_model against loopback HTTP, HTTPS and proxy servers and checks what is
 * left on disk. A ready target returns at once; otherwise the call checks URL and cancellation,
 * takes the download lock, streams into a temporary file beside the target and installs it only
 * after validation. That is why many tests look at three things together: the target's content,
 * the files beside it and the requests the server saw. Environment variables are changed through
 * ScopedVar, so they are put back when a test ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "http/connect_proxy.h"
#include "loopback_http.h"
#include "system/cancel.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/process.h"
#include "testsupport.h"
#include "veilcore/app/core/model_manager_download.h"

using namespace veilcore;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::CannedHttpServer;
using testsupport::HttpResponse;

namespace {

// LABEL turns up in error messages and as the first progress argument. URL_ENV is named in the
// message about a missing URL, while the address itself is passed separately.
constexpr std::string_view LABEL = "Test";
constexpr std::string_view URL_ENV = "TEST_MODEL_URL";

// Accepts exactly the files that hold `wanted`.
ArtifactValidator holds(std::string wanted) {
  // Captured by value, so the validator stays usable after the argument is gone. Returning means
  // accepted; a rejection is reported by throwing.
  return [wanted](const fs::path& path) {
    if (testsupport::read_file(path) != wanted) throw ModelDownloadError("Test model is not the wanted one");
  };
}

// Starts 0, 131, 11, 142 and repeats only after 251 bytes, so a lost, doubled or swapped piece
// changes the content unless it is displaced by a multiple of 251.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

struct ProgressCall {
  std::string label;
  std::int64_t downloaded;
  std::optional<std::int64_t> total;
  // Lets whole call lists be compared at once, including an absent total against a known one.
  bool operator==(const ProgressCall&) const = default;
};

}  // namespace

TEST(ModelDownload, StreamsIntoPlaceWithOneProgressCallPerChunk) {
  // Two full chunks and a shorter tail. The tail must not exceed one chunk, or there would be more
  // than the three calls expected below.
  const std::string body = pattern(2 * MODEL_DOWNLOAD_CHUNK_BYTES + 524288);
  const std::int64_t size = static_cast<std::int64_t>(body.size());
  HttpResponse without_length{200, {}, body};
  // With the header left out, the size cannot be known ahead and the callback gets no total.
  without_length.automatic_content_length = false;
  // The digits are followed by an x, so the value as a whole is no number. It must count as
  // unknown, not as the digits before the x, and the download must still succeed.
  HttpResponse unreadable_length{200, {{"Content-Length", std::to_string(size) + "x"}}};
  // Holds body by reference, which is sound because body outlives each server started in the loop.
  unreadable_length.stream = [&body](const HttpResponse::Send& send) { send(body); };
  struct Case {
    std::string name;
    HttpResponse answer;
    std::optional<std::int64_t> total;
  };
  for (const auto& c : std::vector<Case>{{"with Content-Length", HttpResponse{200, {}, body}, size},
                                         {"without Content-Length", without_length, std::nullopt},
                                         {"with an unreadable Content-Length", unreadable_length, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    CannedHttpServer server({{"/m.enc", c.answer}});
    // The models folder does not exist yet, so the call has to create it.
    const fs::path target = dir / "models" / "m.enc";
    std::vector<ProgressCall> calls;
    const auto result = _ensure_protected_model(
        LABEL, server.url("/m.enc"), URL_ENV, target,
        {.progress_callback = [&](const std::string& label, std::int64_t downloaded, std::optional<std::int64_t> total) {
          calls.push_back({label, downloaded, total});
        }});
    EXPECT_EQ(result, target);
    EXPECT_EQ(testsupport::read_file(target), body);
    EXPECT_TRUE(testsupport::files_beside(target).empty());
    const std::int64_t chunk = static_cast<std::int64_t>(MODEL_DOWNLOAD_CHUNK_BYTES);
    // The second field is the running total, not the size of the latest chunk, so the last call
    // reports the full size.
    EXPECT_EQ(calls, (std::vector<ProgressCall>{{"Test", chunk, c.total}, {"Test", 2 * chunk, c.total}, {"Test", size, c.total}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Vellumo/1.0");
  }
}

TEST(ModelDownload, AReadyTargetIsReturnedWithoutLockOrNetworkEvenWhenCancelled) {
  testsupport::TempDir dir;
  const auto target = dir.write("m.enc", "model");
  vsys::CancelFlag cancel;
  cancel.set();
  // The empty URL would fail as not configured if the call went past its first check, so getting
  // the target back shows that neither the URL nor the cancel flag was looked at. Without a
  // validator, a file with content is enough.
  EXPECT_EQ(_ensure_protected_model(LABEL, "", URL_ENV, target, {.cancel_event = &cancel}), target);
  // The lock is not even taken: a download running elsewhere does not make this wait.
  std::promise<void> locked;
  // The future returned by std::async waits in its destructor, so the test does not end before the
  // lock is released. The promise is declared earlier and therefore outlives the thread that sets
  // it.
  auto holder = std::async(std::launch::async, [&locked] {
    std::lock_guard held(DOWNLOAD_LOCK_);
    locked.set_value();
    std::this_thread::sleep_for(2s);
  });
  // The clock may start only once the lock is really held. The 1s limit is well below the 2s hold,
  // so a call that waited for the lock would miss it.
  locked.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(_ensure_protected_model(LABEL, "", URL_ENV, target, {.artifact_validator = holds("model")}), target);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ModelDownload, AMissingTargetFailsBeforeAnyConnection) {
  // Only the cancelled case points at this server. The request count at the end shows that
  // cancellation was noticed before connecting.
  CannedHttpServer server({{"/m.enc", HttpResponse{200, {}, "model"}}});
  vsys::CancelFlag cancel;
  cancel.set();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string url;
    // Null stands for a download that nobody can cancel.
    const vsys::CancelSource* cancel_event;
    // Type name and message joined by a colon, the form in which error_of reports an exception.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no file, no URL", [](const fs::path&) {}, "", nullptr,
       "ModelDownloadError: Test model URL is not configured; set TEST_MODEL_URL"},
      // A cut-short transfer of an unchecked model left nothing usable behind.
      {"an empty file", [](const fs::path& t) {
         fs::create_directories(t.parent_path());
         std::ofstream(t).flush();
       }, "", nullptr,
       "ModelDownloadError: Test model URL is not configured; set TEST_MODEL_URL"},
      {"a folder", [](const fs::path& t) { fs::create_directories(t); }, "", nullptr,
       "ModelDownloadError: Test model URL is not configured; set TEST_MODEL_URL"},
      {"cancelled", [](const fs::path&) {}, server.url("/m.enc"), &cancel,
       "ModelDownloadCancelled: Download cancelled."},
      {"no request can be formed", [](const fs::path&) {}, "127.0.0.1/m.enc", nullptr,
       "ValueError: The address is not a valid http or https URL."},
  };
  // An empty file and a folder at the target path both count as missing, so they reach the URL
  // check and give the same message as no file at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path target = dir / "models" / "m.enc";
    c.prepare(target);
    EXPECT_EQ(testsupport::error_of([&] {
                _ensure_protected_model(LABEL, c.url, URL_ENV, target, {.cancel_event = c.cancel_event});
              }),
              c.error);
    // Some cases fail before the models folder is made, and then there is nothing to list.
    if (fs::exists(target.parent_path())) {
      EXPECT_TRUE(testsupport::files_beside(target).empty());
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelDownload, EveryFailureLeavesTheOldTargetAndNoTemporaryFile) {
  // Announces 1000 bytes and delivers 500, so the transfer has to be recognised as incomplete from
  // the header.
  HttpResponse cut_short{200, {{"Content-Length", "1000"}}, std::string(500, 'n')};
  cut_short.automatic_content_length = false;
  // The server is destroyed when the lambda returns, which leaves a URL whose port no longer has
  // this listener.
  const auto closed_port_url = [] {
    CannedHttpServer gone;
    return gone.url("/m.enc");
  }();
  struct Case {
    std::string name;
    HttpResponse answer;
    ModelDownloadProgressCallback progress;
    std::string error;
  };
  // Taking the error as auto keeps its concrete type when thrown. The type decides the outcome: an
  // OSError is reported as a failed download, while a ValueError reaches the caller unchanged.
  const auto failing_progress = [](auto error) {
    return [error](const std::string&, std::int64_t, std::optional<std::int64_t>) { throw error; };
  };
  const std::vector<Case> cases = {
      {"error status", HttpResponse{404}, {}, "ModelDownloadError: Unable to download Test model"},
      {"empty body", HttpResponse{200}, {}, "ModelDownloadError: Downloaded Test model is empty"},
      {"body cut short", cut_short, {}, "ModelDownloadError: Unable to download Test model"},
      {"rejected by the validator", HttpResponse{200, {}, "other model"}, {},
       "ModelDownloadError: Test model is not the wanted one"},
      {"progress callback: file error", HttpResponse{200, {}, "new model"},
       failing_progress(vsys::OSError("No space left on device")), "ModelDownloadError: Unable to download Test model"},
      {"progress callback: other error", HttpResponse{200, {}, "new model"}, failing_progress(vsys::ValueError("stop")),
       "ValueError: stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    CannedHttpServer server({{"/m.enc", c.answer}});
    // The validator below accepts only "new model", so this existing file is not ready and a
    // download starts.
    const auto target = dir.write("m.enc", "old model");
    EXPECT_EQ(testsupport::error_of([&] {
                _ensure_protected_model(LABEL, server.url("/m.enc"), URL_ENV, target,
                                        {.progress_callback = c.progress, .artifact_validator = holds("new model")});
              }),
              c.error);
    // The old file must survive even though it was rejected, because a replacement is installed
    // only after it has passed every step.
    EXPECT_EQ(testsupport::read_file(target), "old model");
    EXPECT_TRUE(testsupport::files_beside(target).empty());
  }
  testsupport::TempDir dir;
  // Stands apart from the table because no server answers here; a refused connection gives the
  // same message as an error status.
  EXPECT_EQ(testsupport::error_of([&] { _ensure_protected_model(LABEL, closed_port_url, URL_ENV, dir / "m.enc"); }),
            "ModelDownloadError: Unable to download Test model");
}

TEST(ModelDownload, TheNetworkFailureIsKeptAsTheCause) {
  CannedHttpServer server({{"/m.enc", HttpResponse{404}}});
  testsupport::TempDir dir;
  try {
    _ensure_protected_model(LABEL, server.url("/m.enc"), URL_ENV, dir / "m.enc");
    FAIL() << "a 404 installed a model";
  } catch (const ModelDownloadError& error) {
    ASSERT_TRUE(error.cause());
    try {
      // Rethrowing is the way to get at the concrete type inside an exception_ptr. The status is
      // found only there, as the outer message does not mention it.
      std::rethrow_exception(error.cause());
    } catch (const vsys::http::HttpError& cause) {
      EXPECT_EQ(cause.status(), 404);
    }
  }
}

TEST(ModelDownload, HttpsIsVerifiedAndNeverDowngradedByARedirect) {
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki");
  CannedHttpServer plain({{"/m.enc", HttpResponse{200, {}, "clear-text model"}}});
  // The plain server has to be running first, since its address goes into the redirect.
  CannedHttpServer secure({{"/m.enc", HttpResponse{200, {}, "sealed model"}},
                           {"/downgrade", HttpResponse{302, {{"Location", plain.url("/m.enc")}}}}},
                          testsupport::LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  // Names the test's own CA as trusted for this scope, so the certificate check can pass without
  // being switched off.
  vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
  const fs::path target = dir / "models" / "m.enc";
  EXPECT_EQ(testsupport::error_of([&] {
              _ensure_protected_model(LABEL, secure.url("/downgrade", "localhost"), URL_ENV, target);
            }),
            "ModelDownloadError: Unable to download Test model");
  EXPECT_FALSE(fs::exists(target));
  // The redirect must be refused before it is followed; fetching the clear-text model and then
  // discarding it would leave a request here.
  EXPECT_TRUE(plain.requests().empty());
  // The same server works without the redirect, so the failure above did not come from the TLS
  // setup.
  _ensure_protected_model(LABEL, secure.url("/m.enc", "localhost"), URL_ENV, target);
  EXPECT_EQ(testsupport::read_file(target), "sealed model");
}

TEST(ModelDownload, ADownloadBehindAnHttpsProxyGoesThroughItsTunnel) {
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki");
  CannedHttpServer secure({{"/m.enc", HttpResponse{200, {}, "proxied model"}}},
                          testsupport::LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  testsupport::LoopbackConnectProxy proxy;
  vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
  // libcurl reads these itself, as it does on a machine behind a proxy.
  vsys::env::ScopedVar https_proxy("https_proxy", proxy.url());
  vsys::env::ScopedVar https_proxy_upper("HTTPS_PROXY", std::nullopt);
  // An exclusion list inherited from the machine could name localhost and send the download past
  // the proxy.
  vsys::env::ScopedVar no_proxy("no_proxy", std::nullopt);
  vsys::env::ScopedVar no_proxy_upper("NO_PROXY", std::nullopt);
  const fs::path target = dir / "models" / "m.enc";
  const std::string url = secure.url("/m.enc", "localhost");
  _ensure_protected_model(LABEL, url, URL_ENV, target);
  EXPECT_EQ(testsupport::read_file(target), "proxied model");
  ASSERT_EQ(proxy.targets().size(), 1u);
  // The proxy sees only host and port. Putting the scheme and path back around them must give the
  // requested URL.
  EXPECT_EQ("https://" + proxy.targets()[0] + "/m.enc", url);
  // The path shows up at the server itself, at the far end of the tunnel.
  EXPECT_EQ(secure.targets(), std::vector<std::string>{"/m.enc"});
}

TEST(ModelDownload, CancellationMidTransferRemovesThePartialFile) {
  // One full chunk, then a trickle that only ends when the client goes away.
  HttpResponse endless{200, {{"Content-Length", std::to_string(64 * MODEL_DOWNLOAD_CHUNK_BYTES)}}};
  endless.stream = [](const HttpResponse::Send& send) {
    // A full chunk is what triggers the first progress call, and that call sets the cancel flag. A
    // false result from send means the client has gone.
    if (!send(pattern(MODEL_DOWNLOAD_CHUNK_BYTES))) return;
    // The 10s cap ends the handler even if the client never disconnects. The test allows only 5s,
    // so a call that merely waited for the server to give up would fail.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until && send("x")) std::this_thread::sleep_for(20ms);
  };
  CannedHttpServer server({{"/m.enc", endless}});
  testsupport::TempDir dir;
  const auto target = dir.write("m.enc", "old model");
  vsys::CancelFlag cancel;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::error_of([&] {
              _ensure_protected_model(LABEL, server.url("/m.enc"), URL_ENV, target,
                                      {.progress_callback = [&](const std::string&, std::int64_t, std::optional<std::int64_t>) {
                                         cancel.set();  // the user presses cancel after the first chunk
                                       },
                                       .cancel_event = &cancel,
                                       .artifact_validator = holds("new model")});
            }),
            "ModelDownloadCancelled: Download cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(testsupport::read_file(target), "old model");
  EXPECT_TRUE(testsupport::files_beside(target).empty());
}

TEST(ModelDownload, TwoThreadsAskingForOneMissingModelDownloadItOnce) {
  std::promise<void> second_caller_waiting;
  // Shared because the handler is copied along with its response, and a plain future cannot be
  // copied.
  auto gate = second_caller_waiting.get_future().share();
  // The 9 is the length of "new model".
  HttpResponse held{200, {{"Content-Length", "9"}}};
  held.stream = [gate](const HttpResponse::Send& send) {
    // The time limit keeps the server from hanging if the test stops before it opens the gate.
    gate.wait_for(5s);
    send("new model");
  };
  CannedHttpServer server({{"/m.enc", held}});
  testsupport::TempDir dir;
  const fs::path target = dir / "m.enc";
  const auto fetch = [&] {
    return _ensure_protected_model(LABEL, server.url("/m.enc"), URL_ENV, target, {.artifact_validator = holds("new model")});
  };
  auto first = std::async(std::launch::async, fetch);
  // Polls for up to 500 x 10ms = 5s. Once the request has arrived, the first caller is inside its
  // download and the second can be started.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  auto second = std::async(std::launch::async, fetch);  // finds the target missing, waits for the lock
  // Gives the second caller time to reach the lock. If it is slower than that, it finds the
  // finished file and the checks still hold.
  std::this_thread::sleep_for(100ms);
  second_caller_waiting.set_value();
  EXPECT_EQ(first.get(), target);
  EXPECT_EQ(second.get(), target);
  // The second caller has to look at the target again once it gets the lock; otherwise it would
  // send a request of its own.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(testsupport::read_file(target), "new model");
}

TEST(ModelDownload, StaleTemporaryFilesBesideTheTargetAreRemoved) {
  testsupport::TempDir dir;
  const std::string hex(32, 'a');
  // Starts a short process and waits for it to end, which yields the id of a process that has
  // finished.
  const auto dead_pid = [] {
    vsys::ProcessOptions options;
    options.argv = {"true"};
    vsys::ChildProcess child(options);
    const pid_t pid = child.pid();
    child.wait();
    return pid;
  }();
  const std::string own_pid = std::to_string(::getpid());
  // Names without a unique part go whatever their age. A .download with a 32-character part is
  // judged by its age, and a .tmp by whether the process whose id it carries is still running.
  const std::vector<std::pair<std::string, bool>> files = {  // name, expected to remain
      {"m.enc.download", false},
      {"m.enc.tmp", false},
      {"m.enc." + hex + ".download", false},  // made old below
      {"m.enc." + std::string(32, 'b') + ".download", true},  // fresh: a download in progress
      {"m.enc." + std::to_string(dead_pid) + "-7-" + hex + ".tmp", false},
      {"m.enc." + own_pid + "-7-" + hex + ".tmp", true},
      {"other.enc." + hex + ".download", true},  // another model's
      {"m.enc.notes", true},
  };
  for (const auto& [name, remains] : files) dir.write(name, "partial");
  // One hour past the limit, to stay clear of the boundary. The times are set after all files are
  // written, since writing would make them fresh again.
  const auto old = fs::file_time_type::clock::now() - STALE_DOWNLOAD_AGE - 1h;
  fs::last_write_time(dir / ("m.enc." + hex + ".download"), old);
  // Just as old as the one that goes, so only its different model name can spare it.
  fs::last_write_time(dir / ("other.enc." + hex + ".download"), old);

  CannedHttpServer server({{"/m.enc", HttpResponse{200, {}, "model"}}});
  // The target itself is not among the files written above, so this call really downloads, and the
  // clean-up is part of that.
  _ensure_protected_model(LABEL, server.url("/m.enc"), URL_ENV, dir / "m.enc");
  for (const auto& [name, remains] : files) EXPECT_EQ(fs::exists(dir / name), remains) << name;
}
