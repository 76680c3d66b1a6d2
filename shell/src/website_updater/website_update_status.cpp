/*
 * Builds the replies of the update commands, turns them into JSON and formats a publication date
 * for display. The two factories fix which members a reply can carry: an error has only its status
 * and message, while a success may add version, notes and date. Absent members stay absent up to
 * to_json, which leaves out their keys.
 */
#include "website_updater/website_update_status.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace vellumo {

WebsiteUpdateStatus WebsiteUpdateStatus::error(std::string status, std::string message) {
  return {false, std::move(status), std::nullopt, std::nullopt, std::nullopt, std::move(message)};
}

WebsiteUpdateStatus WebsiteUpdateStatus::success(std::string status, std::optional<std::string> latest_version,
                                                 std::optional<std::string> notes, std::optional<std::string> pub_date,
                                                 std::string message) {
  return {true, std::move(status), std::move(latest_version), std::move(notes), std::move(pub_date), std::move(message)};
}

OrderedJson to_json(const WebsiteUpdateStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = status.ok;
  out["status"] = status.status;
  if (status.latest_version) out["latestVersion"] = *status.latest_version;
  if (status.notes) out["notes"] = *status.notes;
  if (status.pub_date) out["pubDate"] = *status.pub_date;
  if (status.message) out["message"] = *status.message;
  return out;
}

std::string pub_date_text(const vsys::Rfc3339Time& time) {
  using namespace std::chrono;
  // The shift comes before the split into day and clock, so the date can change too: 23:30 UTC at
  // +02:00 becomes 1:30 on the next day.
  const sys_seconds local = time.utc_seconds + time.offset;
  // floor rounds down also before 1970, so the time left over is never negative.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};
  // Adding 1'000'000'000 and cutting the first digit keeps the leading zeros: 5'000'000 gives
  // "005000000", trimmed to "005". Zero is trimmed to a single "0".
  std::string fraction = std::to_string(time.fraction.count() + 1'000'000'000).substr(1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const auto offset = time.offset.count();
  // The sign is printed apart, so the division works on the magnitude: -90 minutes gives '-', 1
  // and 30, hence "-01:30:00".
  const auto magnitude = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %lld:%02lld:%02lld.%s %c%02lld:%02lld:00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()), fraction.c_str(), offset < 0 ? '-' : '+',
                static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
  return text;
}

}  // namespace vellumo
