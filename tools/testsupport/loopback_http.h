// Loopback network fixtures for tests: an HTTP(S) server on 127.0.0.1 answering through a
// handler, a port that never answers, and a throwaway certificate authority made with openssl.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpResponse(int status_code = 200, Headers extra_headers = {}, std::string content = {})
      : status(status_code), headers(std::move(extra_headers)), body(std::move(content)) {}

  int status;
  Headers headers;
  std::string body;  // not sent for HEAD
  // Content-Length of the body is added unless this is false; `headers` may then carry any
  // Content-Length of their own, or none.
  bool automatic_content_length = true;
  // When set, this writes the body instead, piece by piece (`send` answers false once the client
  // has gone); no Content-Length is added for it, `headers` may carry one.
  using Send = std::function<bool(std::string_view)>;
  std::function<void(const Send& send)> stream = {};
};

// A 200 answer whose body is written in these pieces, without any Content-Length.
HttpResponse streamed_response(std::vector<std::string> pieces);
// A 200 answer with `headers` whose body never ends: chunks of 4 KiB in chunked framing (or
// plain bytes when `chunked` is false), sent until the client hangs up.
HttpResponse endless_response(HttpResponse::Headers headers = {}, bool chunked = true);

// One request per connection (the server closes it after the answer), handled on the server's
// thread. Clients that stall are dropped after a few seconds; the destructor stops and joins.
class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  struct Tls {
    std::filesystem::path certificate_chain;  // PEM: the server certificate first
    std::filesystem::path private_key;
  };

  explicit LoopbackHttpServer(Handler handler, std::optional<Tls> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const noexcept { return port_; }
  // "<scheme>://<host>:<port><path>"; `host` must resolve to 127.0.0.1 (e.g. "localhost").
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  // Requests read so far, counted before each is answered.
  int requests_handled() const noexcept { return handled_.load(); }

 private:
  void serve();
  void handle_connection(int fd);

  Handler handler_;
  void* tls_context_ = nullptr;  // SSL_CTX, kept out of the header
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handled_{0};
  std::thread thread_;
};

// A server with canned answers: each path (the target without its query) gets its response, any
// other a 404; every request is recorded. Answers may be changed while it runs.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::map<std::string, HttpResponse> answers = {},
                            std::optional<LoopbackHttpServer::Tls> tls = std::nullopt);

  void answer(const std::string& path, HttpResponse response);
  std::vector<HttpRequest> requests() const;
  std::vector<std::string> targets() const;  // of the requests, in order
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return server_.url(path, host);
  }
  int port() const noexcept { return server_.port(); }

 private:
  mutable std::mutex mutex_;  // guards answers_ and requests_
  std::map<std::string, HttpResponse> answers_;
  std::vector<HttpRequest> requests_;
  LoopbackHttpServer server_;  // last: it stops before the state it reads goes away
};

// A listening port on 127.0.0.1 whose connections complete (the kernel accepts them) but are
// never read or answered: for client time-limit tests.
class SilentLoopbackListener {
 public:
  SilentLoopbackListener();
  ~SilentLoopbackListener();
  SilentLoopbackListener(const SilentLoopbackListener&) = delete;
  SilentLoopbackListener& operator=(const SilentLoopbackListener&) = delete;

  int port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listening TCP socket on 127.0.0.1 at a free port, which `port` receives (close-on-exec).
int listen_on_loopback(int& port, int backlog);

// A test certificate authority and one server certificate it signed, made by the openssl
// command in `dir` (valid for two days; EC P-256 keys).
struct TestPki {
  std::filesystem::path ca_certificate;
  std::filesystem::path ca_key;
  std::filesystem::path server_certificate;  // names in subjectAltName: the `dns_names`
  std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& dns_names = {"localhost"});

}  // namespace testsupport
