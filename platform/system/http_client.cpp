#include "http_client.h"

#include <curl/curl.h>

#include <cctype>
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

// One configured libcurl exchange. Every request kind shares this set-up; a kind adds its own
// options (HEAD: no body) before perform().
class Transfer {
 public:
  explicit Transfer(const Request& request) {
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
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time limits must not raise signals in threads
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
  }

  CURL* handle() const { return handle_.get(); }

  Response perform() {
    CURL* h = handle_.get();
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw HttpError(error_[0] != '\0' ? error_ : curl_easy_strerror(code), code);
    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) response.effective_url = effective;
    response.headers = std::move(headers_);
    return response;
  }

 private:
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
    }
    return size * count;
  }

  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<curl_slist, ListDeleter> header_list_;
  std::string ca_bundle_;
  char error_[CURL_ERROR_SIZE] = {};
  Headers headers_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

bool HttpError::timed_out() const noexcept { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

Response head(const Request& request) {
  Transfer transfer(request);
  curl_easy_setopt(transfer.handle(), CURLOPT_NOBODY, 1L);
  return transfer.perform();
}

}  // namespace vsys::http
