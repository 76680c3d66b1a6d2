/*
 * Builds each protocol line completely in memory as ASCII JSON, then sends it to one process-wide
 * descriptor under a mutex, so lines from different threads do not mix. Progress passes through
 * the request's context and the batch mapping, becomes an event, and leaves by the same line
 * writer as the one-shot answers. The descriptor is atomic, while the active job id and the device
 * source each have a mutex of their own, held only long enough to copy or swap the value. The
 * reading side turns request text into a JSON object and polls the cancel file that object names.
 */
#include "process_media/events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "process_media/values.h"
#include "system/file_read.h"
#include "veilcore/app/core/gpu_provider.h"
#include "veilcore/app/utils/number_format.h"
#include "veilcore/app/utils/text_parsing.h"

namespace veilcore {

namespace {

// ---- Serialiser ----

void append_hex4(std::string& out, unsigned code) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at `pos`; an ill-formed one yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view text, size_t& pos) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and fail
  // the mask tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  }
  // A length of 0 means a stray continuation byte or a lead from 0xF8 up. The size test must come
  // before the loop, which reads up to pos + length - 1 and would otherwise run past a sequence
  // cut off at the end of the text.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    code = (code << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80, so C0 yields U+FFFD and
  // AF, then read alone, yields another. Surrogates and values above 0x10FFFF are refused the same
  // way.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return code;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (size_t pos = 0; pos < text.size();) {
    const char32_t code = next_code_point(text, pos);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // DEL (0x7F) is left out of the literal range, so it is escaped like the control
        // characters without a short form.
        if (code >= 0x20 && code <= 0x7E) {
          out += static_cast<char>(code);
        } else if (code < 0x10000) {
          append_hex4(out, code);
        } else {
          const char32_t offset = code - 0x10000;
          append_hex4(out, 0xD800 + (offset >> 10));
          append_hex4(out, 0xDC00 + (offset & 0x3FF));
        }
    }
  }
  out += '"';
}

void append_float(std::string& out, double value) {
  // Strict JSON readers reject NaN and Infinity, so non-finite numbers go out as null.
  out += std::isfinite(value) ? format_real(value) : "null";
}

void append_value(std::string& out, const Json& value, bool sort_keys) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_float(out, value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element, sort_keys);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Holds pointers into `value`, so sorting reorders the output without copying members or
      // touching the caller's object.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ", ";
        first = false;
        append_string(out, *key);
        out += ": ";
        append_value(out, *member, sort_keys);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Can be thrown from deep inside a nested value. Nothing has reached the stream by then,
      // because the text is written only once it is complete.
      throw vsys::TypeError("A binary or discarded JSON value cannot be written on the protocol stream.");
  }
}

// ---- Protocol stream and process-wide job state ----

std::atomic<int> g_protocol_fd{STDOUT_FILENO};

// Serialises whole lines: a line may exceed the pipe's atomic write size.
std::mutex& protocol_write_mutex() {
  static std::mutex m;
  return m;
}

std::mutex& active_job_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string> g_active_job_id;

std::mutex& device_source_mutex() {
  static std::mutex m;
  return m;
}
ProcessingDeviceSource g_device_source;

// Reads a progress value as the float it stands for: numbers, booleans and numeric text.
double progress_number(const Json& value, const char* name) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    // Text that does not parse falls through to the error below, as null, arrays and objects do.
    if (const auto parsed = parse_float(value.get_ref<const std::string&>())) return *parsed;
  }
  throw vsys::ValueError(std::string("The progress value ") + name + " is not a number: " + protocol_json(value) + ".");
}

}  // namespace

std::string protocol_json(const Json& value, bool sort_keys) {
  std::string out;
  append_value(out, value, sort_keys);
  return out;
}

int set_protocol_stream_fd(int fd) { return g_protocol_fd.exchange(fd); }

int protocol_stream_fd() { return g_protocol_fd.load(); }

void write_protocol_text(std::string_view text) {
  std::lock_guard lock(protocol_write_mutex());
  // Read once per call, so a descriptor switched meanwhile takes effect from the next write and
  // does not split this text between two streams.
  const int fd = g_protocol_fd.load();
  while (!text.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest while still holding
    // the lock. When it throws, part of the text may already have gone out.
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw vsys::OSError(std::string("Could not write to the protocol stream: ") + std::strerror(errno) + ".");
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void write_protocol_line(const Json& value, bool sort_keys) {
  std::string line = protocol_json(value, sort_keys);
  // Added before the write so that the line and its end go out under one lock.
  line += '\n';
  write_protocol_text(line);
}

std::optional<std::string> _active_job_id() {
  std::lock_guard lock(active_job_mutex());
  return g_active_job_id;
}

void _set_active_job_id(std::optional<std::string> job_id) {
  std::lock_guard lock(active_job_mutex());
  g_active_job_id = std::move(job_id);
}

void _emit_event(const std::string& event, Json payload) {
  // A `job_id` key in the payload counts whatever its value, so even a null one keeps the active
  // id out.
  const bool own_job_id = payload.is_object() && payload.contains("job_id");
  Json line = Json::object();
  line["type"] = "event";
  line["event"] = event;
  if (payload.is_object()) {
    // Assigns by key, so a payload member named `type` or `event` replaces the value set above.
    for (auto it = payload.begin(); it != payload.end(); ++it) line[it.key()] = std::move(it.value());
  }
  // Works on a copy, so the job mutex is already released when the write lock is taken.
  const auto job_id = _active_job_id();
  if (job_id && !job_id->empty() && !own_job_id) line["job_id"] = *job_id;
  write_protocol_line(line);
}

Json _request_event_context(const Json& request, const std::string& operation) {
  Json context = Json::object();
  const Json* batch_operation = _member(request, "_batch_operation");
  // Inside a batch, `operation` names the batch's operation and `item_operation` the single
  // item's; outside one, both are the same.
  context["operation"] = batch_operation && !_is_empty(*batch_operation) ? _text_form(*batch_operation) : operation;
  context["item_operation"] = operation;
  static constexpr std::pair<const char*, const char*> batch_members[] = {
      {"_batch_index", "batch_index"},
      {"_batch_total", "batch_total"},
      {"_batch_media_id", "batch_media_id"},
      {"_batch_media_name", "batch_media_name"},
  };
  for (const auto& [source, name] : batch_members) {
    if (const Json* value = _member(request, source)) context[name] = *value;
  }
  if (const Json* job_id = _member(request, "_job_id"); job_id && !_is_empty(*job_id)) context["job_id"] = *job_id;
  return context;
}

void _emit_progress(const Json& request, const std::string& operation, const Json& progress, const Json& payload) {
  double p = progress_number(progress, "progress");
  const Json* base = _member(request, "_progress_base");
  const Json* span = _member(request, "_progress_span");
  if (base && span) {
    // This exact order of operations is what hosts see (33.333333333333336 and the like).
    p = progress_number(*base, "_progress_base") + progress_number(*span, "_progress_span") * (p / 100.0);
  }
  // min/max with these argument orders send NaN to 100.0.
  const double capped = p < 100.0 ? p : 100.0;
  p = capped > 0.0 ? capped : 0.0;
  Json event = _request_event_context(request, operation);
  event["progress"] = p;
  if (payload.is_object()) {
    // Comes after `progress` is set, so a payload member of that name replaces the clamped value.
    for (auto it = payload.begin(); it != payload.end(); ++it) event[it.key()] = it.value();
  }
  _emit_event("progress", std::move(event));
}

Json _processing_device_info() {
  ProcessingDeviceSource source;
  {
    // Only the copy is made under the lock. The source runs after it is released, so a slow one
    // blocks nobody and it may itself call set_processing_device_source.
    std::lock_guard lock(device_source_mutex());
    source = g_device_source;
  }
  return source ? source() : to_json(get_processing_device_info());
}

ProcessingDeviceSource set_processing_device_source(ProcessingDeviceSource source) {
  std::lock_guard lock(device_source_mutex());
  // After the swap the parameter holds the previous source, which is what gets returned.
  std::swap(g_device_source, source);
  return source;
}

int _json_error(const std::string& message) {
  write_protocol_line(Json{{"ok", false}, {"status", "failed"}, {"message", message}});
  return 1;
}

int _json_cancelled(const std::string& message, const Json& finished) {
  Json line{{"ok", false}, {"status", "cancelled"}, {"message", message}};
  // Members of `finished` win over those above when names coincide; the default null value adds
  // nothing.
  if (finished.is_object()) line.update(finished);
  write_protocol_line(line);
  return 130;
}

Json _parse_request_json(std::string text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  Json request;
  try {
    request = Json::parse(text);
  } catch (const Json::exception& e) {
    throw vsys::ValueError(json_error_description(e));
  }
  // Valid JSON such as an array or a bare number is refused here, so callers can rely on looking
  // up members by name.
  if (!request.is_object()) throw vsys::ValueError("Request JSON must be an object.");
  return request;
}

Json _read_request(const std::filesystem::path& path) { return _parse_request_json(vsys::read_file_bytes(path)); }

std::optional<std::filesystem::path> _cancel_file(const Json& request) {
  const Json* value = _member(request, "cancel_file");
  if (!value || _is_empty(*value)) return std::nullopt;
  return _path_value(*value, "cancel_file");
}

void _check_cancelled(const Json& request) {
  const auto path = _cancel_file(request);
  if (!path) return;
  const std::string& text = path->native();
  struct stat st {};
  // Existence alone decides: an empty file or a directory cancels too, and the contents are not
  // read.
  if (::stat(text.c_str(), &st) == 0) throw ProcessingCancelled();
  // These errors mean the path leads to no entry, a dangling link included. Others, such as a
  // denied permission, throw instead of passing for "not cancelled".
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
  throw vsys::OSError("Could not check the cancel file " + text + ": " + std::strerror(errno) + ".");
}

// Only ProcessingCancelled becomes an answer; an OSError from the check leaves this method. The
// object keeps a reference to the request, which must therefore outlive it.
bool RequestCancelFile::is_set() const {
  try {
    _check_cancelled(request_);
  } catch (const ProcessingCancelled&) {
    return true;
  }
  return false;
}

std::string json_error_description(const std::exception& error) {
  // nlohmann messages start with "[json.exception.parse_error.101] ".
  std::string_view text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    // The prefix goes only when its closing bracket is found; otherwise the text stays whole. The
    // 2 skips the bracket and the space after it.
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace veilcore
