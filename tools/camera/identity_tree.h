// An install tree for the broker's tests and benchmark, laid out under a folder the caller owns:
// the test producer standing as the installed processor, copies of the chain helper as the app
// and the extension (or a program already in place as the extension, such as the test itself),
// the identity settings beside every helper copy, the manifest from the one writer, and a
// runtime folder for XDG_RUNTIME_DIR.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "code_identity/identity_settings.h"
#include "code_identity/manifest.h"

namespace camera_tools {

std::filesystem::path chain_helper_program();
// The camera extension's test twin: the extension program trusting the record beside it.
std::filesystem::path extension_twin_program();

class IdentityTree {
 public:
  explicit IdentityTree(std::filesystem::path root,
                        std::optional<std::filesystem::path> extension_in_place = std::nullopt);

  const code_identity::IdentitySettings& settings() const noexcept { return settings_; }
  const std::filesystem::path& runtime() const noexcept { return runtime_; }

  // A copy of `program` at `relative` in the tree, not an installed program's path; a copy of
  // the helper or the twin gets the settings beside it, so it trusts this tree as the installed
  // ones do, and the program's Info.json comes with it.
  std::filesystem::path copy(const std::filesystem::path& program, const std::filesystem::path& relative) const;
  // Puts `program` at the extension's install path and records it in the manifest.
  void install_extension(const std::filesystem::path& program) const;

  code_identity::Manifest manifest() const;
  // Rewrites the manifest with the writer after `edit`.
  void edit_manifest(const std::function<void(code_identity::Manifest&)>& edit) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path runtime_;
  code_identity::IdentitySettings settings_;
};

}  // namespace camera_tools
