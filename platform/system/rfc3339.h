// RFC 3339 date-time text: the one reader of the timestamps that services send, and the writer
// of the app's own UTC times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vsys {

using UtcNanoseconds = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Rfc3339Time {
  std::chrono::sys_seconds utc_seconds;  // the whole seconds of the moment, in UTC
  std::chrono::nanoseconds fraction{0};  // the rest, 0 up to below one second
  std::chrono::minutes offset{0};        // the offset the text was written with ("Z" is zero)

  // The moment on the system clock; none for years that clock cannot hold (before 1678, after 2261).
  std::optional<UtcNanoseconds> instant() const;
};

// "YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)", "T" and "Z" in either case, a real calendar
// date and time, any number of fraction digits (kept to the nanosecond); none for anything else.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS+00:00", with the fewest of 0, 3, 6 or 9 fraction digits that keep the
// moment exact.
std::string format_rfc3339_utc(UtcNanoseconds moment);

}  // namespace vsys
