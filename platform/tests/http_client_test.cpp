#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "loopback_http.h"
#include "system/http_client.h"

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

namespace {

struct RecordingServer {
  std::mutex mutex;
  std::vector<HttpRequest> requests;
  LoopbackHttpServer server{[this](const HttpRequest& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    if (request.target == "/moved") return HttpResponse{302, {{"Location", "/file"}, {"X-Hop", "first"}}};
    return HttpResponse{200, {{"X-Hop", "final"}, {"content-type", "application/octet-stream"}}, "body bytes"};
  }};
};

}  // namespace

TEST(HttpClient, HeadFollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  RecordingServer recorder;
  const auto response = vsys::http::head(
      {.url = recorder.server.url("/moved"), .headers = {{"User-Agent", "Vellumo/1.0"}}, .timeout = 5s});

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.effective_url, recorder.server.url("/file"));
  EXPECT_EQ(response.header("x-hop"), "final");
  EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(response.header("Content-Length"), "10");
  EXPECT_EQ(response.header("Location"), std::nullopt);

  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.requests.size(), 2u);
  for (const auto& request : recorder.requests) {
    EXPECT_EQ(request.method, "HEAD");
    EXPECT_EQ(request.headers.at("user-agent"), "Vellumo/1.0");
    EXPECT_TRUE(request.body.empty());
  }
}

TEST(HttpClient, AnErrorStatusIsAResponseNotAFailure) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{404}; });
  EXPECT_EQ(vsys::http::head({.url = server.url("/missing"), .timeout = 5s}).status, 404);
}

TEST(HttpClient, AStalledServerEndsTheCallAtTheTimeLimit) {
  testsupport::SilentLoopbackListener silent;
  const auto started = std::chrono::steady_clock::now();
  try {
    vsys::http::head({.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/", .timeout = 300ms});
    FAIL() << "a server that never answers gave a response";
  } catch (const vsys::http::HttpError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", ""}) {
    EXPECT_THROW(vsys::http::head({.url = url, .timeout = 2s}), vsys::http::HttpError) << url;
  }
}
