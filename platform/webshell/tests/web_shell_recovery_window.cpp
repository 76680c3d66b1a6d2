// The GTK shell in a real window (under Xvfb) whose page's web process is killed each time the
// page has loaded: the page is loaded again, marked as a reload after a failure, twice; the third
// failure within the minute brings up the shell's message instead, and the window's own close
// (as the window manager sends it) still ends the app while the page is dead.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport.h"
#include "system/env.h"
#include "webshell/linux/web_shell.h"

namespace {

using nlohmann::json;

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>recovery test</title><script type="module" src="/test.js"></script></head>
<body><h1>Recovery test</h1></body></html>)html";

constexpr const char* kScript = R"js(window.__VELLUMO_SHELL__.invoke("loaded", { search: location.search });)js";

struct RecoveryRun {
  std::vector<std::string> loads;  // each load's query
  int kills = 0;
  std::string message, detail;     // the message's two texts
  std::vector<std::optional<int>> exit_requests;
  int exit_code = -1;
};

RecoveryRun& run_result() {
  static RecoveryRun result;
  return result;
}

// This process's web process, as long as one runs.
std::optional<long long> web_process() {
  for (const auto& child : testsupport::children_of()) {
    if (child.state != 'Z' && !child.argv.empty() && child.argv[0].ends_with("WebKitWebProcess")) return child.pid;
  }
  return std::nullopt;
}

// The visible top-level windows: the message, when it is up, and the app's window.
GtkWidget* visible_window(bool message) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) && GTK_IS_MESSAGE_DIALOG(widget) == message) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// Once the message is up: its texts, then the window closed as its window manager would.
gboolean look_for_message(gpointer) {
  GtkWidget* message = visible_window(true);
  if (message == nullptr) return G_SOURCE_CONTINUE;
  gchar* text = nullptr;
  gchar* detail = nullptr;
  g_object_get(message, "text", &text, "secondary-text", &detail, nullptr);
  run_result().message = text != nullptr ? text : "";
  run_result().detail = detail != nullptr ? detail : "";
  g_free(text);
  g_free(detail);
  gtk_window_close(GTK_WINDOW(visible_window(false)));
  return G_SOURCE_REMOVE;
}

class WebShellRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RecoveryRun& run = run_result();
    testsupport::TempDir tree;
    webshell::Builder builder;
    builder.invoke_handler = [&run](webshell::App&, const webshell::InvokeCall& call) {
      if (call.name != "loaded") return false;
      run.loads.push_back(json::parse(call.args).value("search", "?"));
      call.reply.resolve("null");
      if (const auto page = web_process()) {
        ++run.kills;
        ::kill(static_cast<pid_t>(*page), SIGKILL);
      }
      return true;
    };
    webshell::Context context;
    context.product_name = "Recovery test";
    context.version = "1.0.0";
    context.window = {.label = "main", .title = "Recovery test", .width = 800, .height = 600};
    context.content_security_policy = "default-src 'self'; script-src 'self'";
    context.assets = std::make_shared<webshell::AssetMap>(
        std::map<std::string, std::string, std::less<>>{{"/index.html", kPage}, {"/test.js", kScript}});
    vsys::env::ScopedVar data("VELLUMO_USER_DATA_DIR", (tree / "user-data").string());
    auto app = webshell::gtk::build(std::move(builder), std::move(context), {.end_process_on_exit = false});
    g_timeout_add(100, look_for_message, nullptr);
    // A run that goes wrong still ends.
    g_timeout_add_seconds(120, [](gpointer app) -> gboolean {
      static_cast<webshell::App*>(app)->request_exit(99);
      return G_SOURCE_REMOVE;
    }, app.get());
    run.exit_code = app->run([&run](webshell::App&, webshell::ExitRequest& request) {
      run.exit_requests.push_back(request.code());
    });
  }
};

TEST_F(WebShellRecovery, ThePageIsLoadedAgainTwiceMarkedAsAReloadAfterAFailure) {
  EXPECT_EQ(run_result().loads, (std::vector<std::string>{"", "?reloaded=after-failure", "?reloaded=after-failure"}));
  EXPECT_EQ(run_result().kills, 3);
}

TEST_F(WebShellRecovery, TheThirdFailureInAMinuteIsSaidAndTheWindowsCloseStillEndsTheApp) {
  EXPECT_EQ(run_result().message, "The Recovery test window stopped working 3 times within a minute.");
  EXPECT_EQ(run_result().detail, "Recovery test closes now; start it again to go on.");
  EXPECT_EQ(run_result().exit_requests, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_EQ(run_result().exit_code, 0);
}

}  // namespace
