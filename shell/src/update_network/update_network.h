// The update operations' side of the failure vocabulary: a failed update check or download is
// recorded in "update-network.log" and told to the user in an update's own words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::update_network {

// Records the failure of `operation` ("update_check" or "update_download") with the code word
// in the update log of the diagnostics folder, then answers the sentence for the code: the
// update's own, else the web API's, else a general one.
std::string failure(std::string_view operation, std::string_view code, std::optional<std::uint16_t> http_status);

}  // namespace vellumo::update_network
