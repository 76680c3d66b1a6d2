/*
 * Tests the updater up to the offer of an update: what the builder accepts, how a failing client
 * hook surfaces, and how much of the metadata answer is read. The first two need no server. The
 * last one answers over loopback HTTPS and counts the bytes the client takes in, so a limit that
 * is applied only after reading everything would show.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback_http.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using vupdater::UpdaterBuilder;
using vupdater::UpdaterConfig;
using vupdater::UpdaterError;
using vupdater::UpdaterFailure;

// A configuration that builds as it stands, so each case below can spoil one thing. Names under
// ".test" are reserved and do not exist in the public DNS.
UpdaterConfig config() { return {"2.1.11", "a2V5", {"linux-x86_64"}, {"https://vellumo.test/api/v1/updater/"}}; }

TEST(Updater, TheBuilderAcceptsOnlyHttpsEndpointsAndAUsableConfiguration) {
  struct Case {
    const char* what;
    std::function<void()> build;
    std::optional<UpdaterFailure> failure;
  };
  // The bad URLs are refused by endpoints() itself, as those two cases do not call build(). A
  // wrong version or an empty key is reported as the kind "other", not as an endpoint fault.
  const std::vector<Case> cases = {
      {"https", [] { UpdaterBuilder(config()).endpoints({"https://vellumo.test/x/"}).build(); }, std::nullopt},
      {"plain http", [] { UpdaterBuilder(config()).endpoints({"http://vellumo.test/x/"}); }, UpdaterFailure::endpoint},
      {"not a URL", [] { UpdaterBuilder(config()).endpoints({"vellumo.test/x/"}); }, UpdaterFailure::endpoint},
      {"no endpoint", [] { UpdaterBuilder(config()).endpoints({}).build(); }, UpdaterFailure::endpoint},
      {"a version that is no semantic version",
       [] {
         auto c = config();
         c.current_version = "2.1";
         UpdaterBuilder(c).build();
       },
       UpdaterFailure::other},
      {"no key",
       [] {
         auto c = config();
         c.public_key.clear();
         UpdaterBuilder(c).build();
       },
       UpdaterFailure::other},
  };
  for (const auto& c : cases) {
    std::optional<UpdaterFailure> failure;
    try {
      c.build();
    } catch (const UpdaterError& error) {
      failure = error.failure();
    }
    EXPECT_EQ(failure, c.failure) << c.what;
  }
}

TEST(Updater, AHookThatFailsEndsTheCheckAsAnUpdaterError) {
  // The hook runs before anything is sent: nothing listens at this name.
  const auto updater = UpdaterBuilder(config())
                           .client_hook([](vsys::http::Request& request) {
                             // The hook sees the request with its default header already in place,
                             // so it can change or replace it.
                             EXPECT_EQ(request.headers, (vsys::http::Headers{{"Accept", "application/json"}}));
                             throw std::runtime_error("route state poisoned");
                           })
                           .build();
  try {
    updater.check();
    ADD_FAILURE() << "the check went on";
  } catch (const UpdaterError& error) {
    // The hook threw a plain runtime_error. Callers get an UpdaterError of kind "other" with the
    // text kept, so one catch clause covers the check.
    EXPECT_EQ(error.failure(), UpdaterFailure::other);
    EXPECT_STREQ(error.what(), "route state poisoned");
  }
}

TEST(Updater, TheDocumentIsReadUpToItsCapAndALongerAnswerEndsThereAsAnInvalidOne) {
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki");
  vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
  testsupport::CannedHttpServer host({}, testsupport::LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  // A valid document padded with blanks to exactly the cap, and the same one byte longer.
  const std::string document =
      R"({"version": "9.0.0", "url": "https://d.test/release/linux/a.tar.gz", "signature": "c2ln"})";
  // JSON allows blanks after the document, so the padded text stays valid and the size alone is
  // tested. Its signature is only a placeholder string: the check offers the update without
  // verifying it.
  const std::string padded = document + std::string(vupdater::kMaxDocumentBytes - document.size(), ' ');
  host.answer("/full/", testsupport::HttpResponse(200, {}, padded));
  host.answer("/over/", testsupport::HttpResponse(200, {}, padded + " "));
  host.answer("/endless/", testsupport::endless_response());
  // Announces one byte more than the cap, so the length header is enough to refuse it.
  host.answer("/announced/", testsupport::endless_response(
                                 {{"Content-Length", std::to_string(vupdater::kMaxDocumentBytes + 1)}}, false));
  // The answer one byte too long can be taken in whole, since it ends there. The endless one may
  // overshoot by a single read of kDocumentChunkBytes before the client has to stop.
  const struct {
    const char* path;
    bool offered;
    std::size_t most_held;  // what the client may have taken in
  } cases[] = {
      {"/full/", true, vupdater::kMaxDocumentBytes},
      {"/over/", false, vupdater::kMaxDocumentBytes + 1},
      {"/endless/", false, vupdater::kMaxDocumentBytes + vupdater::kDocumentChunkBytes},
      {"/announced/", false, 0},  // refused before its body
  };
  for (const auto& c : cases) {
    std::size_t held = 0;
    auto updater = UpdaterBuilder(config())
                       .endpoints({host.url(c.path, "localhost")})
                       .timeout(std::chrono::seconds(20))
                       .client_hook([&held](vsys::http::Request& request) {
                         // The counter is captured by reference and declared inside the loop,
                         // ahead of the updater, so it outlives the request and starts at zero for
                         // each path.
                         request.on_body_bytes = [&held](std::size_t length) { held += length; };
                       })
                       .build();
    try {
      EXPECT_EQ(updater.check().has_value(), c.offered) << c.path;
    } catch (const UpdaterError& error) {
      EXPECT_FALSE(c.offered) << c.path << ": " << error.what();
      // An oversized answer counts as an invalid document, the kind a caller sees for bad
      // metadata, and not as too_large, which the archive download uses.
      EXPECT_EQ(error.failure(), UpdaterFailure::metadata) << c.path << ": " << error.what();
    }
    EXPECT_LE(held, c.most_held) << c.path;
  }
}

}  // namespace
