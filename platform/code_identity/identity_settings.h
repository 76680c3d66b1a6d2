// Who the camera chain's programs are: the team identifier, each program's signing identifier and
// install path, and where the install manifest lies. One record; which source fills it is chosen
// when a program is linked, so a shipped program trusts only what it was built with.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace code_identity {

struct ProgramIdentity {
  std::string signing_identifier;
  std::filesystem::path install_path;

  bool operator==(const ProgramIdentity&) const = default;
};

struct IdentitySettings {
  std::string team_identifier;
  ProgramIdentity app;
  ProgramIdentity processor;  // .../services/local-processor/runtime/VellumoProcessor
  ProgramIdentity extension;
  std::filesystem::path manifest_path;
};

// This program's settings. Defined by exactly one linked source: settings/built_in.cpp (shipped
// programs: the build's values), settings/beside_executable.cpp (test programs: the record file
// beside the executable) or fake/injected_settings.cpp (unit tests).
IdentitySettings identity_settings();

// The record as a JSON object and back; reading throws ValueError naming what is wrong.
nlohmann::json to_json(const IdentitySettings& settings);
IdentitySettings settings_from_json(const nlohmann::json& record);

// The three programs of the settings: app, processor, extension.
inline std::array<const ProgramIdentity*, 3> programs(const IdentitySettings& settings) {
  return {&settings.app, &settings.processor, &settings.extension};
}

}  // namespace code_identity
