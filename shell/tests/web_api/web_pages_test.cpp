#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_types.h"
#include "host/app_config.h"
#include "opener/fake/opener_doubles.h"
#include "system/env.h"
#include "testsupport.h"
#include "web_api/web_api.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumo::BackendStatus;

// The ids of this process's children that have ended but were never reaped.
std::vector<int> zombie_children() {
  // Goes through every process in /proc and keeps those that name this process as parent and are
  // in state Z, so zombies of other programs do not count.
  std::vector<int> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders have names made of digits only; entries such as "self" or "meminfo" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the listing and this read, which is no error here.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …; the name may hold blanks, so read after its last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // For "4711 (a) b) Z 4700 1" the text after the last bracket is " Z 4700 1", giving state Z
    // and parent 4700. Both values must be read, or the entry is skipped.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state == 'Z') zombies.push_back(std::stoi(name));
  }
  return zombies;
}

using Command = BackendStatus (*)(opener::OutputOpener&);

TEST(WebPages, OnlyOfficialPagesAreOpenedAndTheOpenerIsReaped) {
  struct Case {
    std::string origin;
    Command command;
    std::string status;
    std::string message;
    std::string opened;  // the opener's argument, "" when nothing is started
  };
  // The default port 443 disappears from the opened address, while 8443 is kept for the privacy
  // page. The download page is stricter: it refuses port 8443 and a user name with
  // configuration_error. Plain http is refused as "invalid".
  const std::vector<Case> cases = {
      {"https://vellumo.example", vellumo::web_api::open_documentation, "opened",
       "Opened Vellumo documentation in your browser.", "https://vellumo.example/docs"},
      {"https://vellumo.example", vellumo::web_api::open_release_notes, "opened",
       "Opened Vellumo release notes in your browser.", "https://vellumo.example/docs/release-notes"},
      {"https://vellumo.example:8443", vellumo::web_api::open_privacy_policy, "opened",
       "Opened the Vellumo privacy policy in your browser.", "https://vellumo.example:8443/privacy"},
      {"https://vellumo.example:443", vellumo::web_api::open_macos_download_page, "opened",
       "Opened the signed Vellumo download page in your browser.", "https://vellumo.example/download#macos"},
      {"http://vellumo.example", vellumo::web_api::open_documentation, "invalid",
       "Only official Vellumo web pages can be opened from this action.", ""},
      {"https://vellumo.example:8443", vellumo::web_api::open_macos_download_page, "configuration_error",
       "The Vellumo download URL is invalid.", ""},
      {"https://me@vellumo.example", vellumo::web_api::open_macos_download_page, "configuration_error",
       "The Vellumo download URL is invalid.", ""},
      {"https://me@vellumo.example", vellumo::web_api::open_documentation, "opened",
       "Opened Vellumo documentation in your browser.", "https://me@vellumo.example/docs"},
  };
  // Lives across all cases, so its calls add up, and expected has to grow alongside it.
  opener::RecordingDefaultApp browser;
  std::vector<std::vector<std::string>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.message);
    vellumo::ScopedWebsiteSettings website({.origin = c.origin, .download_host = "d.example"});
    const auto reply = c.command(*opener::desktop_opener());
    EXPECT_EQ(reply.ok, c.status == "opened");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.message, c.message);
    // A refused case adds nothing. After four opened pages the list stays at four through the
    // three refusals, then reaches five with the last case, so an unwanted start would show as an
    // extra call.
    if (!c.opened.empty()) expected.push_back({c.opened});
    EXPECT_EQ(browser.calls(expected.size()), expected);
  }
  // An opener may end after its command has already returned, so reaping is given up to ten
  // seconds; the wait stops as soon as no zombie remains.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!zombie_children().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Looks once more after the wait, so that a failure prints the ids still left.
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

TEST(WebPages, WithoutABrowserTheCommandFailsWithTheDesktopsAnswer) {
  opener::RecordingDefaultApp browser;
  // Declared after the recorder and kept alive through the command, so that opening fails.
  opener::RecordingDefaultApp::Missing gone;
  vellumo::ScopedWebsiteSettings website({.origin = "https://vellumo.example", .download_host = "d.example"});
  const auto reply = vellumo::web_api::open_documentation(*opener::desktop_opener());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.status, "failed");
  const std::string message = reply.message.value_or("");
  // The message names only the host of the page, not its full address, followed by the reason the
  // desktop gave.
  EXPECT_EQ(message, "Could not open vellumo.example: Operation not supported");
}

TEST(WebPages, TheOtherPlatformsUpdateCommandsPointToTheSignedRelease) {
  vellumo::ScopedWebsiteSettings website({.origin = "https://vellumo.example", .download_host = "d.example"});
  // The dumped text is compared, so the order of the keys counts as well: "ok" and "status" come
  // before "message", which sorting would put first.
  EXPECT_EQ(vellumo::to_json(vellumo::web_api::install_update()).dump(),
            R"({"ok":false,"status":"unavailable","message":"In-app update installation is not available in this )"
            R"(build. Download the signed release from vellumo.example."})");
  // "update" here and "path" below are present with the value null, not left out.
  EXPECT_EQ(vellumo::web_api::check_website_windows_update().dump(),
            R"({"ok":false,"status":"unavailable","update":null,"message":"The installer updater is unavailable )"
            R"(on this platform."})");
  EXPECT_EQ(vellumo::web_api::download_update_sync({"x", ""}).dump(),
            R"({"ok":false,"status":"unavailable","path":null,"message":"In-app updates are not available in this )"
            R"(build. Download the signed release from vellumo.example."})");
}

}  // namespace
