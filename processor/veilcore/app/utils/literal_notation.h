// Values quoted inside error messages and debug lines, written the one way the system writes
// them: names in single quotes, tuples in parentheses (one element gets a trailing comma), lists,
// maps, None, True and False.
#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veilcore {

inline constexpr std::string_view NONE_LITERAL = "None";

// 'name'
std::string quoted_name(std::string_view name);

// The items are already written in this notation.
std::string tuple_literal(const std::vector<std::string>& items);                        // (a, b) or (a,)
std::string list_literal(const std::vector<std::string>& items);                         // [a, b]
std::string map_literal(const std::vector<std::pair<std::string, std::string>>& items);  // {k: v}
// A shape: its dimensions as a tuple, (0, 1240, 6).
std::string integer_tuple(std::span<const std::int64_t> values);

const char* bool_text(bool value);                                 // True or False
std::string optional_text(const std::optional<std::string>& value);  // the text, or None
// An image's shape: (rows, cols) for one channel, else (rows, cols, channels).
std::string shape_text(const cv::Mat& image);

}  // namespace veilcore
