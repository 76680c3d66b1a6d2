#include "dialogs/output_file_actions.h"

#include <gtest/gtest.h>

#include "opener/fake/opener_doubles.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using opener::NoSessionBus;
using opener::RecordingDefaultApp;

using vellumo::OutputFileActionResult;
using Calls = std::vector<std::vector<std::string>>;

void expect_result(const OutputFileActionResult& got, bool ok, const std::string& status, const std::string& path,
                   const std::string& message) {
  EXPECT_EQ(got.ok, ok);
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.path, path);
  EXPECT_EQ(got.message, message);
}

// Runs in `folder` while it lives.
struct InFolder {
  explicit InFolder(const std::filesystem::path& folder) : saved(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(saved); }
  std::filesystem::path saved;
};

TEST(OutputFileActions, OpenGivesTheDefaultApplicationTheAbsolutePathSoADashNameIsNoOption) {
  testsupport::TempDir dir;
  dir.write("-rf.mp4", "x");
  RecordingDefaultApp app;
  InFolder here(dir.path());
  expect_result(vellumo::open_output_file(*opener::desktop_opener(), "-rf.mp4"), true, "opened", "-rf.mp4",
                "Output opened.");
  EXPECT_EQ(app.calls(1), (Calls{{(dir / "-rf.mp4").string()}}));
}

TEST(OutputFileActions, AMissingOrNonFilePathStartsNothing) {
  testsupport::TempDir dir;
  const auto folder = dir.mkdir("out.mp4");
  const auto deleted = dir.write("gone.mp4", "x");
  std::filesystem::remove(deleted);
  RecordingDefaultApp app;
  for (const auto act : {vellumo::open_output_file, vellumo::reveal_output_file}) {
    expect_result(act(*opener::desktop_opener(), deleted.string()), false, "missing", deleted.string(),
                  "Output file is unavailable: No such file or directory");
    expect_result(act(*opener::desktop_opener(), folder.string()), false, "invalid", folder.string(),
                  "Output path is not a file.");
  }
  EXPECT_EQ(app.calls(), Calls{});
}

// What nothing on the desktop opens is said as a failure, in the desktop's words.
TEST(OutputFileActions, WhatTheDesktopDoesNotOpenFailsWithItsAnswer) {
  testsupport::TempDir dir;
  const auto notes = dir.write("notes.txt", "no application opens text here");
  const auto video = dir.write("out.mp4", "x");
  RecordingDefaultApp app;
  expect_result(vellumo::open_output_file(*opener::desktop_opener(), notes.string()), false, "failed",
                notes.string(), "Failed to open output: No application is registered as handling this file");
  NoSessionBus no_bus;
  RecordingDefaultApp::Missing gone;
  const auto reveal = vellumo::reveal_output_file(*opener::desktop_opener(), video.string());
  EXPECT_FALSE(reveal.ok);
  EXPECT_EQ(reveal.status, "failed");
  const auto message = reveal.message.value_or("");
  EXPECT_EQ(message, "Failed to show output in folder: No application is registered as handling this file");
  EXPECT_EQ(app.calls(), Calls{});
}

TEST(OutputFileActions, RevealShowsTheFileInTheFileManagerOrOpensItsFolder) {
  testsupport::TempDir dir;
  const auto file = dir.write("a b.mp4", "x");
  RecordingDefaultApp app;
  {
    opener::PrivateSessionBus bus;
    opener::FakeFileManager file_manager(bus.address());
    expect_result(vellumo::reveal_output_file(*opener::desktop_opener(), file.string()), true, "revealed",
                  file.string(), "Output shown in folder.");
    EXPECT_EQ(file_manager.shown(1), (Calls{{"file://" + dir.path().string() + "/a%20b.mp4"}}));
  }
  NoSessionBus no_bus;
  expect_result(vellumo::reveal_output_file(*opener::desktop_opener(), file.string()), true, "revealed",
                file.string(), "Output shown in folder.");
  EXPECT_EQ(app.calls(1), (Calls{{dir.path().string()}}));
}

TEST(OutputFileActions, PathTextReplacesBytesThatAreNotUtf8) {
  const auto got = vellumo::output_file_action(false, "missing", std::filesystem::path("/m/caf\xE9.mp4"), "gone");
  EXPECT_EQ(got.path, "/m/caf\xEF\xBF\xBD.mp4");
  EXPECT_EQ(got.message, "gone");
}

}  // namespace
