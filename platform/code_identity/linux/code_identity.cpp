// Identity from /proc: the executable's path and inode as the kernel holds them, its digest read
// through /proc/<pid>/exe (the running file even when its path was replaced), and the process
// pinned first so that a pid reused during the check is not mistaken for the process asked about.
#include "code_identity/code_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>

#include "code_identity/manifest.h"
#include "system/errors.h"
#include "system/pinned_process.h"
#include "system/sha256.h"

namespace code_identity {
namespace {

using FileKey = std::tuple<dev_t, ino_t, off_t, long long, long long, long long, long long>;

FileKey key_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::mutex digest_mutex;
std::map<FileKey, std::string> digests;  // guarded by digest_mutex
constexpr std::size_t kDigestCacheLimit = 64;

std::optional<std::string> digest_of(const std::string& exe, const struct stat& running) {
  const FileKey key = key_of(running);
  {
    std::lock_guard lock(digest_mutex);
    if (const auto it = digests.find(key); it != digests.end()) return it->second;
  }
  std::string digest;
  try {
    digest = vsys::sha256_file_hex(exe);
  } catch (const vsys::Error&) {
    return std::nullopt;
  }
  // A file that changed while it was read has no digest worth keeping.
  struct stat after {};
  if (::stat(exe.c_str(), &after) != 0 || key_of(after) != key) return std::nullopt;
  std::lock_guard lock(digest_mutex);
  if (digests.size() >= kDigestCacheLimit) digests.clear();
  digests.emplace(key, digest);
  return digest;
}

}  // namespace

std::optional<ProcessCode> identify(pid_t pid, const IdentitySettings& settings) {
  if (pid <= 0) return std::nullopt;
  const auto pinned = vsys::PinnedProcess::pin(pid);
  if (!pinned) return std::nullopt;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code error;
  ProcessCode code;
  code.executable = std::filesystem::read_symlink(exe, error);
  struct stat running {};
  if (error || ::stat(exe.c_str(), &running) != 0) return std::nullopt;

  if (const auto manifest = read_manifest(settings.manifest_path)) {
    for (const ProgramIdentity* program : programs(settings)) {
      // A deleted or replaced executable is named "... (deleted)" or has another inode.
      const auto installed = std::filesystem::canonical(program->install_path, error);
      struct stat at_path {};
      if (error || installed != code.executable || ::stat(installed.c_str(), &at_path) != 0 ||
          at_path.st_dev != running.st_dev || at_path.st_ino != running.st_ino) {
        continue;
      }
      const ManifestEntry* entry = manifest->find(installed);
      if (entry == nullptr || entry->signing_identifier != program->signing_identifier) continue;
      const auto digest = digest_of(exe, running);
      if (!digest || *digest != entry->sha256) continue;
      code.program = *program;
      code.entitlements = entry->entitlements;
      break;
    }
  }
  if (!pinned->unchanged()) return std::nullopt;
  return code;
}

bool passes_as(pid_t pid, const ProgramIdentity& program, const IdentitySettings& settings) {
  const auto code = identify(pid, settings);
  return code && code->program == program;
}

std::optional<std::string> signing_identifier(pid_t pid, const IdentitySettings& settings) {
  const auto code = identify(pid, settings);
  if (!code) return std::nullopt;
  return code->program ? code->program->signing_identifier : std::string(kUnknownSigningIdentifier);
}

void clear_digest_cache() {
  std::lock_guard lock(digest_mutex);
  digests.clear();
}

}  // namespace code_identity
