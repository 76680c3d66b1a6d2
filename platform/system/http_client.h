// The HTTP(S) client (libcurl): one exchange per call, redirects followed (from https only to
// https) unless a request turns them off, time limits that always end the call, the proxy the
// request's route names, and the process's TLS trust (SSL_CERT_FILE). A failed exchange says what kind of failure it was and
// carries the failing layer as its cause, so callers can classify it without reading libcurl's
// own texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "system/errors.h"

namespace vsys::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to letter case.
bool same_header_name(std::string_view a, std::string_view b) noexcept;
// Whether `headers` holds one named `name`, in any letter case.
bool has_header(const Headers& headers, std::string_view name);

// How an exchange reaches its server.
struct ProxyRoute {
  enum class Mode {
    // Through the proxy that the environment names for the URL's scheme (http_proxy or
    // HTTP_PROXY, https_proxy or HTTPS_PROXY, else all_proxy or ALL_PROXY; an empty value does
    // not count), except the hosts of no_proxy or NO_PROXY; straight when none is named.
    client_default,
    // Straight to the server: no proxy at all, whatever the environment says.
    direct,
    // Every scheme through `url`, except the hosts of `no_proxy`; the environment is not read.
    proxy,
  };
  Mode mode = Mode::client_default;
  std::string url = {};       // proxy only: "http://<host>[:<port>]/"
  std::string no_proxy = {};  // proxy only: hosts reached straight, in libcurl's NO_PROXY syntax
  bool operator==(const ProxyRoute&) const = default;
};

struct Request {
  std::string url = {};  // http or https with a host; ValueError for anything else
  Headers headers = {};  // sent as given; e.g. {"User-Agent", "Vellumo/1.0"}
  // Limit on the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting (name lookup and TLS included); zero keeps libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Ends the exchange when less than one byte a second has flowed for this long; zero: never.
  std::chrono::seconds stall_timeout{0};
  // Off: a 3xx answer is the final response like any other status (its Location header says
  // where it pointed) and nothing is sent to the place it names.
  bool follow_redirects = true;
  long max_redirects = 10;
  // From an https URL, redirects go only to https unless this is set (for a caller that wants to
  // see, and report, a redirect that leaves https).
  bool redirects_may_leave_https = false;
  ProxyRoute route = {};
  // With redirects off: called with the absolute URL a 3xx answer points to, before the answer
  // is handed over (or, for a GET, refused), on the thread that made the call. The redirect
  // is never followed. A callback that raises ends the exchange with that exception.
  std::function<void(const std::string&)> on_redirect = {};
  // A GET's meter: called with the length of every piece of the final response's body the client
  // takes in, before it is handed over, on the thread that made the call. A callback that raises
  // ends the exchange with that exception.
  std::function<void(std::size_t)> on_body_bytes = {};
  // The most of the final response's body the client takes in; zero: no limit. An announced
  // length past it ends the exchange before the body (a GET's receiver still sees the
  // response), and a body that runs on past it ends there: an HttpError (decode, too_large())
  // from a GET, the `body_error` of a POST.
  std::size_t max_body_bytes = 0;
};

// What kind of failure ended an exchange.
enum class HttpFailure {
  timeout,  // a time limit ran out, while connecting or while the body came
  connect,  // no connection: name lookup, refused, TLS handshake or certificate, proxy tunnel
  build,    // the request could not be set up (the client, its trust store, a form)
  decode,   // the response began but its body could not be read whole
  other,    // anything else: nothing came back, an error status of a GET, too many redirects
};

// The exchange did not complete: name lookup, connection, TLS, time limit, an error status of
// a GET, a body cut short. The message is libcurl's or ours; it may name the host but never
// carries the URL. The cause, where there is one, names the failing layer in fixed words that
// never hold a host name: "dns error: …", "invalid peer certificate: UnknownIssuer" (or
// Expired, NotValidYet, NotValidForName), "tls handshake failed", "tcp connect error: …",
// "proxy authentication required", "operation timed out".
class HttpError : public OSError {
 public:
  // The kind follows from the libcurl code and whether the response had begun.
  HttpError(const std::string& message, int curl_code, long status = 0, bool response_started = false);
  HttpError(const std::string& message, HttpFailure failure, int curl_code, std::exception_ptr cause,
            long status = 0, bool response_started = false)
      : OSError(message, std::move(cause)),
        failure_(failure),
        curl_code_(curl_code),
        status_(status),
        response_started_(response_started) {}
  const char* kind() const noexcept override { return "HttpError"; }
  HttpFailure failure() const noexcept { return failure_; }
  int curl_code() const noexcept { return curl_code_; }
  bool timed_out() const noexcept { return failure_ == HttpFailure::timeout; }
  // The final response's status when the server answered a GET with an error status, else 0.
  long status() const noexcept { return status_; }
  // Whether the final response's headers had arrived: a failure while its body was read.
  bool response_started() const noexcept { return response_started_; }
  // The body ended before the length the server announced.
  bool truncated() const noexcept;
  // The body was longer than the request's max_body_bytes.
  bool too_large() const noexcept;

 private:
  HttpFailure failure_;
  int curl_code_;
  long status_;
  bool response_started_;
};

// The final response, after every redirect that was followed.
struct Response {
  long status = 0;
  std::string effective_url;
  // With redirects off, the absolute URL a 3xx answer points to; none otherwise.
  std::optional<std::string> redirect_url;
  Headers headers;  // names as the server sent them, values without surrounding blanks
  // post() only: the body as far as it arrived, and why it stopped early when it did.
  std::string body;
  std::optional<HttpError> body_error;

  // The first value of a header, by name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length header as a number, the largest one for more digits than fit; none when
  // there is none or it is not all digits.
  std::optional<std::uint64_t> content_length() const;
};

// A HEAD request: no body is sent and none is read. Any status is a response; only a failed
// exchange raises HttpError.
Response head(const Request& request);

// Where a GET hands the final response, on the thread that called get(). A callback that
// raises ends the exchange, and get() raises that same exception.
struct BodyReceiver {
  // on_chunk receives the body in pieces of exactly this many bytes, the last one shorter.
  std::size_t chunk_bytes = 1 << 20;
  // The final response's status and headers, before any of its body.
  std::function<void(const Response&)> on_response = {};
  std::function<void(std::string_view)> on_chunk = {};
  // Called at least once a second while the exchange runs (also while it waits for data).
  std::function<void()> on_wait = {};
};

// A GET. The final response must have a 2xx status (else HttpError carrying the status, before
// any of its body is handed over) and end with the whole body its Content-Length announces
// (else HttpError, truncated()). Returns the final response.
Response get(const Request& request, const BodyReceiver& receiver);

// JSON text, sent as application/json unless the request names a Content-Type of its own.
struct JsonBody {
  std::string text;
};

// One part of a multipart/form-data form; the parts are sent in order.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;     // makes the part a file
  std::optional<std::string> content_type;  // as given; libcurl checks nothing
};
using Form = std::vector<FormPart>;

using Body = std::variant<JsonBody, Form>;

// A POST. Any status is a response, returned with its body. A body that breaks off after the
// response's headers (cut short, shorter than announced, the time limit) is kept in
// `body_error` (decode, or timeout) beside what did arrive; only an exchange that got no
// response raises HttpError.
Response post(const Request& request, const Body& body);

// For tests: while one lives, every exchange of this process that would connect to `host` at
// `port` connects to 127.0.0.1 at `loopback_port` instead, so a URL can name a server by its
// host name without a port of its own. Nothing else is ever redirected, and only to loopback.
class ScopedConnectTo {
 public:
  ScopedConnectTo(std::string host, int port, int loopback_port);
  ~ScopedConnectTo();
  ScopedConnectTo(const ScopedConnectTo&) = delete;
  ScopedConnectTo& operator=(const ScopedConnectTo&) = delete;

 private:
  std::string rule_;
};

}  // namespace vsys::http
