#include "website_updater/website_update_install.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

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
  EXPECT_EQ((WebsiteUpdateProgress{40, 400, 1000}).to_json(), R"({"progress":40,"downloadedBytes":400,"totalBytes":1000})");
  EXPECT_EQ((WebsiteUpdateProgress{0, 400, std::nullopt}).to_json(), R"({"progress":0,"downloadedBytes":400,"totalBytes":null})");
}

}  // namespace
