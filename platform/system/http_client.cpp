/*
 * Runs HTTP exchanges through libcurl, with one Transfer for each call to head, get or post. Its
 * constructor checks the URL and sets the options, send adds a POST's body, and perform runs the
 * exchange and turns the outcome into a Response or an HttpError. Meanwhile libcurl calls back
 * into the same object: header lines are collected, a blank line decides whether the response is
 * final, and body bytes go to the receiver or into the response. Callbacks that stop an exchange
 * record why in members, which perform checks before libcurl's own code. Connection rules are
 * shared between threads under a mutex.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "system/env.h"

namespace vsys::http {
namespace {

// The result is a view into the caller's text, so it must not outlive that text; text made only of
// blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Sorts a libcurl code by the layer that failed. Codes without a fixed layer depend on whether a
// response had begun: CURLE_PARTIAL_FILE is decode after the headers and other before them.
HttpFailure failure_of(int code, bool response_started) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return HttpFailure::build;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return HttpFailure::connect;
    case CURLE_OUT_OF_MEMORY:
      return response_started ? HttpFailure::decode : HttpFailure::build;
    default:
      return response_started ? HttpFailure::decode : HttpFailure::other;
  }
}

std::exception_ptr cause(const std::string& text) { return std::make_exception_ptr(Error(text)); }

// Why the server's certificate was refused, in the words the classifiers look for.
std::string certificate_problem(CURL* handle, const char* curl_message) {
  // Stays X509_V_OK if libcurl has no result to give, which leads to the text search below rather
  // than to a certificate error.
  long verify = X509_V_OK;
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify);
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "UnknownIssuer";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "Expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "NotValidYet";
    default:
      break;
  }
  // A name mismatch leaves the chain itself verified; only libcurl's text tells it apart.
  if (std::strstr(curl_message, "subject name") != nullptr || std::strstr(curl_message, "does not match") != nullptr) {
    return "NotValidForName";
  }
  return "Other";
}

bool is_https(std::string_view scheme) { return scheme == "https"; }

// The lower-case scheme of an http or https URL with a host; ValueError for anything else,
// before any connection is tried. The message never repeats the URL (it may hold credentials).
std::string checked_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw ValueError("Could not parse the download address.");
  char* scheme = nullptr;
  char* host = nullptr;
  std::string result;
  // Without flags libcurl does not guess a missing scheme, so an address such as "host/file" is
  // refused here. The && chain also keeps host[0] from being read unless the host was returned.
  const bool formed = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  if (scheme != nullptr) {
    for (const char* c = scheme; *c != '\0'; ++c) result += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  // Both strings belong to libcurl's allocator and are freed before the throw below; curl_free
  // accepts the null of a part that was never fetched.
  curl_free(scheme);
  curl_free(host);
  if (!formed || (result != "http" && !is_https(result))) {
    throw ValueError("The address is not a valid http or https URL.");
  }
  return result;
}

std::optional<std::uint64_t> decimal_length(std::string_view text) {
  // Eighteen digits always fit in 64 bits, so the loop needs no overflow check. Longer or
  // non-numeric text gives no length, and the caller then treats the length as unknown.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Rules of the live ScopedConnectTo objects, "host:port:127.0.0.1:loopback port".
std::mutex& connect_to_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Shared by all threads; hold connect_to_mutex() while using the returned reference.
std::vector<std::string>& connect_to_rules() {
  static std::vector<std::string> rules;
  return rules;
}

// The proxy a scheme's variables name, as libcurl reads them but with the upper-case http
// variable too; an empty value does not count.
std::optional<std::string> environment_proxy(const std::string& scheme) {
  // Order decides: the scheme's own variable wins over the all_proxy pair, and lower case wins
  // over upper case within each pair.
  const std::vector<const char*> names = is_https(scheme)
                                             ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                                             : std::vector<const char*>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    if (auto value = env::get_non_empty(name)) return value;
  }
  return std::nullopt;
}

// `location` read against `base`, as libcurl reads a Location header; none when it is no URL.
std::optional<std::string> resolved_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against the first: with a base
  // path of "/a/b", the location "c" becomes "/a/c". CURLU_URLENCODE lets a location with spaces
  // through by encoding them.
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

enum class Mode { head, get, post };

// One configured libcurl exchange. Every request kind shares this set-up; a kind adds its own
// options (HEAD: no body; POST: the body to send) before perform().
class Transfer {
 public:
  // Checking the URL comes first, so a bad address raises ValueError before libcurl is touched for
  // the exchange. The request's callbacks are copied, but the receiver is only pointed to and must
  // outlive perform().
  Transfer(const Request& request, Mode mode, const BodyReceiver* receiver = nullptr)
      : mode_(mode), receiver_(receiver), follow_redirects_(request.follow_redirects), on_redirect_(request.on_redirect),
        on_body_bytes_(request.on_body_bytes), max_body_bytes_(request.max_body_bytes) {
    const std::string scheme = checked_scheme(request.url);
    static std::once_flag global;
    // Global set-up must happen once before the first easy handle; call_once makes threads that
    // arrive together wait for it.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_.reset(curl_easy_init());
    if (!handle_) throw HttpError("Could not start the HTTP client", CURLE_FAILED_INIT);
    CURL* h = handle_.get();
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // libcurl writes into this member during the exchange, and failure() prefers its text to the
    // generic one for the code.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A file fetched over https must not be handed over in clear text by a redirect.
    const bool https_only = is_https(scheme) && !request.redirects_may_leave_https;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time limits must not raise signals in threads
    // A proxy's own answer to CONNECT is no response of the exchange and must not reach the
    // header callback.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    apply_route(request.route, scheme);
    {
      // The rules are copied into this transfer's own list, so a ScopedConnectTo created or
      // destroyed later does not change an exchange already set up.
      std::lock_guard lock(connect_to_mutex());
      for (const auto& rule : connect_to_rules()) {
        curl_slist* grown = curl_slist_append(connect_to_.get(), rule.c_str());
        if (grown == nullptr) throw build_error("Could not build the connection rules", CURLE_OUT_OF_MEMORY);
        // For a non-empty list curl_slist_append returns the same head, so a plain reset would
        // free the list just grown. Releasing first avoids that, and on failure the old list is
        // still owned.
        connect_to_.release();
        connect_to_.reset(grown);
      }
    }
    if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_.get());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The processor points SSL_CERT_FILE at its trusted bundle at start-up; libcurl does not
    // read that variable itself.
    if (const auto bundle = env::get_non_empty("SSL_CERT_FILE")) {
      ca_bundle_ = *bundle;
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle_.c_str());
      // Clears libcurl's default certificate directory, so that it is not searched besides the
      // bundle.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // A limit of zero or less leaves libcurl's default in place: no limit on the whole exchange,
    // but still one on connecting.
    if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    // The exchange times out when it averages under 1 byte per second for this long. The count is
    // passed as seconds, so 30 allows about half a minute of silence, however long the whole
    // download takes.
    if (request.stall_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    // libcurl keeps this address for its callbacks, so a Transfer must not be moved once built.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    if (mode_ == Mode::head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (mode_ != Mode::head) {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    }
    if (receiver_ != nullptr) {
      chunk_.reserve(std::max<std::size_t>(receiver_->chunk_bytes, 1));
      // libcurl calls the progress function regularly even while no data arrives, which gives
      // on_wait a chance to stop a silent exchange by throwing.
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
  }

  // The body of a POST; `body` must outlive perform().
  void send(const Body& body, const Headers& request_headers) {
    CURL* h = handle_.get();
    // libcurl would hold a larger body back for a second awaiting "100 Continue".
    add_header("Expect:");
    if (const auto* json = std::get_if<JsonBody>(&body)) {
      if (!has_header(request_headers, "Content-Type")) add_header("Content-Type: application/json");
      // The explicit size makes text with zero bytes go out whole. libcurl keeps only a pointer to
      // JSON text, which is why the body has to stay alive.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json->text.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, json->text.c_str());
    } else {
      form_.reset(curl_mime_init(h));
      if (!form_) throw build_error("Could not build the form", CURLE_OUT_OF_MEMORY);
      for (const auto& part : std::get<Form>(body)) {
        curl_mimepart* added = curl_mime_addpart(form_.get());
        if (added == nullptr) throw build_error("Could not build the form", CURLE_OUT_OF_MEMORY);
        // Each step runs only if the one before succeeded, so `code` holds the first failure of
        // this part. Form data is copied by libcurl, with its size given, so binary content is
        // fine.
        CURLcode code = curl_mime_name(added, part.name.c_str());
        if (code == CURLE_OK) code = curl_mime_data(added, part.data.data(), part.data.size());
        if (code == CURLE_OK && part.file_name) code = curl_mime_filename(added, part.file_name->c_str());
        if (code == CURLE_OK && part.content_type) code = curl_mime_type(added, part.content_type->c_str());
        if (code != CURLE_OK) throw build_error("Could not build the form part " + part.name, code);
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, form_.get());
    }
    // The list may have been empty when the constructor passed it on, and its head was then null;
    // it is set again now that lines were added.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
  }

  // The order of the checks matters. Reasons recorded by callbacks come first, since libcurl
  // reports those stops only as a generic abort. A GET or HEAD throws on any transport failure,
  // while a POST that got its final headers returns the response with the failure in body_error.
  Response perform() {
    CURL* h = handle_.get();
    const CURLcode code = curl_easy_perform(h);
    // A callback's own failure is what the caller sees, not the abort it caused.
    if (callback_error_) std::rethrow_exception(callback_error_);
    // This is set only after final_ is filled, whether the announced length or the bytes counted
    // broke the limit, so a POST can always return its response here.
    if (too_large_) {
      HttpError error("The server's answer is longer than the " + std::to_string(max_body_bytes_) +
                          " bytes the client takes",
                      HttpFailure::decode, CURLE_FILESIZE_EXCEEDED, cause("response body too large"), 0, true);
      if (mode_ != Mode::post) throw error;
      final_->body_error = std::move(error);
      return *final_;
    }
    // libcurl knows where a redirect points only once the exchange is over.
    if (final_) {
      note_redirect(*final_);
    } else if (error_status_ != 0) {
      // A GET refused for its status has no final_, so a response is built just to find the
      // redirect target. With redirects off, on_redirect is how the caller of a GET learns the
      // target before the status error is thrown.
      Response refused = current_response();
      note_redirect(refused);
    }
    if (error_status_ != 0) {
      throw HttpError("The server answered with HTTP status " + std::to_string(error_status_), CURLE_HTTP_RETURNED_ERROR,
                      error_status_, true);
    }
    // on_headers_complete never fills final_ or error_status_ for a HEAD, so the response is read
    // from the handle afterwards, and statuses such as 404 are returned rather than thrown.
    if (mode_ == Mode::head) {
      if (code != CURLE_OK) throw failure(code, false);
      Response response = current_response();
      note_redirect(response);
      return response;
    }
    // A POST goes on past a failure once final_ exists; without it there is no response to attach
    // the failure to.
    if (code != CURLE_OK && (mode_ == Mode::get || !final_)) throw failure(code, final_.has_value());
    if (!final_) throw HttpError("The server sent no response", CURLE_GOT_NOTHING);
    std::optional<HttpError> body_error;
    if (code != CURLE_OK) {
      body_error = failure(code, true);
    } else if (expected_length_ && received_ != *expected_length_) {
      // libcurl already refuses most short bodies; this holds whatever the framing was.
      body_error = HttpError("The server sent " + std::to_string(received_) + " of the " +
                                 std::to_string(*expected_length_) + " bytes it announced",
                             CURLE_PARTIAL_FILE, 0, true);
    }
    if (mode_ == Mode::post) {
      final_->body_error = std::move(body_error);
      return *final_;
    }
    if (body_error) throw *body_error;
    // Hands over the last, partly filled chunk, and only once the body is known to be complete. A
    // 10-byte body with chunk_bytes of 4 arrives as 4 and 4 during the exchange and 2 here.
    flush_chunk();
    return *final_;
  }

 private:
  // libcurl reads lower-case proxy variables only (and http_proxy never in upper case), so
  // every mode sets the proxy itself; an empty proxy means none, the environment's included.
  void apply_route(const ProxyRoute& route, const std::string& scheme) {
    CURL* h = handle_.get();
    switch (route.mode) {
      case ProxyRoute::Mode::direct:
        break;
      case ProxyRoute::Mode::proxy:
        proxy_ = route.url;
        no_proxy_ = route.no_proxy;
        break;
      case ProxyRoute::Mode::client_default:
        // When no variable names a proxy, both strings stay empty and the route is direct. The
        // exclusion list is read only along with a proxy, lower case first.
        if (auto named = environment_proxy(scheme)) {
          proxy_ = std::move(*named);
          no_proxy_ = env::get_non_empty("no_proxy").value_or(env::get_non_empty("NO_PROXY").value_or(""));
        }
        break;
    }
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    // An empty list is set on purpose too: it sends every host through the proxy and keeps libcurl
    // from reading the no_proxy variables itself.
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  }

  // Where a 3xx answer points when redirects are off, handed to the request's callback once.
  void note_redirect(Response& response) {
    if (follow_redirects_ || response.status < 300 || response.status > 399) return;
    char* target = nullptr;
    // The string belongs to the handle, so it is copied and not freed.
    curl_easy_getinfo(handle_.get(), CURLINFO_REDIRECT_URL, &target);
    if (target != nullptr) {
      response.redirect_url = target;
    } else if (const auto location = response.header("Location")) {
      // A GET refused at its headers ends before libcurl works the target out.
      response.redirect_url = resolved_location(response.effective_url, *location);
    }
    if (response.redirect_url && on_redirect_) on_redirect_(*response.redirect_url);
  }

  Response current_response() {
    Response response;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) response.effective_url = effective;
    // A copy, because headers_ can still take further header lines after the response has been
    // built.
    response.headers = headers_;
    return response;
  }

  void add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
    if (grown == nullptr) throw build_error("Could not build the request headers", CURLE_OUT_OF_MEMORY);
    header_list_.release();
    header_list_.reset(grown);
  }

  static HttpError build_error(const std::string& message, int code) {
    return HttpError(message, HttpFailure::build, code, cause(curl_easy_strerror(static_cast<CURLcode>(code))));
  }

  // The error for a failed perform, with the failing layer as its cause.
  HttpError failure(CURLcode code, bool response_started) const {
    CURL* h = handle_.get();
    // The buffer holds details of this failure, but libcurl may leave it empty; then the code's
    // fixed text is used.
    const char* message = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
    long tunnel_status = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    // A refused CONNECT means the proxy answered but the server was never reached, so it counts as
    // a connect failure whatever the code says. A status of 407 gets its own wording because the
    // proxy wants credentials.
    if (!response_started && tunnel_status >= 300) {
      const std::string why = tunnel_status == 407 ? "proxy authentication required"
                                                   : "proxy refused the tunnel with HTTP " + std::to_string(tunnel_status);
      return HttpError(message, HttpFailure::connect, code, cause(why));
    }
    std::string why;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        why = "dns error: failed to lookup address information";
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        why = "invalid peer certificate: " + certificate_problem(h, message);
        break;
      case CURLE_SSL_CONNECT_ERROR:
        why = "tls handshake failed";
        break;
      case CURLE_COULDNT_CONNECT: {
        // Keeps the system's reason, such as a refused connection, which libcurl's code alone does
        // not tell; zero means no system error was recorded.
        long os_error = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
        why = std::string("tcp connect error: ") +
              (os_error != 0 ? std::strerror(static_cast<int>(os_error)) : "no connection could be made");
        break;
      }
      case CURLE_OPERATION_TIMEDOUT:
        why = "operation timed out";
        break;
      default:
        why = curl_easy_strerror(code);  // the code's own fixed text, never a host
        break;
    }
    return HttpError(message, failure_of(code, response_started), code, cause(why), 0, response_started);
  }

  // The end of one response's headers in the redirect chain. The final response (not an interim
  // 1xx, not a redirect libcurl follows) is taken here; for a GET it is checked and handed over,
  // so an error status or a refused length stops the exchange before any body byte is read.
  bool on_headers_complete() {
    // With final_ already taken, a later blank line, such as one after trailers, must not replace
    // it.
    if (mode_ == Mode::head || final_) return true;
    Response response = current_response();
    const long status = response.status;
    if (status >= 100 && status < 200) return true;
    // With redirects off, or without a Location, a 3xx answer goes on as final: a GET then fails
    // on its status and a POST returns it.
    if (follow_redirects_ && status >= 300 && status < 400 && response.header("Location")) return true;
    if (mode_ == Mode::get && (status < 200 || status > 299)) {
      // Returning false makes the header callback report 0 bytes, which stops libcurl; perform
      // then finds error_status_ and ignores the resulting code.
      error_status_ = status;
      return false;
    }
    // Under a transfer encoding the body's framing sets its end, so an announced length is not
    // used for the checks.
    if (!response.header("Transfer-Encoding")) {
      if (const auto length = response.header("Content-Length")) expected_length_ = decimal_length(*length);
    }
    final_ = std::move(response);
    // Runs before the size limit is applied, so the receiver sees the headers even of a response
    // that is then refused. Whatever it throws is caught in on_header.
    if (receiver_ != nullptr && receiver_->on_response) receiver_->on_response(*final_);
    // A limit of 0 means none. With a limit of 100, an announced 101 bytes stops the exchange
    // here, while 100 passes.
    if (max_body_bytes_ != 0 && expected_length_ && *expected_length_ > max_body_bytes_) {
      too_large_ = true;
      return false;
    }
    return true;
  }

  // Empties the buffer but normally keeps its storage for the next chunk. Only on_body with a
  // receiver fills chunk_, so receiver_ is not null past the first check.
  void flush_chunk() {
    if (chunk_.empty()) return;
    if (receiver_->on_chunk) receiver_->on_chunk(chunk_);
    chunk_.clear();
  }

  // Called once per header line of every response in the redirect chain; a status line starts
  // a new response, so only the final one's headers remain.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      transfer->headers_.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->headers_.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                      std::string(trimmed(line.substr(colon + 1))));
    } else if (trimmed(line).empty()) {
      try {
        if (!transfer->on_headers_complete()) return 0;
      } catch (...) {
        transfer->callback_error_ = std::current_exception();
        return 0;
      }
    }
    return size * count;
  }

  // Exceptions must not cross libcurl's C frames: they are kept and raised after perform.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t total = size * count;
    if (!transfer->final_) return total;  // the body of a redirect being followed
    // Refused before any of it is kept: a server that sends on is cut off here.
    if (transfer->max_body_bytes_ != 0 && total > transfer->max_body_bytes_ - transfer->received_) {
      transfer->too_large_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->receiver_ == nullptr) {
      transfer->final_->body.append(data, total);
      transfer->received_ += total;
      return total;
    }
    try {
      const std::size_t chunk_bytes = std::max<std::size_t>(transfer->receiver_->chunk_bytes, 1);
      std::string_view rest(data, total);
      while (!rest.empty()) {
        // Takes no more than fills the current chunk. With chunk_bytes of 4 and 3 bytes waiting, 6
        // new bytes are taken as 1, 4 and 1: two chunks go out and one byte waits.
        const std::size_t take = std::min(rest.size(), chunk_bytes - transfer->chunk_.size());
        transfer->chunk_.append(rest.substr(0, take));
        if (transfer->on_body_bytes_) transfer->on_body_bytes_(take);
        rest.remove_prefix(take);
        if (transfer->chunk_.size() == chunk_bytes) transfer->flush_chunk();
      }
      transfer->received_ += total;
    } catch (...) {
      // perform rethrows this before it looks at libcurl's code, so the caller gets the receiver's
      // own exception.
      transfer->callback_error_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    try {
      if (transfer->receiver_->on_wait) transfer->receiver_->on_wait();
    } catch (...) {
      transfer->callback_error_ = std::current_exception();
      // Any value but 0 makes libcurl abort the exchange.
      return 1;
    }
    return 0;
  }

  Mode mode_;
  const BodyReceiver* receiver_;  // a GET's; a POST collects its body into the response
  bool follow_redirects_;
  std::function<void(const std::string&)> on_redirect_;
  std::function<void(std::size_t)> on_body_bytes_;
  std::size_t max_body_bytes_;
  bool too_large_ = false;
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<curl_slist, ListDeleter> header_list_;
  std::unique_ptr<curl_slist, ListDeleter> connect_to_;
  std::string proxy_;
  std::string no_proxy_;
  std::unique_ptr<curl_mime, MimeDeleter> form_;
  std::string ca_bundle_;
  char error_[CURL_ERROR_SIZE] = {};
  // Headers of the response being received now; cleared at each status line.
  Headers headers_;
  // Empty until the final headers are accepted, and on_body drops body bytes until then. It stays
  // empty for a HEAD.
  std::optional<Response> final_;
  // None when the length is absent, unreadable or overruled by a transfer encoding; the short-body
  // check is then skipped.
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t received_ = 0;
  // Set only by a GET whose final status is outside 200 to 299; zero otherwise.
  long error_status_ = 0;
  // Bytes not yet handed to the receiver; between body callbacks there are fewer than chunk_bytes
  // of them.
  std::string chunk_;
  std::exception_ptr callback_error_;
};

}  // namespace

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Sticks at the largest 64-bit value instead of wrapping. Before each step it asks whether
    // value * 10 + digit still fits: with a maximum of 255, 25 and digit 5 would give 255, while
    // 25 and digit 6 would stick at 255. Later digits leave it there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// With a status the server did answer, so the failure counts as other whatever the code; without
// one, the code and response_started decide.
HttpError::HttpError(const std::string& message, int curl_code, long status, bool response_started)
    : OSError(message),
      failure_(status != 0 ? HttpFailure::other : failure_of(curl_code, response_started)),
      curl_code_(curl_code),
      status_(status),
      response_started_(response_started) {}

// perform uses the same code for its own byte count check, so this covers both libcurl's finding
// and that one.
bool HttpError::truncated() const noexcept { return curl_code_ == CURLE_PARTIAL_FILE; }

bool HttpError::too_large() const noexcept { return curl_code_ == CURLE_FILESIZE_EXCEEDED; }

ScopedConnectTo::ScopedConnectTo(std::string host, int port, int loopback_port) {
  // The rule's fields are separated by colons, so a host that holds one, such as a bare IPv6
  // address, would shift the fields and is refused.
  const bool plain_name = !host.empty() && host.find_first_of(":/@[] \t\r\n") == std::string::npos;
  if (!plain_name || port < 1 || port > 65'535 || loopback_port < 1 || loopback_port > 65'535) {
    throw ValueError("A connection rule needs a host name and two ports.");
  }
  rule_ = host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(loopback_port);
  // The lock is taken only after the checks, so a rule that fails them never enters the shared
  // list.
  std::lock_guard lock(connect_to_mutex());
  connect_to_rules().push_back(rule_);
}

ScopedConnectTo::~ScopedConnectTo() {
  std::lock_guard lock(connect_to_mutex());
  auto& rules = connect_to_rules();
  // Searches from the end and removes one entry only, so when two live objects hold equal rules,
  // the other's stays in force.
  const auto found = std::find(rules.rbegin(), rules.rend(), rule_);
  // A reverse iterator's base() points one past its element. For a match at index 1, found.base()
  // is index 2 and std::next(found).base() is index 1, the one to erase.
  if (found != rules.rend()) rules.erase(std::next(found).base());
}

Response head(const Request& request) {
  Transfer transfer(request, Mode::head);
  return transfer.perform();
}

// The callbacks run on the calling thread, inside this call, and the body goes to them in chunks;
// the returned Response has the headers but an empty body.
Response get(const Request& request, const BodyReceiver& receiver) {
  Transfer transfer(request, Mode::get, &receiver);
  return transfer.perform();
}

Response post(const Request& request, const Body& body) {
  Transfer transfer(request, Mode::post);
  // Must come before perform(), which would otherwise run without the POST options. `body` is the
  // caller's and outlives both calls.
  transfer.send(body, request.headers);
  return transfer.perform();
}

bool same_header_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only the name counts: a header given with an empty value is still present, so send() adds no
// content type of its own.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& header) { return same_header_name(header.first, name); });
}

}  // namespace vsys::http
