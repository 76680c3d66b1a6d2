#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "webshell/fake/fake_web_shell.h"
#include "webshell/linux/web_shell.h"

using namespace std::chrono_literals;
using webshell::FakeWebShell;

namespace {

// Runs a fake shell on its own thread, as the main thread of a real one.
struct RunningShell {
  explicit RunningShell(webshell::Builder builder) : shell(std::move(builder), webshell::Context{}) {
    loop = std::thread([this] { shell.run([](webshell::App&, webshell::ExitRequest&) {}); });
    shell.wait_until([](const FakeWebShell& s) { return s.running(); });
  }
  ~RunningShell() {
    shell.close_window();
    loop.join();
  }
  FakeWebShell shell;
  std::thread loop;
};

}  // namespace

TEST(WebShell, EveryCallSettlesOnceWhateverItsHandlerDoes) {
  webshell::Builder builder;
  builder.invoke_handler = [](webshell::App&, const webshell::InvokeCall& call) {
    if (call.name == "echo") {
      call.reply.resolve(call.args);
      call.reply.resolve("\"second answer\"");
      call.reply.reject("late rejection");
    } else if (call.name == "throws") {
      throw std::runtime_error("Vellumo Camera task failed: boom");
    } else if (call.name == "forgets") {
      // no answer at all
    } else if (call.name == "later") {
      std::thread([reply = call.reply] {
        std::this_thread::sleep_for(20ms);
        reply.resolve("{\"ok\":true}");
      }).detach();
    } else {
      return false;
    }
    return true;
  };
  RunningShell running(std::move(builder));
  struct Case {
    const char* name;
    bool resolved;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"echo", true, "{\"a\":1}"},
      {"later", true, "{\"ok\":true}"},
      {"throws", false, "Vellumo Camera task failed: boom"},
      {"forgets", false, "Command forgets ended without a reply"},
      {"Echo", false, "Command Echo not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = running.shell.invoke(c.name, "{\"a\":1}");
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto answer = outcome.get();
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.text, c.text);
  }
}

TEST(WebShell, ManagedStateKeepsTheFirstValueOfEachType) {
  webshell::StateTable table;
  EXPECT_EQ(table.get<int>(), nullptr);
  EXPECT_TRUE(table.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(table.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(table.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*table.get<int>(), 1);
  EXPECT_EQ(*table.get<std::string>(), "x");
}

TEST(WebShell, ADropReachesTheDropHandlerOnTheLoopAndAFailingOneLeavesTheLoopRunning) {
  using Paths = std::vector<std::filesystem::path>;
  std::mutex mutex;
  std::vector<Paths> drops;  // guarded by mutex
  webshell::Builder builder;
  builder.drop_handler = [&](webshell::App&, const Paths& paths) {
    std::lock_guard lock(mutex);
    drops.push_back(paths);
    if (paths.empty()) throw std::runtime_error("nothing to add");
  };
  RunningShell running(std::move(builder));
  running.shell.drop_files({});
  running.shell.drop_files({"/m/a.png", "/m/b.mp4"});
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return drops;
  };
  ASSERT_TRUE(running.shell.wait_until([&](const FakeWebShell&) { return seen().size() == 2; }));
  EXPECT_EQ(seen()[1], (Paths{"/m/a.png", "/m/b.mp4"}));
  EXPECT_TRUE(running.shell.running());
}

TEST(WebShell, OnlyPagesOfTheAppsOriginAreTheAppsPage) {
  for (const char* uri : {"vellumo://localhost/", "vellumo://localhost/index.html", "vellumo://localhost/a/b?c#d"}) {
    EXPECT_TRUE(webshell::gtk::is_app_page(uri)) << uri;
  }
  for (const char* uri :
       {"vellumo://localhost", "vellumo://localhost.evil.example/index.html", "vellumo://localhost@evil.example/index.html",
        "vellumo://localhost:8080/index.html", "vellumo://evil/index.html", "VELLUMO://localhost/index.html",
        "file:///index.html", "file://localhost/vellumo://localhost/", "http://localhost/index.html",
        "asset://localhost/%2Fhome%2Fa.png", "about:blank", "data:text/html,vellumo://localhost/", ""}) {
    EXPECT_FALSE(webshell::gtk::is_app_page(uri)) << uri;
  }
}

// A refused address may carry the media server's token and a file's path: a log line gets its
// scheme, host and port alone.
TEST(WebShell, ALoggedAddressIsItsSchemeHostAndPortAlone) {
  const std::string token(64, 'a');
  struct Case {
    std::string uri;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:43121/" + token + "/%2Fhome%2Fme%2Fclip.mp4?vellumoPreview=1", "http://127.0.0.1:43121"},
      {"https://user:secret@Example.COM/path?q=1#f", "https://example.com"},
      {"https://example.com:443/x", "https://example.com"},
      {"asset://localhost/%2Fhome%2Fme%2Fkey.png", "asset://localhost"},
      {"file:///home/me/page.html", "file:"},
      {"data:text/html,<script>" + token + "</script>", "data:"},
      {"about:blank", "about:"},
      {"/" + token + "/not-an-address", "an address that cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(webshell::gtk::loggable_address(c.uri), c.logged);
  }
}

TEST(WebShell, TheWindowFitsTheWorkAreaOfItsScreen) {
  webshell::WindowConfig config;
  config.width = 1360;
  config.height = 860;
  config.min_width = 1080;
  config.min_height = 720;
  const struct {
    const char* screen;
    int area_width, area_height;
    int width, height, min_width, min_height;
  } cases[] = {
      {"1920x1080", 1920, 1080, 1360, 860, 1080, 720},
      {"1920x1080 less a 32 px panel", 1920, 1048, 1360, 860, 1080, 720},
      {"1366x768 laptop", 1366, 768, 1360, 691, 1080, 691},
      {"1920x1080 at scale 2", 960, 540, 864, 486, 864, 486},
      {"1280x800 at scale 1", 1280, 800, 1152, 720, 1080, 720},
      {"unknown", 0, 0, 1360, 860, 1080, 720},
  };
  for (const auto& c : cases) {
    const auto fitted = webshell::fit_to_work_area(config, c.area_width, c.area_height);
    EXPECT_EQ((std::vector<int>{fitted.width, fitted.height, fitted.min_width, fitted.min_height}),
              (std::vector<int>{c.width, c.height, c.min_width, c.min_height}))
        << c.screen;
  }
}

// The window gives its page up at the third failure within a minute; failures longer ago than
// that are forgotten, so a page that fails now and then is always brought back.
TEST(WebShell, ThePageIsGivenUpAtItsThirdFailureWithinAMinute) {
  using webshell::gtk::PageFailures;
  const auto t0 = PageFailures::Clock::time_point{} + std::chrono::hours(1);
  const struct {
    const char* what;
    std::vector<std::chrono::milliseconds> failures;  // after t0
    std::vector<bool> give_up;
  } cases[] = {
      {"three at once", {0ms, 0ms, 0ms}, {false, false, true}},
      {"three in 59.9 s", {0ms, 30000ms, 59999ms}, {false, false, true}},
      {"the first a minute before the third", {0ms, 30000ms, 60000ms}, {false, false, false}},
      {"one now and then", {0ms, 61000ms, 122000ms, 183000ms}, {false, false, false, false}},
      {"the third of a new burst", {0ms, 70000ms, 71000ms, 72000ms}, {false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageFailures failures;
    std::vector<bool> given_up;
    for (const auto at : c.failures) given_up.push_back(failures.give_up_after(t0 + at));
    EXPECT_EQ(given_up, c.give_up);
  }
}
