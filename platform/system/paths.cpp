#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "env.h"
#include "errors.h"

namespace vsys {

std::filesystem::path home_dir() {
  if (auto home = env::get_non_empty("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) {
    const auto rest = path.find_first_not_of('/', 1);
    return rest == std::string::npos ? home_dir() : home_dir() / path.substr(rest);
  }
  return path;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) absolute = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) throw OSError("Cannot resolve " + path.string() + ": " + ec.message());
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool entry_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool is_folder(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace vsys
