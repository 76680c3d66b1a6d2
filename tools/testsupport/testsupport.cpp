#include "testsupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

// Test programs run jobs in process, so they ignore SIGPIPE as the processor does: an encoder
// that dies or is stopped mid-write is then an error of the write, not the end of the program.
const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);

}  // namespace

std::filesystem::path source_dir() { return VELLUMO_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VELLUMO_BINARY_DIR; }

TempDir::TempDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "vellumo-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::path(buffer.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel, std::string_view content) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + full.string());
  return full;
}

std::filesystem::path TempDir::mkdir(const std::filesystem::path& rel) const {
  const auto full = path_ / rel;
  std::filesystem::create_directories(full);
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code missing;
  for (std::filesystem::directory_iterator it(folder, missing), end; !missing && it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> files_beside(const std::filesystem::path& target) {
  std::vector<std::string> names = files_in(target.parent_path());
  std::erase(names, target.filename().string());
  return names;
}

}  // namespace testsupport
