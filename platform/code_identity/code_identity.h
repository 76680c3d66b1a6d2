// Code identity: which installed program a running process is. A process passes as program X
// when its executable (/proc/<pid>/exe, not a deleted file) lies at X's install path and hashes
// to the manifest's digest for it; it then has X's signing identifier and entitlements. Only the
// kernel's view of the process counts, never anything the process says of itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "code_identity/identity_settings.h"

namespace code_identity {

// A running process's code as a check sees it.
struct ProcessCode {
  std::filesystem::path executable;         // what /proc/<pid>/exe names
  std::optional<ProgramIdentity> program;   // the program of the settings it passes as
  nlohmann::json entitlements = nlohmann::json::object();  // the manifest's, when it passes
};

inline constexpr char kUnknownSigningIdentifier[] = "unknown";

// None when the process's executable cannot be read (no such process, or not ours to see).
std::optional<ProcessCode> identify(pid_t pid, const IdentitySettings& settings);

// Whether the process passes as `program`.
bool passes_as(pid_t pid, const ProgramIdentity& program, const IdentitySettings& settings);

// Why the process does not pass as `program`, in words a user can act on (the file and the check
// that failed); none when it passes.
std::optional<std::string> why_not(pid_t pid, const ProgramIdentity& program, const IdentitySettings& settings);

// The program's signing identifier when the process passes as one, "unknown" when it passes as
// none, nothing when its executable cannot be read.
std::optional<std::string> signing_identifier(pid_t pid, const IdentitySettings& settings);

// Digests are kept per executable file (device, inode, size, modification and change times),
// so a request costs no hashing once its peers were seen; for tests and benchmarks that need
// them cold.
void clear_digest_cache();

}  // namespace code_identity
