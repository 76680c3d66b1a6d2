#include "opener/output_opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "opener/fake/opener_doubles.h"
#include "system/env.h"
#include "system/errors.h"
#include "testsupport.h"

namespace {

using opener::NoSessionBus;
using opener::NoXdgOpen;

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

TEST(OutputOpener, OpenStartsXdgOpenWithTheTargetAlone) {
  opener::RecordingXdgOpen xdg_open;
  opener::desktop_opener()->open("/srv/media/-rf out.mp4");
  opener::desktop_opener()->open("https://vellumo.example/docs");
  // The two children run side by side, so they may record in either order.
  Calls calls = xdg_open.calls(2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{{"/srv/media/-rf out.mp4"}, {"https://vellumo.example/docs"}}));
}

TEST(OutputOpener, OpenWithoutXdgOpenIsAStartFailure) {
  NoXdgOpen none;
  testsupport::expect_error<vsys::OSError>([] { opener::desktop_opener()->open("/srv/media/out.mp4"); },
                                           "Could not start xdg-open: No such file or directory.");
}

TEST(OutputOpener, RevealAsksTheFileManagerOnTheSessionBusWithTheFilesUri) {
  opener::RecordingXdgOpen xdg_open;
  opener::PrivateSessionBus bus;
  opener::FakeFileManager file_manager(bus.address());
  opener::desktop_opener()->reveal("/srv/media/a b#1.mp4");
  EXPECT_EQ(file_manager.shown(1), (Calls{{"file:///srv/media/a%20b%231.mp4"}}));
  EXPECT_EQ(xdg_open.calls(), Calls{});
}

TEST(OutputOpener, RevealStartsAFileManagerTheBusCanActivate) {
  opener::RecordingXdgOpen xdg_open;
  testsupport::TempDir dir;
  // A file manager that starts and leaves a mark; the reveal does not wait for its answer.
  const auto manager = dir.script("file-manager", "touch \"$(dirname \"$0\")/started\"\n");
  opener::PrivateSessionBus bus({{"org.freedesktop.FileManager1", manager}});
  opener::desktop_opener()->reveal("/srv/media/out.mp4");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "started"));
  EXPECT_EQ(xdg_open.calls(), Calls{});
}

TEST(OutputOpener, RevealFallsBackToOpeningTheFolder) {
  {
    SCOPED_TRACE("a session bus without a file manager");
    opener::RecordingXdgOpen xdg_open;
    opener::PrivateSessionBus bus;
    opener::desktop_opener()->reveal("/srv/media/out.mp4");
    EXPECT_EQ(xdg_open.calls(1), (Calls{{"/srv/media"}}));
  }
  {
    SCOPED_TRACE("no session bus");
    opener::RecordingXdgOpen xdg_open;
    NoSessionBus no_bus;
    opener::desktop_opener()->reveal("/out.mp4");
    EXPECT_EQ(xdg_open.calls(1), (Calls{{"/"}}));
  }
}

TEST(OutputOpener, RevealWithNeitherBusNorXdgOpenIsAStartFailure) {
  NoSessionBus no_bus;
  NoXdgOpen none;
  testsupport::expect_error<vsys::OSError>([] { opener::desktop_opener()->reveal("/srv/media/out.mp4"); },
                                           "Could not start xdg-open: No such file or directory.");
}

}  // namespace
