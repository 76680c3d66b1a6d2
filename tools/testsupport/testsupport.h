// Test helpers: a temporary folder removed at scope end, file helpers, repository paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "system/errors.h"

namespace testsupport {

// The repository root and the build tree, for fixtures and built programs.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to path()/rel, creating parent folders; returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;
  // The same as an executable shell script: "#!/bin/sh", then `body`.
  std::filesystem::path script(const std::filesystem::path& rel, std::string_view body) const;
  std::filesystem::path mkdir(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

// A temporary folder made VELLUMO_USER_DATA_DIR for the rest of the process and removed at its
// end; the processor fixes its paths on first use, so a program calls this before any engine.
const std::filesystem::path& temporary_user_data_dir();

// Process-wide settings a test file fixes before anything reads them (variables and folders read
// once per process): `setup` runs before the first test, and only when the program is about to run
// a test of `file` (the test's __FILE__), so the other files of its program keep the defaults.
// True, for a namespace-scope constant.
bool before_tests_of(const char* file, std::function<void()> setup);

std::string read_file(const std::filesystem::path& path);

// The id of a child that has already ended and been reaped: a process that no longer exists.
long long dead_pid();

// A child of a process as /proc tells of it: its id, its state ('T' stopped, 'Z' ended and not
// reaped...) and its arguments.
struct ChildProcessInfo {
  long long pid = 0;
  char state = '?';
  std::vector<std::string> argv;
};
// The children of `parent` (this process by default) that are still there, reaped or not.
std::vector<ChildProcessInfo> children_of(long long parent = 0);

// A FIFO put where `file` was, in one rename, as anyone who may write in its folder could do
// between a check of the name and its use. An open of it for reading without O_NONBLOCK waits
// for a writer for ever; release_fifo_readers lets such a waiter go, so a test that finds one
// fails instead of hanging.
void swap_for_fifo(const std::filesystem::path& file);
void release_fifo_readers(const std::filesystem::path& fifo);

// A program of tools/testsupport/fakes (stand-ins for ffmpeg and the like).
std::filesystem::path fake_program(const std::string& name);

// The names of everything in a folder, sorted (none when it does not exist).
std::vector<std::string> files_in(const std::filesystem::path& folder);

// The names of everything in the target's folder except the target itself (none when the
// folder does not exist): what a file operation left beside its output.
std::vector<std::string> files_beside(const std::filesystem::path& target);

// Expects `call` to throw `Error` whose message is exactly `message`.
template <typename Error, typename Call>
void expect_error(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

// What `call` writes to standard error (log lines included).
template <typename Call>
std::string stderr_of(Call&& call) {
  ::testing::internal::CaptureStderr();
  call();
  return ::testing::internal::GetCapturedStderr();
}

// "<kind>: <message>" of the vsys::Error that `call` throws, or "no error" when it returns;
// for tables of expected failures.
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const vsys::Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
  return "no error";
}

}  // namespace testsupport
