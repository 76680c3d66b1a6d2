/*
 * Turns the page's JSON into request records, and reply records back into JSON text. Each reader
 * lists its fields in a table and hands it to RecordFields, whose constructor makes every check
 * and throws InvalidRecord at the first failure. The reader then picks the values out by their
 * index in that table, so table order, index and the record's member order must agree. The records
 * hold copies, while RecordFields only points into the document. In the other direction the
 * to_json overloads build ordered objects, which write_json turns into text.
 */
#include "commands/command_types.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumo {
namespace {

enum class Type { string, boolean, any };

// One row of a record's table. Its position is both the element it takes in the array form and the
// index passed to the accessors, so moving a row changes what callers may send.
struct Field {
  std::string_view key;
  Type type;
  bool required;  // a required "any" field may still be null
  bool nullable = true;  // for a field that is not required: null reads as absent
};

// The words that end the "expected ..." part of a wrong-type message.
std::string_view type_name(Type type) {
  switch (type) {
    case Type::string:
      return "a string";
    case Type::boolean:
      return "a boolean";
    case Type::any:
      break;
  }
  return "any JSON value";
}

// The fields of one record read from `value`, each checked for its type; nullptr for a field
// that is absent or null.
class RecordFields {
 public:
  // An array may leave off the fields after its first `min_elements`; they are then absent.
  RecordFields(std::string_view record, std::span<const Field> fields, const JsonDocument& document,
               const Json& value, std::size_t min_elements = SIZE_MAX)
      : values_(fields.size(), nullptr), present_(fields.size(), false) {
    const std::size_t count = fields.size();
    if (value.is_object()) {
      for (std::size_t i = 0; i < count; ++i) {
        // Only listed keys are tested, so an unknown key given twice passes. This runs before the
        // checks below, so a duplicate is reported ahead of a missing or mistyped field.
        if (document.key_repeated(value, fields[i].key)) {
          throw InvalidRecord("duplicate field `" + std::string(fields[i].key) + "`");
        }
        const auto found = value.find(fields[i].key);
        present_[i] = found != value.end();
        if (present_[i]) values_[i] = &*found;
      }
    } else if (value.is_array()) {
      // The SIZE_MAX default is cut down to the field count, which makes the exact length the
      // rule. With min_elements 1 and two fields, one or two elements pass.
      const std::size_t least = std::min(min_elements, count);
      if (value.size() < least || value.size() > count) {
        const std::string elements = least == count ? std::to_string(count)
                                                    : std::to_string(least) + " to " + std::to_string(count);
        // Three elements for LiveSourceRequest read "invalid length 3, expected LiveSourceRequest
        // as an array of 2 elements"; where a range is allowed, the count is written like "1 to
        // 2".
        throw InvalidRecord("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                            " as an array of " + elements + " elements");
      }
      // Fields past the end of a short array keep their initial null pointer and false flag, just
      // like a key an object lacks.
      for (std::size_t i = 0; i < value.size(); ++i) {
        present_[i] = true;
        values_[i] = &value[i];
      }
    } else {
      throw InvalidRecord("invalid type: " + json_kind(value) + ", expected " + std::string(record) +
                          " as an object or an array");
    }
    // Checks run in table order, so with several bad fields the error names the first in the
    // table, whatever order the page wrote them in.
    for (std::size_t i = 0; i < count; ++i) check(fields[i], i);
  }

  // Only for a field that is known to have a value: it dereferences the pointer without a test. A
  // required string qualifies, because check() has already thrown if it was absent or null.
  const std::string& string(std::size_t i) const { return value(i).get_ref<const std::string&>(); }
  std::optional<std::string> optional_string(std::size_t i) const {
    return values_[i] ? std::optional<std::string>(string(i)) : std::nullopt;
  }
  // Absent and null both read as false, so a boolean that must be stated has to be marked
  // required.
  bool boolean(std::size_t i) const { return values_[i] && value(i).get<bool>(); }
  // A default Json is null, so the caller cannot tell a field left out from one given as null.
  Json any(std::size_t i) const { return values_[i] ? *values_[i] : Json(); }

 private:
  const Json& value(std::size_t i) const { return *values_[i]; }

  // Validates one field and settles its pointer: afterwards it is either nullptr or a non-null
  // value of the declared type, which the accessors rely on.
  void check(const Field& field, std::size_t i) {
    const Json* value = values_[i];
    if (!present_[i] && field.required) throw InvalidRecord("missing field `" + std::string(field.key) + "`");
    if (value == nullptr) return;
    if (value->is_null()) {
      // Null is refused for a required string or boolean, and for an optional one marked not
      // nullable: a null `note` gives "invalid type: null for field `note`, expected a string". An
      // "any" field accepts it even when required.
      if ((field.required || !field.nullable) && field.type != Type::any) throw wrong_type(field, *value);
      // Clearing the pointer is what makes an accepted null read as absent.
      values_[i] = nullptr;
      return;
    }
    // Nothing is converted: neither 1 nor "true" passes for a boolean, and a number does not pass
    // for a string.
    const bool fits = field.type == Type::any || (field.type == Type::string && value->is_string()) ||
                      (field.type == Type::boolean && value->is_boolean());
    if (!fits) throw wrong_type(field, *value);
  }

  static InvalidRecord wrong_type(const Field& field, const Json& value) {
    return InvalidRecord("invalid type: " + json_kind(value) + " for field `" + std::string(field.key) +
                         "`, expected " + std::string(type_name(field.type)));
  }

  // Borrowed pointers into the value being read, so the document must outlive this object. One
  // slot per field, in table order.
  std::vector<const Json*> values_;
  std::vector<bool> present_;
};

}  // namespace

// The library's three number types share one name, since a page sees just numbers. The fallback
// covers the kinds that JSON text has no syntax for.
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      break;
  }
  return "binary";
}

ProcessingJobRequest read_processing_job_request(const JsonDocument& document, const Json& value) {
  static constexpr std::array<Field, 4> fields{{{"operation", Type::string, true},
                                                {"mediaId", Type::string, false},
                                                {"settings", Type::any, false},
                                                {"payload", Type::any, false}}};
  const RecordFields read("ProcessingJobRequest", fields, document, value);
  // The indexes are rows of the table above. Both "any" fields come out as null when not given.
  return {read.string(0), read.optional_string(1), read.any(2), read.any(3)};
}

LiveSourceRequest read_live_source_request(const JsonDocument& document, const Json& value) {
  static constexpr std::array<Field, 2> fields{{{"sourceType", Type::string, true}, {"url", Type::string, false}}};
  const RecordFields read("LiveSourceRequest", fields, document, value);
  return {read.string(0), read.optional_string(1)};
}

LiveSessionRequest read_live_session_request(const JsonDocument& document, const Json& value) {
  // All six elements are needed in the array form; optional ones the page has no value for are
  // sent as null.
  static constexpr std::array<Field, 6> fields{{{"sourceType", Type::string, true},
                                                {"url", Type::string, false},
                                                {"settings", Type::any, false},
                                                {"payload", Type::any, false},
                                                {"recordingFolder", Type::string, false},
                                                {"virtualCameraEnabled", Type::boolean, false}}};
  const RecordFields read("LiveSessionRequest", fields, document, value);
  return {read.string(0), read.optional_string(1), read.any(2), read.any(3), read.optional_string(4), read.boolean(5)};
}

LiveSettingsRequest read_live_settings_request(const JsonDocument& document, const Json& value) {
  // Because `settings` is required, leaving the key out fails as a missing field, while an
  // explicit null is accepted and passed on.
  static constexpr std::array<Field, 3> fields{{{"sessionId", Type::string, true},
                                                {"settings", Type::any, true},
                                                {"payload", Type::any, false}}};
  const RecordFields read("LiveSettingsRequest", fields, document, value);
  return {read.string(0), read.any(1), read.any(2)};
}

SaveOutputAsRequest read_save_output_as_request(const JsonDocument& document, const Json& value) {
  static constexpr std::array<Field, 2> fields{{{"sourcePath", Type::string, true}, {"suggestedName", Type::string, false}}};
  const RecordFields read("SaveOutputAsRequest", fields, document, value);
  return {read.string(0), read.optional_string(1)};
}

FeedbackRequest read_feedback_request(const JsonDocument& document, const Json& value) {
  // The optional field comes first, so an array without an email must still hold its place: [null,
  // "hi"].
  static constexpr std::array<Field, 2> fields{{{"email", Type::string, false}, {"message", Type::string, true}}};
  const RecordFields read("struct FeedbackRequest", fields, document, value);
  return {read.optional_string(0), read.string(1)};
}

DetectionFeedbackRequest read_detection_feedback_request(const JsonDocument& document, const Json& value) {
  // An absent `note` becomes "" but a null one is refused. The array form has no way to leave it
  // out, as all six elements are required, so there it must be a string.
  static constexpr std::array<Field, 6> fields{{{"sourcePath", Type::string, true},
                                                {"issueType", Type::string, true},
                                                {"targetType", Type::string, true},
                                                {"note", Type::string, false, false},
                                                {"consent", Type::boolean, true},
                                                {"consentVersion", Type::string, true}}};
  const RecordFields read("struct DetectionFeedbackRequest", fields, document, value);
  return {read.string(0), read.string(1), read.string(2), read.optional_string(3).value_or(""), read.boolean(4),
          read.string(5)};
}

UpdateDownloadRequest read_update_download_request(const JsonDocument& document, const Json& value) {
  static constexpr std::array<Field, 2> fields{{{"downloadUrl", Type::string, true}, {"checksum", Type::string, false, false}}};
  // The final 1 lets an array stop after the URL: ["u"] gives an empty checksum. ["u", null] is
  // refused because the checksum is not nullable, and [] fails on its length.
  const RecordFields read("struct UpdateDownloadRequest", fields, document, value, 1);
  return {read.string(0), read.optional_string(1).value_or("")};
}

// --- Replies ----------------------------------------------------------------------------------

namespace {

// Keeps the key in the reply when there is no value. It tests whether a value is set, not what it
// is, so a count of 0 is written as 0 and not as null.
template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

}  // namespace

OrderedJson to_json(const BackendStatus& reply) {
  // Keys are written in the order they are assigned, so the order of these statements is the order
  // in the text. The same holds for the overloads below.
  OrderedJson out = OrderedJson::object();
  out["ok"] = reply.ok;
  out["status"] = reply.status;
  out["message"] = or_null(reply.message);
  return out;
}

OrderedJson to_json(const OutputFileActionResult& reply) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = reply.ok;
  out["status"] = reply.status;
  out["path"] = or_null(reply.path);
  out["message"] = or_null(reply.message);
  return out;
}

OrderedJson to_json(const SelectedMediaFile& reply) {
  OrderedJson out = OrderedJson::object();
  out["path"] = reply.path;
  out["name"] = reply.name;
  out["kind"] = reply.kind;
  out["size"] = reply.size;
  out["mimeType"] = or_null(reply.mime_type);
  return out;
}

OrderedJson to_json(const std::vector<SelectedMediaFile>& files) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OrderedJson list = OrderedJson::array();
  for (const auto& file : files) list.push_back(to_json(file));
  return list;
}

OrderedJson to_json(const ProcessingDevice& reply) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = reply.kind;
  out["name"] = reply.name;
  out["provider"] = reply.provider;
  return out;
}

OrderedJson to_json(const RuntimeSnapshot& reply) {
  OrderedJson out = OrderedJson::object();
  out["runtime"] = reply.runtime;
  out["platform"] = reply.platform;
  out["appVersion"] = reply.app_version;
  out["canUseNativeProcessing"] = reply.can_use_native_processing;
  out["backendMode"] = reply.backend_mode;
  // The device goes through its own overload and nests as an object; without one the key stays,
  // holding null.
  out["processingDevice"] = reply.processing_device ? to_json(*reply.processing_device) : OrderedJson();
  out["virtualCameraAvailable"] = reply.virtual_camera_available;
  out["selfUpdateMode"] = reply.self_update_mode;
  return out;
}

OrderedJson to_json(const ProcessingJob& reply) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = reply.ok;
  out["jobId"] = reply.job_id;
  out["operation"] = reply.operation;
  out["status"] = reply.status;
  out["progress"] = reply.progress;
  out["mediaId"] = or_null(reply.media_id);
  // Json sorts object keys, and the conversion keeps that order: settings that arrived as
  // {"b":1,"a":2} are written with "a" first, unlike the reply's own keys.
  out["settings"] = OrderedJson(reply.settings);
  out["payload"] = OrderedJson(reply.payload);
  out["message"] = or_null(reply.message);
  out["framesProcessed"] = or_null(reply.frames_processed);
  out["framesWritten"] = or_null(reply.frames_written);
  out["totalFrames"] = or_null(reply.total_frames);
  out["processingFps"] = or_null(reply.processing_fps);
  out["elapsedSeconds"] = or_null(reply.elapsed_seconds);
  out["remainingSeconds"] = or_null(reply.remaining_seconds);
  out["regionsProcessed"] = or_null(reply.regions_processed);
  out["batchIndex"] = or_null(reply.batch_index);
  out["batchTotal"] = or_null(reply.batch_total);
  out["currentMediaId"] = or_null(reply.current_media_id);
  out["currentItemName"] = or_null(reply.current_item_name);
  out["itemOperation"] = or_null(reply.item_operation);
  return out;
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8
// instead of escapes. The replace handler writes U+FFFD for invalid bytes, where the library's
// default would throw.
std::string write_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vellumo
