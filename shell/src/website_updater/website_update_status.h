// The reply of the update commands, and the publication date as the front end shows it.
#pragma once

#include <optional>
#include <string>

#include "commands/json_document.h"
#include "system/rfc3339.h"

namespace vellumo {

struct WebsiteUpdateStatus {
  bool ok = false;
  std::string status;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> message;

  static WebsiteUpdateStatus error(std::string status, std::string message);
  static WebsiteUpdateStatus success(std::string status, std::optional<std::string> latest_version,
                                     std::optional<std::string> notes, std::optional<std::string> pub_date,
                                     std::string message);
  bool operator==(const WebsiteUpdateStatus&) const = default;
};

// ok, status, latestVersion, notes, pubDate, message; absent members left out.
OrderedJson to_json(const WebsiteUpdateStatus& status);

// The time at its own offset: "2025-06-01 21:30:15.25 +02:00:00" (hour without a leading zero,
// at least one fraction digit, the offset with its seconds).
std::string pub_date_text(const vsys::Rfc3339Time& time);

}  // namespace vellumo
