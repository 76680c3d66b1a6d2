// Absolute URLs read and written the way browsers do (the WHATWG URL rules, without a base URL):
// the online services check a URL by these parts, never by its raw text, and hand on the URL as
// written here. Host names stay ASCII (an internationalised name does not parse) and file URLs
// are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vsys::url {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded; empty when none
  std::string password;  // percent-encoded; empty when none
  // As written: a lower-case name, a dotted IPv4 address, "[…]" for IPv6, an opaque host for
  // other schemes. Never empty for http, https, ws, wss and ftp; none for "mailto:x" and the like.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when not given or the scheme's default
  std::string path;                   // percent-encoded, dot segments resolved; "/" at least for http(s)
  std::optional<std::string> query;     // after "?": "" for a bare "?", none without one
  std::optional<std::string> fragment;  // after "#", likewise

  // The URL written out again: scheme, "//", user information, host, port, path, query, fragment.
  std::string href() const;
};

// The parts of `text`, or none when it is not an absolute URL. Leading and trailing blanks and
// control characters are dropped, as are tabs and line breaks anywhere.
std::optional<Url> parse(std::string_view text);

// The port a special scheme has when none is written (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// `text` with every "%" and two hex digits turned into that byte; a "%" without them stays.
std::string percent_decoded(std::string_view text);

}  // namespace vsys::url
