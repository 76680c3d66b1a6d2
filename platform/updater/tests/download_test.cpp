/*
 * Runs the archive download against a loopback HTTPS server with canned answers. The fixture makes
 * the certificates, signs a 1000-byte archive and builds the offered update; each test registers
 * answers by path, calls the download with a chunk size and a ceiling, and looks at the bytes, the
 * chunk callback, the request headers or the kind of error. The signatures are real ones, so a
 * download that succeeds here has passed verification too.
 */
#include "updater/download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_http.h"
#include "minisign_signer.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using testsupport::HttpResponse;

// A release archive of 1000 bytes on a loopback HTTPS host the process trusts.
class DownloadHost : public testing::Test {
 protected:
  // The order of these members matters: the certificates are written into the folder, and both the
  // trust variable and the host take their paths from the certificates. Members are initialised in
  // the order of declaration.
  testsupport::TempDir dir_;
  testsupport::TestPki pki_ = testsupport::make_test_pki(dir_ / "pki");
  vsys::env::ScopedVar trust_{"SSL_CERT_FILE", pki_.ca_certificate.string()};
  testsupport::MinisignSigner signer_;
  std::string archive_ = std::string(1000, 'a');
  testsupport::CannedHttpServer host_{{},
                                      testsupport::LoopbackHttpServer::Tls{pki_.server_certificate, pki_.server_key}};

  // 9.0.0 offered to 2.1.11 at `path`, signed for its file name.
  vupdater::Update update(const std::string& path) const {
    vupdater::Update update;
    update.current_version = "2.1.11";
    update.version = "9.0.0";
    update.download_url = host_.url(path, "localhost");
    // The part after the last slash, so "/release/a.tar.gz" is signed as "a.tar.gz".
    update.file_name = path.substr(path.rfind('/') + 1);
    update.signed_file_suffix = ".tar.gz";
    // Signs the fixture's own archive whatever the host answers at this path, so a path that
    // serves other bytes fails verification.
    update.signature = signer_.sign(archive_, update.version, update.file_name);
    update.public_key = signer_.public_key_base64();
    update.timeout = std::chrono::seconds(20);
    return update;
  }
};

// 2^30 bytes, far above the 1000 of the archive, for the tests where the ceiling must not decide.
constexpr std::uint64_t kNoCeiling = 1 << 30;

TEST_F(DownloadHost, HandsOverEveryChunkWithTheAnnouncedLengthThenTheVerifiedArchive) {
  host_.answer("/release/announced.tar.gz", HttpResponse(200, {}, archive_));
  // The body is sent as 300 and 700 bytes, yet the callback below must see 400, 400 and 200:
  // chunks follow the size asked for, not the pieces of the transfer.
  host_.answer("/release/streamed.tar.gz",
               testsupport::streamed_response({archive_.substr(0, 300), archive_.substr(300)}));
  using Chunk = std::pair<std::size_t, std::optional<std::uint64_t>>;
  // Each chunk is its length with the announced total. A streamed answer names no length, so the
  // total stays empty.
  const struct {
    const char* path;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"/release/announced.tar.gz", {{400, 1000}, {400, 1000}, {200, 1000}}},
      {"/release/streamed.tar.gz", {{400, std::nullopt}, {400, std::nullopt}, {200, std::nullopt}}},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> chunks;
    const auto bytes = vupdater::download(
        update(c.path), [&chunks](std::size_t length, auto announced) { chunks.emplace_back(length, announced); }, 400,
        kNoCeiling);
    EXPECT_EQ(bytes, archive_) << c.path;
    EXPECT_EQ(chunks, c.chunks) << c.path;
  }
  // The update of this test sets no headers, so this is the default the download adds itself.
  EXPECT_EQ(host_.requests().at(0).headers.at("accept"), "application/octet-stream");
}

TEST_F(DownloadHost, SendsTheUpdatesHeadersThroughItsClientHook) {
  host_.answer("/release/a.tar.gz", HttpResponse(200, {}, archive_));
  auto offered = update("/release/a.tar.gz");
  // The lower-case name must replace the default Accept, since header names do not depend on case.
  offered.headers = {{"accept", "application/x-gzip"}, {"X-Channel", "stable"}};
  // The hook gets the request after it is built and before it is sent, so what it adds reaches the
  // host.
  offered.client_hook = [](vsys::http::Request& request) { request.headers.emplace_back("X-Hooked", "yes"); };
  EXPECT_EQ(vupdater::download(offered, {}, vupdater::kDownloadChunkBytes, kNoCeiling), archive_);
  const auto seen = host_.requests().at(0).headers;
  EXPECT_EQ(seen.at("accept"), "application/x-gzip");
  EXPECT_EQ(seen.at("x-channel"), "stable");
  EXPECT_EQ(seen.at("x-hooked"), "yes");
}

TEST_F(DownloadHost, RefusedRequestsAndBadArchivesAreUpdaterErrors) {
  for (const int status : {302, 403, 407, 429}) host_.answer("/" + std::to_string(status), HttpResponse(status));
  // Drops the first byte and appends another, which keeps the length at 1000: the signature alone
  // can tell the difference.
  host_.answer("/tampered", HttpResponse(200, {}, archive_.substr(1) + "b"));
  host_.answer("/release/Vellumo_9.0.0_aarch64.tar.gz", HttpResponse(200, {}, archive_));
  const struct {
    std::string path;
    vupdater::UpdaterFailure failure;
    std::string message;
  } cases[] = {
      {"/302", vupdater::UpdaterFailure::status, "Download request failed with status: 302 Found"},
      {"/403", vupdater::UpdaterFailure::status, "Download request failed with status: 403 Forbidden"},
      {"/407", vupdater::UpdaterFailure::status,
       "Download request failed with status: 407 Proxy Authentication Required"},
      {"/429", vupdater::UpdaterFailure::status, "Download request failed with status: 429 Too Many Requests"},
      {"/tampered", vupdater::UpdaterFailure::signature_mismatch, "The update does not match its signature."},
      // Genuinely signed, but for the other architecture.
      {"/release/Vellumo_9.0.0_aarch64.tar.gz", vupdater::UpdaterFailure::signature_release,
       "The update signature is for another platform."},
  };
  for (const auto& c : cases) {
    bool chunk_seen = false;
    auto offered = update(c.path);
    // Neither "tampered" nor the aarch64 name ends in this suffix. The first must still be
    // reported as a mismatch, so the bytes are verified before the release comment is judged.
    offered.signed_file_suffix = "_x86_64.tar.gz";
    try {
      vupdater::download(offered, [&chunk_seen](auto, auto) { chunk_seen = true; }, vupdater::kDownloadChunkBytes,
                         kNoCeiling);
      ADD_FAILURE() << c.path << " downloaded";
    } catch (const vupdater::UpdaterError& error) {
      EXPECT_EQ(error.failure(), c.failure) << c.path;
      EXPECT_EQ(error.what(), c.message) << c.path;
    }
    // A refused status must end the download before the callback runs, while the two answers with
    // status 200 are read in full and fail only afterwards.
    EXPECT_EQ(chunk_seen, c.path == "/tampered" || c.path.ends_with("aarch64.tar.gz")) << c.path;
  }
}

TEST_F(DownloadHost, ReadsAtMostTheAnnouncedLengthOrTheCeilingAndRefusesALargerAnnouncementAtOnce) {
  constexpr std::size_t kChunk = 400;
  const std::string length = std::to_string(archive_.size());
  host_.answer("/release/exact.tar.gz", HttpResponse(200, {}, archive_));
  host_.answer("/release/streamed.tar.gz", testsupport::streamed_response({archive_}));
  // Chunked framing lets a host send on past the length it announced.
  host_.answer("/release/past.tar.gz", testsupport::endless_response({{"Content-Length", length}}));
  host_.answer("/release/endless.tar.gz", testsupport::endless_response({}, false));
  // One byte over the ceiling of 1000 used for it, with a body that does not end, so the header by
  // itself has to bring the refusal.
  host_.answer("/release/announced.tar.gz", testsupport::endless_response({{"Content-Length", "1001"}}, false));
  // A ceiling equal to the size still passes. Where the excess shows only while reading, one
  // further chunk is allowed for: 1000 + 400 = 1400 bytes past the announced length, 3000 + 400 =
  // 3400 past the ceiling.
  const struct {
    const char* path;
    std::uint64_t ceiling;
    bool downloaded;
    std::size_t most_held;  // what the client may have taken in
  } cases[] = {
      {"/release/exact.tar.gz", 1000, true, 1000},
      {"/release/streamed.tar.gz", 1000, true, 1000},
      {"/release/past.tar.gz", kNoCeiling, false, 1000 + kChunk},
      {"/release/endless.tar.gz", 3000, false, 3000 + kChunk},
      {"/release/announced.tar.gz", 1000, false, 0},  // refused before its body
  };
  for (const auto& c : cases) {
    auto offered = update(c.path);
    std::size_t held = 0;
    offered.client_hook = [&held](vsys::http::Request& request) {
      // Counts what the client takes in from the network, which the callback for verified chunks
      // or the returned bytes would not show for a refused download.
      request.on_body_bytes = [&held](std::size_t piece) { held += piece; };
    };
    try {
      EXPECT_EQ(vupdater::download(offered, {}, kChunk, c.ceiling), archive_) << c.path;
      EXPECT_TRUE(c.downloaded) << c.path;
    } catch (const vupdater::UpdaterError& error) {
      EXPECT_FALSE(c.downloaded) << c.path << ": " << error.what();
      EXPECT_EQ(error.failure(), vupdater::UpdaterFailure::too_large) << c.path << ": " << error.what();
    }
    // Stands after the try block so that the limit is checked for successes and refusals alike.
    EXPECT_LE(held, c.most_held) << c.path;
  }
}

}  // namespace
