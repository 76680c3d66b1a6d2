// Test helpers: a temporary folder removed at scope end, file helpers, repository paths.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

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
  std::filesystem::path mkdir(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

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

}  // namespace testsupport
