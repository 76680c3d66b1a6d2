// The GTK shell in a real window (under Xvfb): one run of a test page that calls commands,
// listens for an event emitted from another thread, loads local files through the asset scheme
// before and after they are admitted (one swapped for a FIFO after its check), and tries a script
// from a loopback server; then the
// window's size limits and a screenshot; then a foreign page in the window, with the navigation
// guard lifted, as an attacker would have it; then closing the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>

#include "loopback_http.h"
#include "media_files.h"
#include "system/env.h"
#include "testsupport.h"
#include "webshell/linux/web_shell.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell window test</title>
<script type="module" src="/test.js"></script></head>
<body style="font: 16px sans-serif; margin: 24px"><h1 data-shell-drag-region>Shell window test</h1>
<ol id="log"></ol></body></html>)html";

constexpr const char* kScript = R"js(
const shell = window.__VELLUMO_SHELL__;
const log = (text) => { const li = document.createElement("li"); li.textContent = text; document.getElementById("log").append(li); };
const report = (name, value) => { log(name + ": " + JSON.stringify(value).slice(0, 120)); return shell.invoke("report", { name, value }); };
const loads = (url) => new Promise((resolve) => {
  const image = new Image();
  image.onload = () => resolve(true);
  image.onerror = () => resolve(false);
  image.src = url;
});
const probe = async (paths) => {
  const result = {};
  for (const [name, path] of Object.entries(paths)) result[name] = await loads(shell.assetUrl(path));
  return result;
};
const fetched = async (url, headers) => {
  try {
    const response = await fetch(url, { headers });
    return { status: response.status, body: await response.text(), range: response.headers.get("Content-Range") };
  } catch (error) {
    return { error: String(error) };
  }
};
const plays = (url) => new Promise((resolve) => {
  const video = document.createElement("video");
  video.muted = true;
  video.preload = "auto";
  video.onloadeddata = () => resolve({ ready: video.readyState >= 2, width: video.videoWidth });
  video.onerror = () => resolve({ ready: false, error: video.error ? video.error.code : null });
  setTimeout(() => resolve({ ready: false, timedOut: true }), 20000);
  video.src = shell.mediaUrl(shell.assetUrl(url));
  document.body.append(video);
});
const within = (ms, promise) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve({ timedOut: true }), ms))]);
const foreignScript = (url) => new Promise((resolve) => {
  const outcome = { violated: null, loaded: false, failed: false };
  document.addEventListener("securitypolicyviolation", (event) => { outcome.violated = event.violatedDirective; }, { once: true });
  const script = document.createElement("script");
  script.src = url;
  script.onload = () => { outcome.loaded = true; };
  script.onerror = () => { outcome.failed = true; };
  document.head.append(script);
  setTimeout(() => resolve(outcome), 1500);
});

async function main() {
  await report("echo", await shell.invoke("echo", { text: "caf\u00e9 \"quoted\" \\ </script>", list: [1, 2.5, null] }));
  try {
    await shell.invoke("refuse", {});
    await report("refuse", "resolved");
  } catch (error) {
    await report("refuse", { type: typeof error, text: error });
  }
  try {
    await shell.invoke("no_such_command");
  } catch (error) {
    await report("unknown", error);
  }

  const event = new Promise((resolve) => {
    const unlisten = shell.listen("vellumo-test-event", (received) => { unlisten(); resolve(received); });
  });
  await shell.invoke("emit_from_thread");
  await report("event", await event);

  const plan = await shell.invoke("plan");
  await report("before", await probe(plan.images));
  await report("range_before", await fetched(shell.assetUrl(plan.text), { Range: "bytes=2-5" }));
  await shell.invoke("admit");
  await report("after", await probe(plan.images));
  await shell.invoke("swap_for_fifo");
  await report("fifo", await within(5000, fetched(shell.assetUrl(plan.fifo), {})));
  await report("range", await fetched(shell.assetUrl(plan.text), { Range: "bytes=2-5" }));
  await report("whole", await fetched(shell.assetUrl(plan.text), {}));
  await report("video", await plays(plan.video));
  await report("policy", await foreignScript(plan.script));
  await report("done", true);
}
main().catch((error) => report("error", String(error)));
)js";

// The foreign page: it reports on its title whether it found the bridge, what its message to the
// shell got and which events reached the catcher it puts where the bridge would be.
constexpr const char* kForeignPage = R"html(<!doctype html><title>foreign</title><script>
const outcome = { bridge: typeof window.__VELLUMO_SHELL__, events: [] };
window.__VELLUMO_SHELL__ = { __emit: (event) => outcome.events.push(event) };
window.__report = (final) => { document.title = JSON.stringify({ ...outcome, final }); };
window.webkit.messageHandlers.vellumo.postMessage(JSON.stringify({ kind: "invoke", name: "record", args: "{}" }))
  .then((reply) => { outcome.reply = reply; },
        (error) => { outcome.refused = error instanceof Error ? error.message : String(error); })
  .finally(() => window.__report(false));
</script>)html";

// Everything the run saw, checked by the tests below.
struct WindowRun {
  std::map<std::string, json> reports;
  json emitted;
  int initial_width = 0, initial_height = 0, x = 0, y = 0;
  int shrunk_width = 0, shrunk_height = 0;
  std::vector<std::optional<int>> exit_requests;
  int exit_code = -1;
  int foreign_requests = -1;
  fs::path screenshot;
  webshell::App* app = nullptr;
  std::string foreign_page_url;
  json foreign_page;
  int recorded = 0;  // calls of "record"
  std::vector<std::string> proxied;  // requests the environment's proxy was sent
};

WindowRun& run_result() {
  static WindowRun result;
  return result;
}

WebKitWebView* web_view(GtkWindow* window);

GtkWindow* main_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

WebKitWebView* web_view(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return WEBKIT_WEB_VIEW(GTK_IS_OVERLAY(child) ? gtk_bin_get_child(GTK_BIN(child)) : child);
}

// Stands in for a navigation that got past the shell's guard: the guard is taken off the view
// and a foreign page loaded. Once its message has been answered, an event is emitted and the
// page asked for its last report behind it; then the window's close button.
void visit_foreign_page(WindowRun& run) {
  WebKitWebView* view = web_view(main_window());
  // The app's handlers of the signal (GLib disconnects by id only together with data: none).
  const auto by_id = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  g_signal_handlers_disconnect_matched(view, by_id, g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                       nullptr, nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                     const char* title = webkit_web_view_get_title(view);
                     const json outcome = json::parse(title != nullptr ? title : "", nullptr, false);
                     if (!outcome.is_object()) return;
                     WindowRun& run = run_result();
                     run.foreign_page = outcome;
                     if (outcome.value("final", false)) {
                       gtk_window_close(main_window());
                       return;
                     }
                     run.app->emit("vellumo-test-event", "{}");
                     // The emit's own task comes first; scripts reach the page in the order sent.
                     g_idle_add([](gpointer view) -> gboolean {
                       webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "window.__report(true)", -1, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
                       return G_SOURCE_REMOVE;
                     }, view);
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, run.foreign_page_url.c_str());
}

// After the page is done: a screenshot and the size limits, then the foreign page.
void check_window(WindowRun& run) {
  GtkWindow* window = main_window();
  gtk_window_get_size(window, &run.initial_width, &run.initial_height);
  gtk_window_get_position(window, &run.x, &run.y);
  webkit_web_view_get_snapshot(
      web_view(window), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer) {
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          const auto folder = testsupport::binary_dir() / "artifacts" / "shell";
          fs::create_directories(folder);
          run_result().screenshot = folder / "webshell-window.png";
          cairo_surface_write_to_png(surface, run_result().screenshot.c_str());
          cairo_surface_destroy(surface);
        }
        gtk_window_resize(main_window(), 400, 300);
        g_timeout_add(800, [](gpointer) -> gboolean {
          gtk_window_get_size(main_window(), &run_result().shrunk_width, &run_result().shrunk_height);
          visit_foreign_page(run_result());
          return G_SOURCE_REMOVE;
        }, nullptr);
      },
      nullptr);
}

void run_window() {
  WindowRun& run = run_result();
  testsupport::TempDir tree;
  const cv::Mat pixels(8, 8, CV_8UC3, cv::Scalar(40, 160, 220));
  for (const char* name : {"picked.png", "beside.png", "outputs/day/frame.png"}) {
    fs::create_directories((tree / name).parent_path());
    cv::imwrite((tree / name).string(), pixels);
  }
  tree.write("outputs/range.txt", "0123456789");
  const auto fifo = tree.write("outputs/fifo.txt", "swapped");
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1", "-pix_fmt", "yuv420p",
                           "-c:v", "libx264", (tree / "outputs/clip.mp4").string()});
  fs::create_symlink(tree / "beside.png", tree / "outputs/link-out.png");
  testsupport::CannedHttpServer foreign(
      {{"/foreign.js", testsupport::HttpResponse(200, {{"Content-Type", "text/javascript"}}, "window.foreign = 1;")},
       {"/foreign.html", testsupport::HttpResponse(200, {{"Content-Type", "text/html"}}, kForeignPage)}});
  run.foreign_page_url = foreign.url("/foreign.html");
  // A proxy named by the environment, as a user behind one has it: the media server's addresses
  // carry its token and the files' paths, and nothing the window loads may go through it.
  testsupport::CannedHttpServer proxy;
  vsys::env::ScopedVar http_proxy("http_proxy", proxy.url("/"));
  vsys::env::ScopedVar http_proxy_upper("HTTP_PROXY", proxy.url("/"));
  vsys::env::ScopedVar no_proxy("no_proxy", std::nullopt);
  vsys::env::ScopedVar no_proxy_upper("NO_PROXY", std::nullopt);

  webshell::Builder builder;
  builder.invoke_handler = [&](webshell::App& app, const webshell::InvokeCall& call) {
    const json args = json::parse(call.args);
    if (call.name == "echo") {
      call.reply.resolve(call.args);
    } else if (call.name == "refuse") {
      call.reply.reject("The test handler refused.");
    } else if (call.name == "emit_from_thread") {
      run.emitted = {{"text", "line\u2028break \"quoted\" \\ </script> \xe2\x9c\x93"},
                     {"numbers", {1, 2.5, nullptr}},
                     {"large", std::string(100000, 'x')}};
      std::thread([&app, payload = run.emitted.dump()] { app.emit("vellumo-test-event", payload); }).join();
      call.reply.resolve("null");
    } else if (call.name == "plan") {
      call.reply.resolve(json{{"images",
                               {{"picked", (tree / "picked.png").string()},
                                {"in_folder", (tree / "outputs/day/frame.png").string()},
                                {"beside", (tree / "beside.png").string()},
                                {"dot_dot", (tree / "outputs/../beside.png").string()},
                                {"link_out", (tree / "outputs/link-out.png").string()},
                                {"relative", "beside.png"}}},
                              {"text", (tree / "outputs/range.txt").string()},
                              {"fifo", (tree / "outputs/fifo.txt").string()},
                              {"video", (tree / "outputs/clip.mp4").string()},
                              {"script", foreign.url("/foreign.js")}}
                             .dump());
    } else if (call.name == "admit") {
      // Admissions come from worker threads in the app, so this one does too.
      std::thread([&app, &tree] {
        app.asset_scope().allow_file(tree / "picked.png");
        app.asset_scope().allow_directory(tree / "outputs");
      }).join();
      call.reply.resolve("null");
    } else if (call.name == "swap_for_fifo") {
      // Between the check of its name and its opening, as anyone who may write in the folder could.
      app.asset_scope().set_before_open([file = fs::canonical(fifo)](const fs::path& resolved) {
        if (resolved == file) testsupport::swap_for_fifo(resolved);
      });
      call.reply.resolve("null");
    } else if (call.name == "record") {
      ++run.recorded;
      call.reply.resolve("null");
    } else if (call.name == "report") {
      run.reports[args.at("name")] = args.at("value");
      call.reply.resolve("null");
      if (args.at("name") == "done" || args.at("name") == "error") check_window(run);
    } else {
      return false;
    }
    return true;
  };

  webshell::Context context;
  context.product_name = "Shell window test";
  context.version = "1.0.0";
  context.window = {.label = "main", .title = "Shell window test", .width = 1360, .height = 860,
                    .min_width = 1080, .min_height = 720, .centred = true, .icon_asset = {}};
  context.content_security_policy =
      "default-src 'self'; script-src 'self'; img-src 'self' asset:; connect-src 'self' asset:; media-src 'self'";
  context.assets = std::make_shared<webshell::AssetMap>(
      std::map<std::string, std::string, std::less<>>{{"/index.html", kPage}, {"/test.js", kScript}});

  vsys::env::ScopedVar data("VELLUMO_USER_DATA_DIR", (tree / "user-data").string());
  auto app = webshell::gtk::build(std::move(builder), std::move(context), {.end_process_on_exit = false});
  run.app = app.get();
  // A page that never finishes still ends the run.
  g_timeout_add_seconds(90, [](gpointer app) -> gboolean {
    static_cast<webshell::App*>(app)->request_exit(99);
    return G_SOURCE_REMOVE;
  }, app.get());
  run.exit_code = app->run([&run](webshell::App& app, webshell::ExitRequest& request) {
    run.exit_requests.push_back(request.code());
    if (!request.code()) {
      // The close button: held back, then let through with a code of the app's choosing.
      request.prevent();
      std::thread([&app] { app.request_exit(7); }).detach();
    }
  });
  // An open stuck on the FIFO would hold the shell's end for ever; the test fails instead.
  testsupport::release_fifo_readers(fifo);
  const auto targets = foreign.targets();
  run.foreign_requests = static_cast<int>(std::count(targets.begin(), targets.end(), "/foreign.js"));
  run.proxied = proxy.targets();
}

class WebShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_window(); }
  static const json& report(const std::string& name) {
    static const json missing = "missing";
    const auto found = run_result().reports.find(name);
    return found == run_result().reports.end() ? missing : found->second;
  }
};

TEST_F(WebShellWindow, PageCallsGetTheirRepliesAndRejections) {
  EXPECT_EQ(report("error"), "missing");
  EXPECT_EQ(report("echo"), json::parse(R"({"text":"café \"quoted\" \\ </script>","list":[1,2.5,null]})"));
  EXPECT_EQ(report("refuse"), json::parse(R"({"type":"string","text":"The test handler refused."})"));
  EXPECT_EQ(report("unknown"), "Command no_such_command not found");
}

TEST_F(WebShellWindow, AnEventEmittedFromAnotherThreadReachesTheListenerUnchanged) {
  EXPECT_EQ(report("event"), json({{"event", "vellumo-test-event"}, {"payload", run_result().emitted}}));
}

TEST_F(WebShellWindow, LocalFilesLoadOnlyOnceAdmittedAndNeverOutsideTheScope) {
  EXPECT_EQ(report("before"), json::parse(R"({"picked":false,"in_folder":false,"beside":false,
                                              "dot_dot":false,"link_out":false,"relative":false})"));
  EXPECT_EQ(report("after"), json::parse(R"({"picked":true,"in_folder":true,"beside":false,
                                             "dot_dot":false,"link_out":false,"relative":false})"));
  EXPECT_EQ(report("range_before").value("status", 0), 403);
  EXPECT_EQ(report("range"), json::parse(R"({"status":206,"body":"2345","range":"bytes 2-5/10"})"));
  EXPECT_EQ(report("whole"), json::parse(R"({"status":200,"body":"0123456789","range":null})"));
}

TEST_F(WebShellWindow, AFileSwappedForAFifoAfterItsCheckIsRefusedAtOnceAndTheNextRequestIsServed) {
  EXPECT_EQ(report("fifo"), json::parse(R"({"status":403,"body":"Forbidden","range":null})"));
  EXPECT_EQ(report("range"), json::parse(R"({"status":206,"body":"2345","range":"bytes 2-5/10"})"));
}

TEST_F(WebShellWindow, AnAdmittedVideoPlaysFromTheMediaServerAndNothingGoesThroughTheEnvironmentsProxy) {
  EXPECT_EQ(report("video"), json::parse(R"({"ready":true,"width":160})"));
  EXPECT_EQ(run_result().proxied, std::vector<std::string>{});
}

TEST_F(WebShellWindow, ThePolicyBlocksAForeignScriptBeforeAnyRequestLeaves) {
  EXPECT_EQ(report("policy"), json::parse(R"({"violated":"script-src-elem","loaded":false,"failed":true})"));
  EXPECT_EQ(run_result().foreign_requests, 0);
}

TEST_F(WebShellWindow, AForeignPageInTheWindowGetsNoBridgeNoEventAndItsMessageRunsNothing) {
  EXPECT_EQ(run_result().foreign_page, json::parse(R"({"bridge":"undefined","events":[],
                                                      "refused":"Unknown shell message","final":true})"));
  EXPECT_EQ(run_result().recorded, 0);
}

TEST_F(WebShellWindow, TheWindowOpensCentredAtItsSizeAndNeverShrinksBelowItsMinimum) {
  const WindowRun& run = run_result();
  EXPECT_EQ(run.initial_width, 1360);
  EXPECT_EQ(run.initial_height, 860);
  EXPECT_EQ(run.x, (1920 - 1360) / 2);
  EXPECT_EQ(run.y, (1080 - 860) / 2);
  EXPECT_EQ(run.shrunk_width, 1080);
  EXPECT_EQ(run.shrunk_height, 720);
  EXPECT_TRUE(fs::exists(run.screenshot)) << run.screenshot;
}

TEST_F(WebShellWindow, ClosingTheWindowIsAnExitRequestTheAppCanHoldBack) {
  const WindowRun& run = run_result();
  EXPECT_EQ(run.exit_requests, (std::vector<std::optional<int>>{std::nullopt, 7}));
  EXPECT_EQ(run.exit_code, 7);
}

}  // namespace
