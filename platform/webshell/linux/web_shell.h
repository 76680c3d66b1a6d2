// The web-view shell on GTK 3 and WebKitGTK 4.1: an undecorated window (the page draws its own
// title bar) with resize areas along its sides and one web view that only ever holds the app's
// page; the app scheme serving the assets under the page's policy, the asset scheme serving
// admitted files, the page bridge window.__VELLUMO_SHELL__ on the app's page alone, and files
// dropped on the window handed to the app. A page whose web process ends is loaded again, until it
// fails too often.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "webshell/web_shell.h"

namespace webshell::gtk {

// The option with which the WebDriver starts the app (in its browser options); only then may
// the driver's automation session drive the window.
inline constexpr const char* kAutomationOption = "--automation";

struct Options {
  bool automation = false;
  // Tests keep their process: run() then answers the exit code instead of ending with it.
  bool end_process_on_exit = true;
};

// The query the page is loaded with when the shell brought it back after its web process ended;
// the page says so once.
inline constexpr const char* kReloadedAfterFailure = "reloaded=after-failure";

// The page's failures as the window counts them: the third within a minute means the page cannot
// be kept alive, and the app ends instead of reloading it for ever.
class PageFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // Notes a failure at `at`; true when it is the kLimit-th within kWindow.
  bool give_up_after(Clock::time_point at);

 private:
  std::deque<Clock::time_point> recent_;
};

// Whether `uri` is a page of the app's origin (vellumo://localhost/…), the only page the window
// loads and the only one whose messages reach the app.
bool is_app_page(std::string_view uri);

// What a log line may show of an address: its scheme, host and port, never its path or query,
// which may carry the media server's token or a file's path.
std::string loggable_address(std::string_view uri);

// Whether this process was started with the automation option.
bool automation_requested();

// The shell with its window, not yet shown. RuntimeError when no display can be opened.
std::unique_ptr<App> build(Builder builder, Context context, Options options);

}  // namespace webshell::gtk
