#include "commands/json_document.h"

#include <utility>
#include <vector>

#include "system/errors.h"

namespace vellumo {

// Builds the document from the parser's events, noting each key that an object repeats.
class JsonDocumentBuilder {
 public:
  explicit JsonDocumentBuilder(JsonDocument& document) : document_(document) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool value) { return place(value) != nullptr; }
  bool number_integer(Json::number_integer_t value) { return place(value) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t value) { return place(value) != nullptr; }
  bool number_float(Json::number_float_t value, const std::string&) { return place(value) != nullptr; }
  bool string(std::string& value) { return place(std::move(value)) != nullptr; }
  bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(std::string& key) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    const auto found = members.find(key);
    if (found != members.end()) {
      document_.repeated_[&members].insert(key);
      // The last value wins; objects inside the one it replaces must not leave notes behind.
      forget_objects_in(found->second);
      found->second = nullptr;
      member_ = &found->second;
    } else {
      member_ = &members.emplace(std::move(key), nullptr).first->second;
    }
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const noexcept { return error_; }

 private:
  // Puts a finished value, or a container about to be filled, where the parser is; its address.
  Json* place(Json value) {
    if (open_.empty()) {
      document_.root_ = std::move(value);
      return &document_.root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  void forget_objects_in(const Json& value) {
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
      const Json* next = pending.back();
      pending.pop_back();
      if (next->is_object()) document_.repeated_.erase(next->get_ptr<const Json::object_t*>());
      if (next->is_structured()) {
        for (const auto& inner : *next) pending.push_back(&inner);
      }
    }
  }

  JsonDocument& document_;
  // The objects and arrays being filled, innermost last. An array only grows while it is
  // innermost, so the addresses of its elements below hold.
  std::vector<Json*> open_;
  Json* member_ = nullptr;  // the value of the key just read
  std::string error_;
};

JsonDocument::JsonDocument(std::string_view text) {
  JsonDocumentBuilder builder(*this);
  if (!Json::sax_parse(text, &builder)) throw vsys::ValueError(builder.error());
}

bool JsonDocument::key_repeated(const Json& object, std::string_view key) const {
  if (!object.is_object()) return false;
  const auto found = repeated_.find(object.get_ptr<const Json::object_t*>());
  return found != repeated_.end() && found->second.contains(key);
}

}  // namespace vellumo
