/*
 * Drives an HTTP client against servers and proxies on the loopback interface and checks what it
 * reports when an exchange succeeds, breaks off or is refused. HEAD and POST return any status as
 * a response, whereas GET throws unless it gets a body to hand over, which it passes on in chunks
 * through callbacks. Handlers run on server threads, so what they record is guarded by a mutex or
 * kept by the test server. Trust stores and proxies are chosen through environment variables,
 * which scoped objects set around the requests and restore afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/connect_proxy.h"
#include "http/httplib_server.h"
#include "loopback_http.h"
#include "proxy_lookup.h"
#include "system/env.h"
#include "system/http_client.h"
#include "testsupport.h"

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::LoopbackHttpServer;

namespace {

// The mutex and the list are declared before the server, so they exist before its first request
// and are destroyed after it. The handler captures this, so the object has to stay where it was
// built.
struct RecordingServer {
  std::mutex mutex;
  std::vector<HttpRequest> requests;
  LoopbackHttpServer server{[this](const HttpRequest& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // The two hops give X-Hop different values, which shows whether headers of the redirect leak
    // into the final response.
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
  // The length of "body bytes". A HEAD answer announces the size a GET would send, although no
  // body follows.
  EXPECT_EQ(response.header("Content-Length"), "10");
  // Location came with the first hop, and its absence shows that the headers were started afresh
  // for the second.
  EXPECT_EQ(response.header("Location"), std::nullopt);

  std::lock_guard lock(recorder.mutex);
  // One request for /moved and one for /file. The loop checks that the method and the caller's
  // header survive the redirect.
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
  // Gives the client a port to connect to but no answer, so nothing except the client's own time
  // limit can end the call.
  testsupport::SilentLoopbackListener silent;
  const auto started = std::chrono::steady_clock::now();
  try {
    vsys::http::head({.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/", .timeout = 300ms});
    FAIL() << "a server that never answers gave a response";
  } catch (const vsys::http::HttpError& error) {
    EXPECT_TRUE(error.timed_out()) << error.what();
  }
  // Far above the 300 ms limit, so a slow machine does not fail the test, yet low enough to catch
  // a call that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  // Refused before any connection: a value error, not a failed exchange.
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", "", "http://"}) {
    EXPECT_THROW(vsys::http::head({.url = url, .timeout = 2s}), vsys::ValueError) << url;
    EXPECT_THROW(vsys::http::get({.url = url, .timeout = 2s}, {}), vsys::ValueError) << url;
  }
}

namespace {

struct Received {
  std::vector<std::string> events;  // "response <status>" and "chunk <bytes>", in order
};

// The callbacks keep a reference to received, so it must outlive the receiver and the request that
// uses it.
vsys::http::BodyReceiver recording(Received& received, std::size_t chunk_bytes) {
  return {.chunk_bytes = chunk_bytes,
          .on_response = [&received](const vsys::http::Response& r) { received.events.push_back("response " + std::to_string(r.status)); },
          .on_chunk = [&received](std::string_view chunk) { received.events.push_back("chunk " + std::string(chunk)); }};
}

}  // namespace

TEST(HttpClient, GetHandsOverTheFinalBodyInChunksOfTheAskedSize) {
  // The redirect carries a body of its own, so that the test can tell whether it reaches the
  // callbacks or the byte count.
  LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.target == "/moved") return HttpResponse{302, {{"Location", "/file"}}, "redirect body"};
    return HttpResponse{200, {}, "abcdefghij"};
  });
  Received received;
  std::size_t metered = 0;  // the final body only, not the redirect's
  const auto response = vsys::http::get(
      {.url = server.url("/moved"), .timeout = 5s, .on_body_bytes = [&metered](std::size_t n) { metered += n; }},
      recording(received, 4));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.effective_url, server.url("/file"));
  // Ten bytes in chunks of 4 give 4, 4 and a last chunk of 2. The response is announced once,
  // before the first chunk, and not for the redirect.
  EXPECT_EQ(received.events, (std::vector<std::string>{"response 200", "chunk abcd", "chunk efgh", "chunk ij"}));
  EXPECT_EQ(metered, 10u);
  EXPECT_EQ(response.content_length(), 10u);
  // A length is accepted only if it is made of digits and nothing else: a sign, an exponent or a
  // trailing space gives no length. A number too large for 64 bits becomes the largest value, so a
  // comparison with a limit still sees it as too large.
  const struct {
    const char* header;
    std::optional<std::uint64_t> length;
  } lengths[] = {{"0", 0}, {"1000", 1000}, {"99999999999999999999999", UINT64_MAX}, {"", std::nullopt},
                 {"-1", std::nullopt}, {"1e3", std::nullopt}, {"10 ", std::nullopt}};
  for (const auto& l : lengths) {
    vsys::http::Response announced;
    announced.headers = {{"content-length", l.header}};
    EXPECT_EQ(announced.content_length(), l.length) << l.header;
  }
}

// An error status is thrown before any callback runs, so the events stay empty. The short body
// fails later: its status was fine and has been announced, so the error carries status 0 and is
// marked as truncated.
TEST(HttpClient, GetFailsOnAnErrorStatusOrACutShortBodyWithoutHandingItOver) {
  struct Case {
    HttpResponse answer;
    long status;
    bool truncated;
    std::vector<std::string> events;
  };
  HttpResponse short_body{200, {{"Content-Length", "100"}}, std::string(40, 'x')};
  // Keeps the server from replacing the announced 100 with the true 40, so the connection ends 60
  // bytes early.
  short_body.automatic_content_length = false;
  const std::vector<Case> cases = {
      {HttpResponse{404, {}, "not here"}, 404, false, {}},
      {HttpResponse{500}, 500, false, {}},
      {short_body, 0, true, {"response 200"}},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&c](const HttpRequest&) { return c.answer; });
    Received received;
    try {
      // The chunk size is far above the 40 bytes that arrive. No chunk is ever full, and the
      // incomplete rest is dropped instead of being handed over as if it were the end.
      vsys::http::get({.url = server.url("/file"), .timeout = 5s}, recording(received, 1 << 20));
      ADD_FAILURE() << "no error for status " << c.answer.status;
    } catch (const vsys::http::HttpError& error) {
      EXPECT_EQ(error.status(), c.status) << error.what();
      EXPECT_EQ(error.truncated(), c.truncated) << error.what();
      EXPECT_TRUE(error.response_started());
    }
    EXPECT_EQ(received.events, c.events);
  }
}

TEST(HttpClient, AFailingCallbackEndsTheGetWithItsOwnError) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, std::string(100000, 'x')}; });
  int chunks = 0;
  // The body would make 100 chunks of 1000 bytes, and the callback throws on the second. The
  // exception must reach the caller with its own type, and a count of 2 shows that no further
  // chunk was delivered.
  const vsys::http::BodyReceiver receiver{.chunk_bytes = 1000, .on_chunk = [&chunks](std::string_view) {
                                            if (++chunks == 2) throw std::logic_error("enough");
                                          }};
  try {
    vsys::http::get({.url = server.url("/file"), .timeout = 5s}, receiver);
    FAIL() << "the callback's failure was lost";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "enough");
  }
  EXPECT_EQ(chunks, 2);
}

// Two servers take part: one with a certificate from the test CA, and one in clear text that
// counts its requests. The secure one redirects to the other on /downgrade.
TEST(HttpClient, HttpsVerifiesTheServerAndNeverFollowsARedirectToHttp) {
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki");
  LoopbackHttpServer plain([](const HttpRequest&) { return HttpResponse{200, {}, "clear text"}; });
  LoopbackHttpServer secure(
      [&plain](const HttpRequest& request) {
        if (request.target == "/downgrade") return HttpResponse{302, {{"Location", plain.url("/file")}}};
        return HttpResponse{200, {}, "sealed"};
      },
      LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  // Asks for the server as localhost, because the certificate is checked against the name in the
  // URL.
  const auto fetch = [&](const std::string& path) {
    std::string body;
    vsys::http::get({.url = secure.url(path, "localhost"), .timeout = 5s},
                    {.on_chunk = [&body](std::string_view chunk) { body += chunk; }});
    return body;
  };
  {
    // Lives only in this block. The CA file is swapped below within the same process, so the
    // client has to take up the new value for a later request.
    vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
    EXPECT_EQ(fetch("/file"), "sealed");
    try {
      fetch("/downgrade");
      ADD_FAILURE() << "followed a redirect from https to http";
    } catch (const vsys::http::HttpError& error) {
      // A redirect that is refused does not count as a started response.
      EXPECT_FALSE(error.response_started()) << error.what();
    }
    // The error alone could come after a request in clear text; the count proves that none was
    // sent.
    EXPECT_EQ(plain.requests_handled(), 0);
  }
  // A certificate from a CA the process does not trust is refused.
  const auto other = testsupport::make_test_pki(dir / "other");
  // This CA is well formed but did not sign the server's certificate, so the request that worked
  // above now fails.
  vsys::env::ScopedVar trust("SSL_CERT_FILE", other.ca_certificate.string());
  EXPECT_THROW(fetch("/file"), vsys::http::HttpError);
}

namespace {

// Takes the first of the messages nested below the error, which names the layer that failed, or an
// empty text if nothing is nested.
std::string cause_of(const vsys::http::HttpError& error) {
  const auto causes = vsys::cause_messages(error);
  return causes.empty() ? "" : causes.front();
}

}  // namespace

// The two routes record what arrives on the wire, so the checks cover the encoding as the server
// reads it and not just the client's view of it.
TEST(HttpClient, PostSendsJsonOrAFormAndAnyStatusIsAResponse) {
  std::mutex mutex;
  std::vector<std::string> seen;  // content type and body of each JSON post
  std::vector<testsupport::ReceivedPart> parts;
  testsupport::HttplibServer server([&](httplib::Server& routes) {
    routes.Post("/json", [&](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex);
      seen.push_back(request.get_header_value("Content-Type") + " " + request.get_header_value("User-Agent") + " " +
                     request.body);
      response.status = 422;
      response.set_header("cf-ray", "8a1b-AMS");
      response.set_content(R"({"ok":false})", "application/json");
    });
    // The handler takes a content reader, so the form arrives as a stream that read_form turns
    // into parts.
    routes.Post("/form", [&](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& content) {
      std::lock_guard lock(mutex);
      parts = testsupport::read_form(content);
      response.set_content("{}", "application/json");
    });
  });

  const vsys::http::Request json_request{.url = server.url("/json"), .headers = {{"User-Agent", "Vellumo-Test/1"}}, .timeout = 5s};
  const auto response = vsys::http::post(json_request, vsys::http::JsonBody{R"({"a":1})"});
  EXPECT_EQ(response.status, 422);
  EXPECT_EQ(response.body, R"({"ok":false})");
  EXPECT_EQ(response.header("CF-Ray"), "8a1b-AMS");
  EXPECT_FALSE(response.body_error);
  auto own_type = json_request;
  // The caller's content type must replace the JSON default. Header names are compared without
  // regard to case, so the lower-case spelling still counts.
  own_type.headers.emplace_back("content-type", "application/merge-patch+json");
  vsys::http::post(own_type, vsys::http::JsonBody{"{}"});

  // The length is given because the text contains a zero byte. Built from the pointer alone, the
  // string would stop after 8 bytes and the test would not show that binary data passes unchanged.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff bytes", 15);
  // The first part has a file name and a type of its own. The others have neither, and the last
  // has no content either, yet it must still arrive as a part.
  const vsys::http::Form form = {{"image", image, "picture.png", "image/png"}, {"note", "two words", {}, {}}, {"empty", "", {}, {}}};
  EXPECT_EQ(vsys::http::post({.url = server.url("/form"), .timeout = 5s}, form).status, 200);

  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(application/json Vellumo-Test/1 {"a":1})",
                                            "application/merge-patch+json Vellumo-Test/1 {}"}));
  EXPECT_EQ(parts, (std::vector<testsupport::ReceivedPart>{
                       {"image", "picture.png", "image/png", image}, {"note", "", "", "two words"}, {"empty", "", "", ""}}));
}

TEST(HttpClient, WithoutRedirectsAThreeHundredIsTheAnswerAndItsTargetIsNeverAsked) {
  testsupport::CannedHttpServer server({{"/moved", HttpResponse{307, {{"Location", "/target"}}, "elsewhere"}},
                                        {"/found", HttpResponse{302, {{"Location", "/target"}}}},
                                        {"/target", HttpResponse{200, {}, "reached"}}});
  // With redirects off, the POST returns the 307 with its headers and body like any other answer.
  const auto posted = vsys::http::post({.url = server.url("/moved"), .timeout = 5s, .follow_redirects = false},
                                       vsys::http::JsonBody{"{}"});
  EXPECT_EQ(posted.status, 307);
  EXPECT_EQ(posted.header("Location"), "/target");
  EXPECT_EQ(posted.body, "elsewhere");
  try {
    // A GET promises the body that was asked for, and a redirect is not that body, so it throws
    // with the status instead.
    vsys::http::get({.url = server.url("/found"), .timeout = 5s, .follow_redirects = false}, {});
    ADD_FAILURE() << "a GET took a redirect for an answer";
  } catch (const vsys::http::HttpError& error) {
    EXPECT_EQ(error.status(), 302);
  }
  // The server lists the paths it was asked for, and /target is not among them.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/moved", "/found"}));
}

// The cases fail at different depths: opening the connection, checking the certificate, passing
// the proxy, waiting for an answer, and setting up before anything is sent. failure() gives the
// broad kind and the nested message the exact cause, so a refused port and a bad certificate are
// both connect failures but differ in their cause.
TEST(HttpClient, AFailedExchangeSaysWhatKindOfFailureItWasAndWhichLayerFailed) {
  using vsys::http::HttpFailure;
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki");
  const auto other = testsupport::make_test_pki(dir / "other");
  LoopbackHttpServer secure([](const HttpRequest&) { return HttpResponse{200}; },
                            LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  LoopbackHttpServer proxy([](const HttpRequest&) { return HttpResponse{407, {{"Proxy-Authenticate", "Basic"}}}; });
  testsupport::SilentLoopbackListener silent;
  // The port is opened to learn a free number and closed again at once, so a connection to it is
  // refused.
  int closed_port = 0;
  ::close(testsupport::listen_on_loopback(closed_port, 1));

  struct Case {
    const char* what;
    std::string url;
    std::string trust;
    std::string proxy;
    HttpFailure failure;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed_port) + "/", pki.ca_certificate, "",
       HttpFailure::connect, "tcp connect error: Connection refused"},
      {"silent server", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", pki.ca_certificate, "",
       HttpFailure::timeout, "operation timed out"},
      {"untrusted issuer", secure.url("/", "localhost"), other.ca_certificate, "", HttpFailure::connect,
       "invalid peer certificate: UnknownIssuer"},
      {"another name", secure.url("/", "127.0.0.1"), pki.ca_certificate, "", HttpFailure::connect,
       "invalid peer certificate: NotValidForName"},
      {"proxy wants credentials", secure.url("/", "localhost"), pki.ca_certificate, proxy.url(""),
       HttpFailure::connect, "proxy authentication required"},
      {"no trust store", secure.url("/", "localhost"), (dir / "missing.pem").string(), "", HttpFailure::build, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vsys::env::ScopedVar trust("SSL_CERT_FILE", c.trust);
    vsys::env::ScopedVar via("https_proxy", c.proxy.empty() ? std::nullopt : std::optional<std::string>(c.proxy));
    // An exclusion list in the tester's environment could name localhost, and the proxy case would
    // then go straight to the server and succeed.
    vsys::env::ScopedVar bypass("no_proxy", std::nullopt);
    vsys::env::ScopedVar bypass_upper("NO_PROXY", std::nullopt);
    try {
      vsys::http::post({.url = c.url, .timeout = 500ms}, vsys::http::JsonBody{"{}"});
      ADD_FAILURE() << "the exchange succeeded";
    } catch (const vsys::http::HttpError& error) {
      EXPECT_EQ(error.failure(), c.failure) << error.what();
      // A case without a cause checks the kind of failure only.
      if (!c.cause.empty()) {
        EXPECT_EQ(cause_of(error), c.cause) << error.what();
      }
      // Holds for the proxy case too: the 407 comes from the proxy, not from the server that was
      // asked.
      EXPECT_FALSE(error.response_started());
    }
  }
}

// Once the headers are in, POST no longer throws. It returns the status and the part of the body
// that came, and puts the failure into body_error.
TEST(HttpClient, APostBodyThatBreaksOffAfterTheHeadersIsKeptAsAnUnreadableBody) {
  HttpResponse short_body{200, {{"Content-Length", "100"}}, std::string(40, 'x')};
  short_body.automatic_content_length = false;
  HttpResponse endless{503, {{"Content-Length", "100000"}}};
  // Sends one byte each 50 ms, 40 times at most, so about 2 s against a limit of 500 ms. send
  // returning false ends the loop early, which keeps the server from writing on after the client
  // has left.
  endless.stream = [](const HttpResponse::Send& send) {
    for (int i = 0; i < 40 && send("y"); ++i) std::this_thread::sleep_for(50ms);
  };
  struct Case {
    HttpResponse answer;
    vsys::http::HttpFailure failure;
  };
  // The server closes the connection too early in the first case, which is a decode failure; in
  // the second it is still sending when the time runs out.
  for (const Case& c : {Case{short_body, vsys::http::HttpFailure::decode}, Case{endless, vsys::http::HttpFailure::timeout}}) {
    LoopbackHttpServer server([&c](const HttpRequest&) { return c.answer; });
    const auto response = vsys::http::post({.url = server.url("/"), .timeout = 500ms}, vsys::http::JsonBody{"{}"});
    // The 503 shows that the status of a broken answer is kept, not replaced by the failure.
    EXPECT_EQ(response.status, c.answer.status);
    ASSERT_TRUE(response.body_error);
    EXPECT_EQ(response.body_error->failure(), c.failure) << response.body_error->what();
    EXPECT_TRUE(response.body_error->response_started());
    EXPECT_FALSE(response.body.empty());
  }
}

// A host that sends on and on cannot grow the caller's memory: a capped body ends at its cap.
TEST(HttpClient, ABodyPastItsCapEndsTheExchangeThereForGetAndPost) {
  // Small enough for the cases to lie right at the edge: 1000 bytes pass, 1001 do not.
  constexpr std::size_t kCap = 1000;
  struct Case {
    const char* what;
    HttpResponse answer;
    bool whole;
  };
  // The cap has to work with and without an announced length. The two pieces of 600 bytes pass it
  // only with the second, at 1200, so there the client must count while it reads.
  const std::vector<Case> cases = {
      {"exactly the cap", HttpResponse{200, {}, std::string(kCap, 'a')}, true},
      {"announced past it", HttpResponse{200, {}, std::string(kCap + 1, 'a')}, false},
      {"past it without a length", testsupport::streamed_response({std::string(600, 'a'), std::string(600, 'a')}), false},
      {"without an end", testsupport::endless_response(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer server([&c](const HttpRequest&) { return c.answer; });
    std::size_t taken = 0;
    const vsys::http::Request request{.url = server.url("/"), .timeout = 5s,
                                      .on_body_bytes = [&taken](std::size_t n) { taken += n; }, .max_body_bytes = kCap};
    try {
      // GET reports the excess by throwing, so reaching the next line is right only for the body
      // that fits.
      vsys::http::get(request, {.on_chunk = [](std::string_view) {}});
      EXPECT_TRUE(c.whole);
    } catch (const vsys::http::HttpError& error) {
      EXPECT_FALSE(c.whole) << error.what();
      EXPECT_TRUE(error.too_large());
      EXPECT_EQ(error.failure(), vsys::http::HttpFailure::decode);
    }
    // Checked before the POST, which adds to the same counter. Even a body without an end is
    // metered only up to the cap.
    EXPECT_LE(taken, kCap);

    const auto response = vsys::http::post(request, vsys::http::JsonBody{"{}"});
    EXPECT_EQ(response.status, 200);
    EXPECT_LE(response.body.size(), kCap);
    // POST keeps the status and at most 1000 bytes, and reports the same excess through
    // body_error.
    EXPECT_EQ(response.body_error.has_value(), !c.whole);
    if (response.body_error) {
      EXPECT_TRUE(response.body_error->too_large());
    }
  }
}

TEST(HttpClient, TheRouteDecidesWhichProxyIfAnyCarriesTheExchange) {
  using Mode = vsys::http::ProxyRoute::Mode;
  // Clears the proxy variables of the test run first, so that those set by a case are the only
  // ones in force.
  testsupport::NoProxyVariables clean;
  testsupport::TempDir dir;
  const auto pki = testsupport::make_test_pki(dir / "pki", {"update.vellumo.test"});
  vsys::env::ScopedVar trust("SSL_CERT_FILE", pki.ca_certificate.string());
  LoopbackHttpServer secure([](const HttpRequest&) { return HttpResponse{200, {}, "sealed"}; },
                            LoopbackHttpServer::Tls{pki.server_certificate, pki.server_key});
  LoopbackHttpServer plain([](const HttpRequest&) { return HttpResponse{200, {}, "clear"}; });
  // The URLs name their servers without ports, as the update service's do.
  const vsys::http::ScopedConnectTo to_secure("update.vellumo.test", 443, secure.port());
  const vsys::http::ScopedConnectTo to_plain("plain.vellumo.test", 80, plain.port());
  const std::string secure_url = "https://update.vellumo.test/meta";
  const std::string plain_url = "http://plain.vellumo.test/meta";

  // Each case pairs a route with environment variables and states three results: what came back,
  // what the tunnel was asked to reach, and whether the login proxy was asked at all.
  struct Case {
    const char* what;
    std::string url;
    vsys::http::ProxyRoute route;
    std::vector<std::pair<std::string, std::string>> variables;  // "tunnel" and "login" name the proxies
    std::string answer;  // the body, or the failure's cause
    std::vector<std::string> tunnelled;
    bool login_asked;
  };
  // The proxy is asked for the address the name was redirected to, not for the name in the URL.
  const std::string tunnel_target = "127.0.0.1:" + std::to_string(secure.port());
  // Where a variable must be ignored it mostly points to the login proxy, so obeying it by mistake
  // turns "sealed" into an authentication failure. An explicit route brings its own exclusions and
  // ignores those of the environment; the default route reads both from the environment.
  const std::vector<Case> cases = {
      {"through the proxy", secure_url, {Mode::proxy, "tunnel", ""}, {{"HTTPS_PROXY", "login"}}, "sealed", {tunnel_target}, false},
      {"a host excluded from the proxy", secure_url, {Mode::proxy, "tunnel", "other.test,update.vellumo.test"}, {},
       "sealed", {}, false},
      {"the proxy's exclusions, not the environment's", secure_url, {Mode::proxy, "tunnel", ""},
       {{"NO_PROXY", "update.vellumo.test"}}, "sealed", {tunnel_target}, false},
      {"a proxy that wants a login", secure_url, {Mode::proxy, "login", ""}, {}, "proxy authentication required", {}, true},
      {"direct despite the environment", secure_url, {Mode::direct}, {{"HTTPS_PROXY", "login"}, {"ALL_PROXY", "login"}},
       "sealed", {}, false},
      {"the default takes the upper-case variable", secure_url, {}, {{"HTTPS_PROXY", "tunnel"}}, "sealed", {tunnel_target},
       false},
      {"the default takes the catch-all", secure_url, {}, {{"ALL_PROXY", "tunnel"}}, "sealed", {tunnel_target}, false},
      {"the default honours the exclusions", secure_url, {}, {{"https_proxy", "login"}, {"NO_PROXY", "update.vellumo.test"}},
       "sealed", {}, false},
      {"an empty variable does not count", secure_url, {}, {{"https_proxy", ""}, {"HTTPS_PROXY", "login"}},
       "proxy authentication required", {}, true},
      {"no variable, no proxy", secure_url, {}, {{"HTTP_PROXY", "login"}}, "sealed", {}, false},
      {"the default takes HTTP_PROXY for http", plain_url, {}, {{"HTTP_PROXY", "tunnel"}}, "clear",
       {"127.0.0.1:" + std::to_string(plain.port())}, false},
      {"direct for http", plain_url, {Mode::direct}, {{"HTTP_PROXY", "tunnel"}}, "clear", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both proxies are new for each case, so their lists hold the requests of that case alone.
    testsupport::LoopbackConnectProxy tunnel;
    testsupport::LoopbackConnectProxy login(testsupport::LoopbackConnectProxy::Answer::authentication_required);
    // The table is built before the proxies have ports, so it uses the words "tunnel" and "login",
    // which are turned into URLs here. Other values, such as host lists, pass through unchanged.
    const auto proxy_named = [&](const std::string& name) {
      return name == "tunnel" ? tunnel.url() + "/" : name == "login" ? login.url() + "/" : name;
    };
    // Holds the variables until the end of the iteration; they have to stay set while the request
    // below runs.
    std::vector<std::unique_ptr<vsys::env::ScopedVar>> set;
    for (const auto& [name, value] : c.variables) {
      set.push_back(std::make_unique<vsys::env::ScopedVar>(name, proxy_named(value)));
    }
    auto route = c.route;
    route.url = proxy_named(route.url);
    std::string answer;
    try {
      vsys::http::get({.url = c.url, .timeout = 5s, .route = route},
                      {.on_chunk = [&answer](std::string_view chunk) { answer += chunk; }});
    } catch (const vsys::http::HttpError& error) {
      // Puts success and failure into one text to compare: the body, a status if the server
      // answered with an error, or else the nested cause.
      answer = error.status() != 0 ? "status " + std::to_string(error.status()) : cause_of(error);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(tunnel.targets(), c.tunnelled);
    EXPECT_EQ(login.targets().size(), c.login_asked ? 1u : 0u);
  }
}

// With redirects off, HEAD and POST return the address a redirect points to, and GET throws but
// still tells the callback.
TEST(HttpClient, WithoutRedirectsEveryKindOfRequestReportsWhereTheAnswerPoints) {
  testsupport::CannedHttpServer server({{"/found", HttpResponse{302, {{"Location", "/api/next?x=1"}}}},
                                        {"/away", HttpResponse{301, {{"Location", "https://other.test/"}}}},
                                        {"/here", HttpResponse{200, {}, "here"}}});
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> target;
  };
  // A Location without a host is completed from the address of the request, so callers get a full
  // URL. One that names another host is reported as it stands.
  const std::vector<Case> cases = {
      {"a relative Location", "/found", server.url("/api/next?x=1")},
      {"another host", "/away", "https://other.test/"},
      {"no redirect", "/here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> told;
    const vsys::http::Request request{.url = server.url(c.path), .timeout = 5s, .follow_redirects = false,
                                      .on_redirect = [&told](const std::string& url) { told.push_back(url); }};
    EXPECT_EQ(vsys::http::head(request).redirect_url, c.target);
    EXPECT_EQ(vsys::http::post(request, vsys::http::JsonBody{"{}"}).redirect_url, c.target);
    try {
      // Returns only for the path without a redirect; for the other two the call throws and the
      // handler below checks for a 3xx status.
      EXPECT_EQ(vsys::http::get(request, {}).redirect_url, c.target);
    } catch (const vsys::http::HttpError& error) {
      EXPECT_TRUE(c.target) << error.what();
      EXPECT_EQ(error.status() / 100, 3);
    }
    // HEAD, POST and GET share the callback, so a redirect is told three times with the same URL,
    // and an ordinary answer not at all.
    EXPECT_EQ(told, c.target ? std::vector<std::string>(3, *c.target) : std::vector<std::string>{});
  }
  // Has to come before the last request, which follows the redirect and so asks for this very
  // path.
  for (const auto& target : server.targets()) EXPECT_NE(target, "/api/next?x=1");
  // A redirect that is followed is no answer of its own.
  EXPECT_EQ(vsys::http::head({.url = server.url("/found"), .timeout = 5s}).redirect_url, std::nullopt);
}
