// A parsed argument text that remembers which keys each of its objects held more than once: a
// record given a field twice is invalid, and a plain parse keeps only one of the values.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace vellumo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class JsonDocument {
 public:
  // Throws vsys::ValueError with the parser's message when `text` is not one JSON value.
  explicit JsonDocument(std::string_view text);
  JsonDocument(JsonDocument&&) = default;
  JsonDocument& operator=(JsonDocument&&) = default;

  const Json& root() const noexcept { return root_; }

  // Whether `object`, a value inside this document, held `key` more than once. Where it did,
  // the object keeps the last value.
  bool key_repeated(const Json& object, std::string_view key) const;

 private:
  friend class JsonDocumentBuilder;

  Json root_;
  // Keyed by each object's own storage, which stays put however the values around it move.
  std::map<const Json::object_t*, std::set<std::string, std::less<>>> repeated_;
};

}  // namespace vellumo
