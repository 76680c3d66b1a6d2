#include "updater/updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vupdater::UpdaterBuilder;
using vupdater::UpdaterConfig;
using vupdater::UpdaterError;
using vupdater::UpdaterFailure;

UpdaterConfig config() { return {"2.1.11", "a2V5", {"linux-x86_64"}, {"https://vellumo.test/api/v1/updater/"}}; }

TEST(Updater, TheBuilderAcceptsOnlyHttpsEndpointsAndAUsableConfiguration) {
  struct Case {
    const char* what;
    std::function<void()> build;
    std::optional<UpdaterFailure> failure;
  };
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
                             EXPECT_EQ(request.headers, (vsys::http::Headers{{"Accept", "application/json"}}));
                             throw std::runtime_error("route state poisoned");
                           })
                           .build();
  try {
    updater.check();
    ADD_FAILURE() << "the check went on";
  } catch (const UpdaterError& error) {
    EXPECT_EQ(error.failure(), UpdaterFailure::other);
    EXPECT_STREQ(error.what(), "route state poisoned");
  }
}

}  // namespace
