// The product website on loopback for the web service's tests: a home folder for the diagnostics
// log, a test CA the process trusts, and a cpp-httplib HTTPS server whose one endpoint answers
// as the test says and notes what each request brought. A 3xx answer points at a second
// endpoint, which notes it was reached.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/app_config.h"
#include "http/httplib_server.h"
#include "loopback_http.h"
#include "system/env.h"
#include "testsupport.h"

namespace webtest {

class LoopbackWebsite {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"ok":true})";
    std::string ray = {};  // the cf-ray header, none when empty
  };
  struct Seen {
    std::string path;
    std::string content_type;
    std::string agent;
    std::string body;                               // of a request that is not a form
    std::vector<testsupport::ReceivedPart> parts;  // of a multipart form, by cpp-httplib's reader
  };

  explicit LoopbackWebsite(std::string endpoint)
      : pki_(testsupport::make_test_pki(dir_ / "pki")),
        trust_("SSL_CERT_FILE", pki_.ca_certificate.string()),
        server_(
            [this, endpoint](httplib::Server& routes) {
              for (const std::string& path : {endpoint, std::string(kRedirected)}) {
                routes.Post(path, [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& content) { handle(request, response, content); });
              }
            },
            testsupport::LoopbackHttpServer::Tls{pki_.server_certificate, pki_.server_key}),
        website_({.origin = "https://localhost:" + std::to_string(server_.port()), .download_host = "localhost"}) {}

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // What came since the last call, in order.
  std::vector<Seen> take_seen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::string url(const std::string& path) const { return server_.url(path, "localhost"); }
  std::filesystem::path log() const { return dir_ / ".veilcore" / "api-network.log"; }
  const testsupport::TestPki& pki() const { return pki_; }
  const testsupport::TempDir& dir() const { return dir_; }

  static constexpr const char* kRedirected = "/api/v1/elsewhere/";

 private:
  void handle(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& content) {
    Seen seen{request.path, request.get_header_value("Content-Type"), request.get_header_value("User-Agent"), {}, {}};
    if (request.is_multipart_form_data()) {
      seen.parts = testsupport::read_form(content);
    } else {
      content([&seen](const char* data, std::size_t length) {
        seen.body.append(data, length);
        return true;
      });
    }
    std::lock_guard lock(mutex_);
    const bool redirected = request.path == kRedirected;
    seen_.push_back(std::move(seen));
    const Answer answer = redirected ? Answer{} : answer_;
    response.status = answer.status;
    if (answer.status / 100 == 3) response.set_header("Location", kRedirected);
    if (!answer.ray.empty()) response.set_header("cf-ray", answer.ray);
    response.set_content(answer.body, "application/json");
  }

  testsupport::TempDir dir_;
  vsys::env::ScopedVar home_{"HOME", dir_.path().string()};
  vsys::env::ScopedVar appdata_{"APPDATA", std::nullopt};
  testsupport::TestPki pki_;
  vsys::env::ScopedVar trust_;
  std::mutex mutex_;
  Answer answer_;
  std::vector<Seen> seen_;
  testsupport::HttplibServer server_;
  vellumo::ScopedWebsiteSettings website_;
};

}  // namespace webtest
