/*
 * Exercises the real desktop opener against recording doubles and checks both what reached them
 * and the error text that came back. The doubles are set up before the opener is called, because
 * it looks up the session bus from the environment on every reveal. Tests of reveal watch two
 * ends, the file manager and the default application, since the second is the fallback for the
 * first.
 */
#include "opener/output_opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "opener/fake/opener_doubles.h"
#include "system/env.h"
#include "system/errors.h"
#include "testsupport.h"

namespace {

using opener::NoSessionBus;
using opener::RecordingDefaultApp;

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

TEST(OutputOpener, OpenHandsFilesAndPagesToTheirDefaultApplication) {
  RecordingDefaultApp app;
  testsupport::TempDir dir;
  // Each inner list holds the arguments of one start, so a path split at its space would show as
  // two entries.
  const auto video = dir.write("-rf out.mp4", "x");
  opener::desktop_opener()->open(video.string());
  opener::desktop_opener()->open("https://vellumo.example/docs");
  // The two applications run side by side, so they may record in either order.
  Calls calls = app.calls(2);
  // '/' sorts before 'h', so the video's path comes first whichever application recorded first.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{{video.string()}, {"https://vellumo.example/docs"}}));
}

TEST(OutputOpener, WhatTheDesktopCannotOpenIsAnErrorWithItsAnswer) {
  RecordingDefaultApp app;
  testsupport::TempDir dir;
  const auto notes = dir.write("notes.txt", "nothing opens text here");
  const auto video = dir.write("out.mp4", "x");
  struct Case {
    const char* what;
    std::string target;
    bool program_gone;
    std::string message;  // its start
  };
  // The desktop words its refusal differently for a file without an application and for a URL
  // scheme without one, so both kinds appear with the program present and with it gone.
  const std::vector<Case> cases = {
      {"a type no application takes", notes.string(), false, "No application is registered as handling this file"},
      {"a page scheme no application takes", "ftp://vellumo.example/docs", false, "Operation not supported"},
      // The desktop passes over an application whose program is gone, as if there were none.
      {"the video application's program gone", video.string(), true, "No application is registered as handling this file"},
      {"the browser's program gone", "https://vellumo.example/docs", true, "Operation not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round, so the program is back in place before the next case.
    std::optional<RecordingDefaultApp::Missing> gone;
    if (c.program_gone) gone.emplace();
    const auto message = testsupport::error_of([&] { opener::desktop_opener()->open(c.target); });
    EXPECT_TRUE(message.starts_with("OSError: " + c.message)) << message;
  }
  EXPECT_EQ(app.calls(), Calls{});
}

TEST(OutputOpener, RevealIsDoneWhenTheFileManagerAnswersThatItShowsTheFile) {
  RecordingDefaultApp app;
  opener::PrivateSessionBus bus;
  opener::FakeFileManager file_manager(bus.address());
  // The file need not exist: its path is only turned into a URI. The space becomes %20 and '#'
  // becomes %23, as a bare '#' would start a fragment.
  opener::desktop_opener()->reveal("/srv/media/a b#1.mp4");
  EXPECT_EQ(file_manager.shown(1), (Calls{{"file:///srv/media/a%20b%231.mp4"}}));
  EXPECT_EQ(app.calls(), Calls{});
}

TEST(OutputOpener, WithoutAFileManagerThatShowsTheFileRevealOpensItsFolder) {
  testsupport::TempDir dir;
  const auto folder = dir.mkdir("media");
  // A file manager the bus can start, which leaves a mark and fails without ever answering.
  const auto silent = dir.script("file-manager", "touch \"$(dirname \"$0\")/started\"\nexit 1\n");
  struct Case {
    const char* what;
    bool bus;
    bool refusing_file_manager;
    bool activatable_file_manager;
  };
  // Each case leaves the file manager's path at another point: ShowItems refused, a name that is
  // activatable but never owned, a name neither owned nor activatable, and no connection at all.
  const std::vector<Case> cases = {
      {"a file manager that refuses", true, true, false},
      {"a file manager that starts and fails", true, false, true},
      {"a session bus without a file manager", true, false, false},
      {"no session bus", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder per case starts with an empty log, so exactly one start is expected each
    // time.
    RecordingDefaultApp app;
    std::optional<opener::PrivateSessionBus> bus;
    std::optional<NoSessionBus> no_bus;
    // Declared after the bus so that it is destroyed first, while its connection still has a
    // daemon.
    std::optional<opener::FakeFileManager> file_manager;
    if (c.bus) {
      bus.emplace(c.activatable_file_manager ? opener::PrivateSessionBus::Services{{"org.freedesktop.FileManager1", silent}}
                                             : opener::PrivateSessionBus::Services{});
      if (c.refusing_file_manager) file_manager.emplace(bus->address(), true);
    } else {
      no_bus.emplace();
    }
    opener::desktop_opener()->reveal(folder / "out.mp4");
    EXPECT_EQ(app.calls(1), (Calls{{folder.string()}}));
    if (file_manager) {
      // The refusing file manager was asked once, so the folder was opened after a refusal and not
      // instead of asking.
      EXPECT_EQ(file_manager->shown(1).size(), 1u);
    }
    if (c.activatable_file_manager) {
      EXPECT_TRUE(std::filesystem::exists(dir / "started"));
    }
  }
}

TEST(OutputOpener, RevealWithNeitherAFileManagerNorAFolderApplicationIsAnError) {
  RecordingDefaultApp app;
  testsupport::TempDir dir;
  NoSessionBus no_bus;
  // The same program opens folders, so with it gone the fallback fails too, and the error is the
  // one from opening the folder.
  RecordingDefaultApp::Missing gone;
  const auto message = testsupport::error_of([&] { opener::desktop_opener()->reveal(dir / "out.mp4"); });
  EXPECT_EQ(message, "OSError: No application is registered as handling this file");
}

}  // namespace
