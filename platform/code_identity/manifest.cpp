/*
 * Turns the settings' programs into a JSON record of paths, identifiers, digests and entitlements,
 * and accepts such a file back only when every entry is well formed. A tree not yet in place is
 * hashed where it lies but recorded under its final paths, so the staged check can rebuild the
 * record and compare it in both directions with the one the tree carries. Reading reports failure
 * through an empty result, while building and the staged check throw. No manifest is kept between
 * calls, so each read sees the file as it is then.
 */
#include "code_identity/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "system/atomic_file.h"
#include "system/errors.h"
#include "system/file_read.h"
#include "system/logging.h"
#include "system/sha256.h"

namespace code_identity {
namespace {

// Written by write_manifest and required by read_manifest, so raising it makes manifests already
// on disk unusable until they are written again.
constexpr int kSchemaVersion = 1;

const vsys::Logger& logger() { return vsys::get_logger("code_identity"); }

// Digests are compared as text, so the same hash in upper case would count as another file; it is
// refused here instead.
bool is_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty for one bad field, which makes read_manifest refuse the whole file rather than use the
// rest of it.
std::optional<ManifestEntry> entry_from_json(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto path = item.find("path");
  const auto id = item.find("signing_identifier");
  const auto digest = item.find("sha256");
  const auto entitlements = item.find("entitlements");
  // Each iterator is compared with end() before it is dereferenced, and the type tests keep the
  // get calls below from throwing.
  if (path == item.end() || !path->is_string() || id == item.end() || !id->is_string() || digest == item.end() ||
      !digest->is_string() || entitlements == item.end() || !entitlements->is_object()) {
    return std::nullopt;
  }
  ManifestEntry entry{path->get<std::string>(), id->get<std::string>(), digest->get<std::string>(), *entitlements};
  if (!entry.path.is_absolute() || entry.signing_identifier.empty() || !is_digest(entry.sha256)) return std::nullopt;
  return entry;
}

// `program` recorded at `recorded`, hashed from `file`, where its bytes lie now.
ManifestEntry entry_of(const IdentitySettings& settings, const ProgramIdentity& program,
                       const std::filesystem::path& recorded, const std::filesystem::path& file) {
  return {recorded, program.signing_identifier, vsys::sha256_file_hex(file), installed_entitlements(settings, program)};
}

// The settings' programs recorded at their install paths, each hashed where `file_of` says it lies now.
Manifest staged_manifest(const IdentitySettings& settings,
                         const std::function<std::filesystem::path(const std::filesystem::path&)>& file_of) {
  Manifest manifest;
  for (const ProgramIdentity* program : programs(settings)) {
    manifest.programs.push_back(entry_of(settings, *program, program->install_path, file_of(program->install_path)));
  }
  return manifest;
}

}  // namespace

// Compares paths as written, without touching the disk, so a symlink or a ".." spelling of the
// same file does not match. The first match wins; the pointer is into `programs` and goes stale
// when that vector grows.
const ManifestEntry* Manifest::find(const std::filesystem::path& path) const {
  const auto it = std::find_if(programs.begin(), programs.end(), [&](const ManifestEntry& e) { return e.path == path; });
  return it == programs.end() ? nullptr : &*it;
}

ManifestEntry* Manifest::find(const std::filesystem::path& path) {
  return const_cast<ManifestEntry*>(static_cast<const Manifest&>(*this).find(path));
}

nlohmann::json installed_entitlements(const IdentitySettings& settings, const ProgramIdentity& program) {
  if (program != settings.app) return nlohmann::json::object();
  // Team "TEAMTEST01" and identifier "com.example.app" give "TEAMTEST01.com.example.app", used
  // below both as the identifier and as the one group.
  const std::string application = settings.team_identifier + "." + settings.app.signing_identifier;
  return {{"com.apple.application-identifier", application},
          {"com.apple.developer.team-identifier", settings.team_identifier},
          {"com.apple.developer.system-extension.install", true},
          {"com.apple.security.application-groups", nlohmann::json::array({application})}};
}

Manifest manifest_for(const IdentitySettings& settings, const std::filesystem::path& staging_root) {
  // Programs already in place are recorded by canonical path, because the process check looks them
  // up by canonical path; canonical throws when a program is missing.
  if (staging_root.empty()) {
    Manifest manifest;
    for (const ProgramIdentity* program : programs(settings)) {
      const auto real = std::filesystem::canonical(program->install_path);
      manifest.programs.push_back(entry_of(settings, *program, real, real));
    }
    return manifest;
  }
  return staged_manifest(settings, [&](const std::filesystem::path& path) {
    // relative_path drops the leading slash: "/opt/Example/App" under "/tmp/stage" becomes
    // "/tmp/stage/opt/Example/App". Joining the absolute path would discard staging_root.
    return staging_root / path.relative_path();
  });
}

void check_staged_manifest(const IdentitySettings& settings, const std::filesystem::path& folder,
                           const std::filesystem::path& staged) {
  // With folder "/opt/Example" and staged "/tmp/new", "/opt/Example/runtime/P" maps to
  // "/tmp/new/runtime/P". "/opt/Other/App" becomes "../Other/App" and throws, as does the folder
  // itself, which becomes ".".
  const auto inside = [&](const std::filesystem::path& path) {
    const auto relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") {
      throw vsys::RuntimeError("The update cannot carry the code identity of " + path.string() +
                               ", which lies outside " + folder.string() + ".");
    }
    return staged / relative;
  };
  std::string problem;
  const auto carried = read_manifest(inside(settings.manifest_path), &problem);
  if (!carried) throw vsys::RuntimeError("The update has no usable code-identity manifest: " + problem + ".");
  for (const ProgramIdentity* program : programs(settings)) {
    // symlink_status does not follow a final link, so a link in a program's place is refused. This
    // runs before hashing so that a missing program gets its own sentence.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(inside(program->install_path)))) {
      throw vsys::RuntimeError("The update has no " + program->install_path.string() + ".");
    }
  }
  const Manifest expected = staged_manifest(settings, inside);
  for (const ManifestEntry& entry : expected.programs) {
    const ManifestEntry* found = carried->find(entry.path);
    if (found == nullptr || !(*found == entry)) {
      throw vsys::RuntimeError("The update's code-identity manifest does not match its " + entry.path.string() + ".");
    }
  }
  // The loop above finds entries that are absent or differ; this one finds extras, which that loop
  // cannot see.
  for (const ManifestEntry& entry : carried->programs) {
    if (expected.find(entry.path) == nullptr) {
      throw vsys::RuntimeError("The update's code-identity manifest names a program the install does not have: " +
                               entry.path.string() + ".");
    }
  }
}

void write_manifest(const std::filesystem::path& path, const Manifest& manifest) {
  nlohmann::json programs = nlohmann::json::array();
  for (const ManifestEntry& e : manifest.programs) {
    programs.push_back({{"path", e.path.string()},
                        {"signing_identifier", e.signing_identifier},
                        {"sha256", e.sha256},
                        {"entitlements", e.entitlements}});
  }
  const nlohmann::json document{{"schema_version", kSchemaVersion}, {"programs", programs}};
  // Mode 0644 gives group and others no write bit, which read_manifest insists on.
  vsys::write_file_atomically(path, document.dump(2) + "\n", 0644);
}

std::optional<Manifest> read_manifest(const std::filesystem::path& path, std::string* problem) {
  const auto refuse = [&](std::string reason) -> std::optional<Manifest> {
    // Logged before the move below, which may leave `reason` empty. `problem` is left untouched on
    // success.
    logger().warning("%s; it verifies nobody.", reason.c_str());
    if (problem != nullptr) *problem = std::move(reason);
    return std::nullopt;
  };
  if (path.empty()) return refuse("no install manifest is configured");
  struct stat st {};
  // lstat judges the link itself, so a symlink to a good manifest is still refused as not a
  // regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, since building the messages may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return refuse("the install manifest " + path.string() + " is missing");
    return refuse("the install manifest " + path.string() + " cannot be read: " + std::strerror(error));
  }
  // Whoever may rewrite the manifest may make any program pass as ours.
  if (!S_ISREG(st.st_mode)) return refuse("the install manifest " + path.string() + " is not a regular file");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("the install manifest " + path.string() + " can be written by others than its owner");
  }
  try {
    const auto document = nlohmann::json::parse(vsys::read_file_bytes(path));
    // A missing version reads as 0 and so fails against 1.
    if (!document.is_object() || document.value("schema_version", 0) != kSchemaVersion ||
        !document.contains("programs") || !document["programs"].is_array()) {
      throw std::runtime_error("not a manifest of this form");
    }
    Manifest manifest;
    // An empty array is accepted; the manifest then has no entry for any path.
    for (const auto& item : document["programs"]) {
      auto entry = entry_from_json(item);
      if (!entry) throw std::runtime_error("an entry is not whole");
      manifest.programs.push_back(std::move(*entry));
    }
    return manifest;
  } catch (const std::exception& e) {
    return refuse("the install manifest " + path.string() + " cannot be used: " + e.what());
  }
}

}  // namespace code_identity
