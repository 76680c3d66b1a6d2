// The HTTP(S) client (libcurl): one exchange per call, redirects followed, time limits that
// always end the call, and the process's TLS trust (SSL_CERT_FILE when it is set).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/errors.h"

namespace vsys::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url = {};  // http or https only
  Headers headers = {};  // sent as given; e.g. {"User-Agent", "Vellumo/1.0"}
  // Limit on the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting (name lookup and TLS included); zero keeps libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends the exchange when less than one byte a second has flowed for this long; zero: never.
  std::chrono::seconds stall_timeout{0};
  long max_redirects = 10;
};

// The final response, after every redirect.
struct Response {
  long status = 0;
  std::string effective_url;
  Headers headers;  // names as the server sent them, values without surrounding blanks

  // The first value of a header, by name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The exchange did not complete: bad URL, name lookup, connection, TLS, time limit. The message
// is libcurl's; it may name the host but never carries the URL.
class HttpError : public OSError {
 public:
  HttpError(const std::string& message, int curl_code) : OSError(message), curl_code_(curl_code) {}
  const char* kind() const noexcept override { return "HttpError"; }
  int curl_code() const noexcept { return curl_code_; }
  bool timed_out() const noexcept;

 private:
  int curl_code_;
};

// A HEAD request: no body is sent and none is read. Any status is a response; only a failed
// exchange raises HttpError.
Response head(const Request& request);

}  // namespace vsys::http
