// The install manifest: for each installed program its real path, signing identifier, the
// SHA-256 of its executable and its entitlements (what the extension asks of its host). One
// writer makes it, at install time and in tests; every check reads it. None, or a bad one,
// verifies nobody.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "code_identity/identity_settings.h"

namespace code_identity {

struct ManifestEntry {
  std::filesystem::path path;  // a real path
  std::string signing_identifier;
  std::string sha256;  // 64 lower-case hexadecimal digits
  nlohmann::json entitlements = nlohmann::json::object();

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> programs;

  const ManifestEntry* find(const std::filesystem::path& path) const;
  ManifestEntry* find(const std::filesystem::path& path);
};

// What a program is installed with: the app carries the entitlements the extension asks of its
// host (its application identifier, the team identifier, the right to install the extension and
// its one application group); the processor and the extension carry none.
nlohmann::json installed_entitlements(const IdentitySettings& settings, const ProgramIdentity& program);

// The manifest of the settings' three programs, each hashed where it lies now: at its install
// path, or under `staging_root` when the tree is laid out there before it is moved in place
// (the recorded paths are then the install paths themselves). Throws OSError for a program
// that cannot be read.
Manifest manifest_for(const IdentitySettings& settings, const std::filesystem::path& staging_root = {});

// Whether the tree staged at `staged` to take the place of the installed folder `folder` carries
// the code identity of what it holds: the manifest it has where the settings' manifest will lie
// must be what the writer makes of its programs, recorded at their install paths. Every program
// and the manifest must lie inside `folder`. Throws RuntimeError with a sentence naming what
// does not match.
void check_staged_manifest(const IdentitySettings& settings, const std::filesystem::path& folder,
                           const std::filesystem::path& staged);

// The one writer: the manifest as JSON, replacing the file atomically, mode 0644.
void write_manifest(const std::filesystem::path& path, const Manifest& manifest);

// None when the file is missing, is not a regular file, can be written by group or others, or
// is not a manifest of this form (every entry must be whole); then the reason is logged and put
// in `problem` when one is given (a clause naming the file, for a user to act on).
std::optional<Manifest> read_manifest(const std::filesystem::path& path, std::string* problem = nullptr);

}  // namespace code_identity
