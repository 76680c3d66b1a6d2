// The pinned identities that model files are checked against: the generated pin manifest,
// unless a test has installed other pins for a scope.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace veilcore {

// Byte count and SHA-256 (64 lower-case hex digits) of a stored model file and of the model
// bytes it holds.
struct ModelIdentity {
  std::int64_t stored_size = 0;
  std::string stored_sha256;
  std::int64_t source_size = 0;
  std::string source_sha256;

  bool operator==(const ModelIdentity&) const = default;
};

// File name (such as "core.enc") to its identity.
using ModelPins = std::map<std::string, ModelIdentity, std::less<>>;

// The manifest written with the model files.
ModelPins manifest_model_pins();

// The pins in force; callers get their own reference to an immutable table.
std::shared_ptr<const ModelPins> current_model_pins();

// The identity of one file under the pins in force; KeyError when the file has no pins.
ModelIdentity pinned_identity(std::string_view file);

// Replaces the pins in force until destroyed (tests pin deliberately other values). Scopes nest;
// install them before other threads read pins.
class ScopedModelPins {
 public:
  explicit ScopedModelPins(ModelPins pins);
  ~ScopedModelPins();
  ScopedModelPins(const ScopedModelPins&) = delete;
  ScopedModelPins& operator=(const ScopedModelPins&) = delete;

 private:
  std::shared_ptr<const ModelPins> previous_;
};

}  // namespace veilcore
