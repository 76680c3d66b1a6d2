/*
 * Builds the text of names, tuples, lists, maps and shapes by plain concatenation. The container
 * functions add only separators and brackets, so a caller quotes or converts the elements first;
 * the shape functions turn their numbers into text and finish in tuple_literal.
 */
#include "veilcore/app/utils/literal_notation.h"

namespace veilcore {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

}  // namespace

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string tuple_literal(const std::vector<std::string>& items) {
  // The comma tells a one-element tuple from a bracketed value: one item gives "(a,)", none gives
  // "()".
  return "(" + joined(items) + (items.size() == 1 ? ",)" : ")");
}

std::string integer_tuple(std::span<const std::int64_t> values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (const std::int64_t value : values) items.push_back(std::to_string(value));
  return tuple_literal(items);
}

std::string list_literal(const std::vector<std::string>& items) { return "[" + joined(items) + "]"; }

std::string map_literal(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : items) pairs.push_back(key + ": " + value);
  return "{" + joined(pairs) + "}";
}

const char* bool_text(bool value) { return value ? "True" : "False"; }

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : std::string(NONE_LITERAL);
}

std::string shape_text(const cv::Mat& image) {
  std::vector<std::string> sides = {std::to_string(image.rows), std::to_string(image.cols)};
  // A 480-row, 640-column image gives "(480, 640)" with one channel and "(480, 640, 3)" with
  // three.
  if (image.channels() != 1) sides.push_back(std::to_string(image.channels()));
  return tuple_literal(sides);
}

}  // namespace veilcore
