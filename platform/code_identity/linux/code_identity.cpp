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

// Whether the running executable (its /proc name and the file it runs) is `program` as the
// manifest records it; else why not.
std::optional<std::string> mismatch(const ProgramIdentity& program, const std::string& exe,
                                    const std::filesystem::path& executable, const struct stat& running,
                                    const Manifest& manifest, const std::filesystem::path& manifest_path,
                                    const ManifestEntry*& matched) {
  std::error_code error;
  // A deleted or replaced executable is named "... (deleted)" or has another inode.
  const auto installed = std::filesystem::canonical(program.install_path, error);
  if (error) return program.install_path.string() + " is not installed";
  struct stat at_path {};
  if (installed != executable) {
    const std::string deleted = installed.string() + " (deleted)";
    if (executable == deleted) return installed.string() + " was replaced after the process started";
    return executable.string() + " is not the installed " + installed.string();
  }
  if (::stat(installed.c_str(), &at_path) != 0 || at_path.st_dev != running.st_dev || at_path.st_ino != running.st_ino) {
    return installed.string() + " was replaced after the process started";
  }
  const ManifestEntry* entry = manifest.find(installed);
  if (entry == nullptr) return "the install manifest " + manifest_path.string() + " has no entry for " + installed.string();
  if (entry->signing_identifier != program.signing_identifier) {
    return "the install manifest " + manifest_path.string() + " records " + installed.string() + " as " +
           entry->signing_identifier + ", not " + program.signing_identifier;
  }
  const auto digest = digest_of(exe, running);
  if (!digest) return installed.string() + " cannot be read to check its digest";
  if (*digest != entry->sha256) {
    return installed.string() + " is not the file the install manifest " + manifest_path.string() + " records";
  }
  matched = entry;
  return std::nullopt;
}

// The process's code, checked against the wanted program or, without one, against every program
// of the settings; `why` gets the reason it is none of them.
std::optional<ProcessCode> check(pid_t pid, const IdentitySettings& settings, const ProgramIdentity* wanted,
                                 std::string& why) {
  if (pid <= 0) {
    why = "process " + std::to_string(pid) + " does not exist";
    return std::nullopt;
  }
  const auto pinned = vsys::PinnedProcess::pin(pid);
  if (!pinned) {
    why = "process " + std::to_string(pid) + " has ended";
    return std::nullopt;
  }
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code error;
  ProcessCode code;
  code.executable = std::filesystem::read_symlink(exe, error);
  struct stat running {};
  if (error || ::stat(exe.c_str(), &running) != 0) {
    why = "the program of process " + std::to_string(pid) + " cannot be read";
    return std::nullopt;
  }

  if (const auto manifest = read_manifest(settings.manifest_path, &why)) {
    why.clear();
    for (const ProgramIdentity* program : programs(settings)) {
      if (wanted != nullptr && *program != *wanted) continue;
      const ManifestEntry* entry = nullptr;
      auto reason = mismatch(*program, exe, code.executable, running, *manifest, settings.manifest_path, entry);
      if (!reason) {
        code.program = *program;
        code.entitlements = entry->entitlements;
        break;
      }
      if (why.empty()) why = std::move(*reason);
    }
  }
  if (!pinned->unchanged()) {
    why = "process " + std::to_string(pid) + " ended during the check";
    return std::nullopt;
  }
  return code;
}

}  // namespace

std::optional<ProcessCode> identify(pid_t pid, const IdentitySettings& settings) {
  std::string why;
  return check(pid, settings, nullptr, why);
}

std::optional<std::string> why_not(pid_t pid, const ProgramIdentity& program, const IdentitySettings& settings) {
  std::string why;
  const auto code = check(pid, settings, &program, why);
  if (code && code->program == program) return std::nullopt;
  return why.empty() ? "it is not " + program.install_path.string() : why;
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
