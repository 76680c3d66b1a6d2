/*
 * Converts the identity settings to a JSON object and back under the same keys, so a written
 * record reads back as long as none of its texts is empty. Reading runs every member through two
 * checking helpers, and the first bad one ends it with a ValueError.
 */
#include "code_identity/identity_settings.h"

#include "system/errors.h"

namespace code_identity {
namespace {

nlohmann::json program_json(const ProgramIdentity& program) {
  return {{"signing_identifier", program.signing_identifier}, {"install_path", program.install_path.string()}};
}

// A missing key, a non-string value and an empty string fail alike, so an install_path of ""
// throws instead of becoming an empty path.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw vsys::ValueError(std::string("The identity settings lack the text ") + key + ".");
  }
  return it->get<std::string>();
}

ProgramIdentity program_from_json(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_object()) {
    throw vsys::ValueError(std::string("The identity settings lack the program ") + key + ".");
  }
  return {text_member(*it, "signing_identifier"), text_member(*it, "install_path")};
}

}  // namespace

nlohmann::json to_json(const IdentitySettings& settings) {
  return {{"team_identifier", settings.team_identifier},
          {"app", program_json(settings.app)},
          {"processor", program_json(settings.processor)},
          {"extension", program_json(settings.extension)},
          {"manifest_path", settings.manifest_path.string()}};
}

IdentitySettings settings_from_json(const nlohmann::json& record) {
  if (!record.is_object()) throw vsys::ValueError("The identity settings are not a JSON object.");
  // Values fill the struct by position: app, processor and extension share a type, so reordering
  // those fields would still compile but swap the programs.
  return {text_member(record, "team_identifier"), program_from_json(record, "app"),
          program_from_json(record, "processor"), program_from_json(record, "extension"),
          text_member(record, "manifest_path")};
}

}  // namespace code_identity
