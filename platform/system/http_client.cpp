#include "http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "system/env.h"

namespace vsys::http {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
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

bool is_https(std::string_view scheme) { return scheme == "https"; }

// The lower-case scheme of an http or https URL with a host; ValueError for anything else,
// before any connection is tried. The message never repeats the URL (it may hold credentials).
std::string checked_scheme(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) throw ValueError("Could not parse the download address.");
  char* scheme = nullptr;
  char* host = nullptr;
  std::string result;
  const bool formed = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0';
  if (scheme != nullptr) {
    for (const char* c = scheme; *c != '\0'; ++c) result += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  }
  curl_free(scheme);
  curl_free(host);
  if (!formed || (result != "http" && !is_https(result))) {
    throw ValueError("The address is not a valid http or https URL.");
  }
  return result;
}

std::optional<std::uint64_t> decimal_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// One configured libcurl exchange. Every request kind shares this set-up; a kind adds its own
// options (HEAD: no body) before perform().
class Transfer {
 public:
  explicit Transfer(const Request& request, const BodyReceiver* receiver = nullptr) : receiver_(receiver) {
    const std::string scheme = checked_scheme(request.url);
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_.reset(curl_easy_init());
    if (!handle_) throw HttpError("Could not start the HTTP client", CURLE_FAILED_INIT);
    CURL* h = handle_.get();
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
      if (grown == nullptr) throw HttpError("Could not build the request headers", CURLE_OUT_OF_MEMORY);
      header_list_.release();
      header_list_.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list_.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A file fetched over https must not be handed over in clear text by a redirect.
    const bool https_only = is_https(scheme) && !request.redirects_may_leave_https;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time limits must not raise signals in threads
    // libcurl takes a proxy from https_proxy and the like; the proxy's own answer to CONNECT is
    // no response of the exchange and must not reach the header callback.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The processor points SSL_CERT_FILE at its trusted bundle at start-up; libcurl does not
    // read that variable itself.
    if (const auto bundle = env::get_non_empty("SSL_CERT_FILE")) {
      ca_bundle_ = *bundle;
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle_.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.stall_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    if (receiver_ != nullptr) {
      chunk_.reserve(std::max<std::size_t>(receiver_->chunk_bytes, 1));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
  }

  CURL* handle() const { return handle_.get(); }

  Response perform() {
    CURL* h = handle_.get();
    const CURLcode code = curl_easy_perform(h);
    // A callback's own failure is what the caller sees, not the abort it caused.
    if (callback_error_) std::rethrow_exception(callback_error_);
    if (error_status_ != 0) {
      throw HttpError("The server answered with HTTP status " + std::to_string(error_status_), CURLE_HTTP_RETURNED_ERROR,
                      error_status_, true);
    }
    if (code != CURLE_OK) {
      throw HttpError(error_[0] != '\0' ? error_ : curl_easy_strerror(code), code, 0, final_.has_value());
    }
    if (receiver_ == nullptr) return current_response();
    if (!final_) throw HttpError("The server sent no response", CURLE_GOT_NOTHING);
    flush_chunk();
    // libcurl already refuses most short bodies; this holds whatever the framing was.
    if (expected_length_ && received_ != *expected_length_) {
      throw HttpError("The server sent " + std::to_string(received_) + " of the " + std::to_string(*expected_length_) +
                          " bytes it announced",
                      CURLE_PARTIAL_FILE, 0, true);
    }
    return *final_;
  }

 private:
  Response current_response() {
    Response response;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(handle_.get(), CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) response.effective_url = effective;
    response.headers = headers_;
    return response;
  }

  // The end of one response's headers in the redirect chain. For a GET, the final response (not
  // an interim 1xx, not a redirect libcurl follows) is checked and handed over here, so an
  // error status or a refused length stops the exchange before any body byte is read.
  bool on_headers_complete() {
    if (receiver_ == nullptr || final_) return true;
    Response response = current_response();
    const long status = response.status;
    if (status >= 100 && status < 200) return true;
    if (status >= 300 && status < 400 && response.header("Location")) return true;
    if (status < 200 || status > 299) {
      error_status_ = status;
      return false;
    }
    if (!response.header("Transfer-Encoding")) {
      if (const auto length = response.header("Content-Length")) expected_length_ = decimal_length(*length);
    }
    final_ = std::move(response);
    if (receiver_->on_response) receiver_->on_response(*final_);
    return true;
  }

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
    try {
      const std::size_t chunk_bytes = std::max<std::size_t>(transfer->receiver_->chunk_bytes, 1);
      std::string_view rest(data, total);
      while (!rest.empty()) {
        const std::size_t take = std::min(rest.size(), chunk_bytes - transfer->chunk_.size());
        transfer->chunk_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (transfer->chunk_.size() == chunk_bytes) transfer->flush_chunk();
      }
      transfer->received_ += total;
    } catch (...) {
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
      return 1;
    }
    return 0;
  }

  const BodyReceiver* receiver_;
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<curl_slist, ListDeleter> header_list_;
  std::string ca_bundle_;
  char error_[CURL_ERROR_SIZE] = {};
  Headers headers_;
  std::optional<Response> final_;
  std::optional<std::uint64_t> expected_length_;
  std::uint64_t received_ = 0;
  long error_status_ = 0;
  std::string chunk_;
  std::exception_ptr callback_error_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

bool HttpError::timed_out() const noexcept { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

bool HttpError::truncated() const noexcept { return curl_code_ == CURLE_PARTIAL_FILE; }

Response head(const Request& request) {
  Transfer transfer(request);
  curl_easy_setopt(transfer.handle(), CURLOPT_NOBODY, 1L);
  return transfer.perform();
}

Response get(const Request& request, const BodyReceiver& receiver) {
  Transfer transfer(request, &receiver);
  return transfer.perform();
}

}  // namespace vsys::http
