// An HTTP(S) server on 127.0.0.1 made with cpp-httplib, for ordinary exchanges: routes by method
// and path, and multipart forms read by the library's own parser, so a test never checks our
// client's form against a reader of our own. Faults the library cannot make (bodies cut short,
// wrong lengths) stay with LoopbackHttpServer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http.h"

namespace testsupport {

class HttplibServer {
 public:
  // `routes` registers the handlers (they run on the library's threads); the server then
  // listens at once. Plain HTTP without `tls`.
  explicit HttplibServer(const std::function<void(httplib::Server&)>& routes,
                         std::optional<LoopbackHttpServer::Tls> tls = std::nullopt);
  ~HttplibServer();  // stops listening and joins
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  int port() const noexcept { return port_; }
  // "<scheme>://<host>:<port><path>"; `host` must resolve to 127.0.0.1 (e.g. "localhost").
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<bool> ended_{false};  // the loop has returned
  std::thread thread_;
};

// One part of a multipart form, as the library read it.
struct ReceivedPart {
  std::string name;
  std::string file_name;     // empty for a plain field
  std::string content_type;  // empty when the part named none
  std::string data;
  bool operator==(const ReceivedPart&) const = default;
};

// The parts of a multipart/form-data request in the order they came, through the library's
// content reader (the route must be registered with a ContentReader).
std::vector<ReceivedPart> read_form(const httplib::ContentReader& content);

}  // namespace testsupport
