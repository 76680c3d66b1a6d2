/*
 * Runs vellumo::run with a FakeWebShell as its platform and checks what the app does with exit
 * requests, restarts and a start-up that fails. RunningApp starts the loop on a second thread and
 * hands the tests the shell, which records each request and whether it was held. An ordinary exit
 * passes twice: the first request is held while the processor stops, then one with a code is let
 * through and ends the loop. The tests call handled() or finished() before they compare these
 * records, because requests are handled asynchronously.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dialogs/approved_media_paths.h"
#include "host/app_config.h"
#include "host/restart.h"
#include "host/run.h"
#include "processor_client/processing_jobs.h"
#include "webshell/fake/fake_web_shell.h"
#include "website_updater/pending_website_macos_update.h"

namespace {

using webshell::FakeWebShell;
using Record = FakeWebShell::ExitRecord;

// The app's real start-up and exit handler on the recording shell, its loop on a thread of its
// own as the main thread of a real one.
class RunningApp {
 public:
  // Overwrites build_context and platform whatever the caller set, so only the other options, such
  // as arguments and relaunch, take effect. The platform callback refers to the local promise,
  // which lasts long enough because the constructor does not return until the shell reports
  // running().
  explicit RunningApp(vellumo::RunOptions options = {}) {
    std::promise<std::shared_ptr<FakeWebShell>> built;
    auto shell = built.get_future();
    options.build_context = [] { return webshell::Context{}; };
    options.platform = [&built](webshell::Builder builder, webshell::Context context) {
      auto fake = std::make_shared<FakeWebShell>(std::move(builder), std::move(context));
      built.set_value(fake);
      return fake;
    };
    loop_ = std::thread([options] { vellumo::run(options); });
    shell_ = shell.get();
    shell_->wait_until([](const FakeWebShell& s) { return s.running(); });
  }
  ~RunningApp() {
    // finished() may have joined already. Otherwise the join must happen here, as destroying a
    // joinable std::thread terminates the program.
    if (!loop_.joinable()) return;
    if (shell().running()) shell().request_exit(0);  // a failed case still ends its loop
    loop_.join();
  }

  FakeWebShell& shell() { return *shell_; }
  // Hands out a copy, so the tests rely on its worker and lifecycle pointers leading to the app's
  // own locks. pending() returns a reference instead, because the flag set through it must be the
  // one the exit handler reads.
  vellumo::ProcessingJobs jobs() { return *shell().state().get<vellumo::ProcessingJobs>(); }
  vellumo::PendingWebsiteMacosUpdate& pending() { return *shell().state().get<vellumo::PendingWebsiteMacosUpdate>(); }

  // Waits until `count` exit requests have been handled.
  void handled(std::size_t count) {
    // At least `count`, as the exit thread may add its own request meanwhile. A failed assertion
    // leaves this helper only; the test goes on.
    ASSERT_TRUE(shell().wait_until([count](const FakeWebShell& s) { return s.exit_requests().size() >= count; }));
  }
  // Waits for the loop to end; the app's final code.
  std::optional<int> finished() {
    // On a timeout the loop stays joinable for the destructor, and the empty result fails the
    // comparison with a code.
    if (!shell().wait_until([](const FakeWebShell& s) { return s.exit_code().has_value(); })) return std::nullopt;
    loop_.join();
    return shell().exit_code();
  }

 private:
  std::shared_ptr<FakeWebShell> shell_;
  std::thread loop_;
};

}  // namespace

namespace webshell {
void PrintTo(const FakeWebShell::ExitRecord& record, std::ostream* out) {
  *out << "{" << (record.code ? std::to_string(*record.code) : "no code") << (record.prevented ? ", held" : ", let through")
       << "}";
}
}  // namespace webshell

TEST(ExitHandler, StartUpPlacesTheAppStateBeforeTheLoopRuns) {
  RunningApp app;
  EXPECT_NE(app.shell().state().get<vellumo::ProcessingJobs>(), nullptr);
  EXPECT_NE(app.shell().state().get<vellumo::ApprovedMediaPaths>(), nullptr);
  EXPECT_NE(app.shell().state().get<vellumo::PendingWebsiteMacosUpdate>(), nullptr);
  // False on a fresh app, so the true seen in the restart test has to come from the stop sequence.
  EXPECT_FALSE(vellumo::processor_shutdown_complete(app.jobs()));
}

TEST(ExitHandler, StartUpInstallsTheCommandTable) {
  RunningApp app;
  EXPECT_EQ(app.shell().invoke("get_runtime_snapshot").get(),
            (FakeWebShell::InvokeOutcome{
                true, R"({"runtime":"webshell","platform":"linux","appVersion":"2.1.11","canUseNativeProcessing":false,)"
                      R"("backendMode":"shell","processingDevice":null,"virtualCameraAvailable":true,)"
                      R"("selfUpdateMode":"webshell"})"}));
  app.shell().scripted_dialogs().cancel();
  EXPECT_EQ(app.shell().invoke("select_folder", R"({"title":null})").get(), (FakeWebShell::InvokeOutcome{true, "null"}));
  EXPECT_EQ(app.shell().scripted_dialogs().calls().at(0).title, std::nullopt);
  EXPECT_EQ(app.shell().invoke("install_update", R"({"path":"/u.tar.gz"})").get(),
            (FakeWebShell::InvokeOutcome{
                true, R"({"ok":false,"status":"unavailable","message":"In-app update installation is not available )"
                      R"(in this build. Download the signed release from vellumo.example."})"}));
}

TEST(ExitHandler, StartUpTakesDropsOnTheWindow) {
  RunningApp app;
  app.shell().drop_files({"/nonexistent/clip.mp4"});
  ASSERT_TRUE(app.shell().wait_until([](const FakeWebShell& s) { return !s.events().empty(); }));
  EXPECT_EQ(app.shell().events().at(0).event, "vellumo-files-dropped");
  EXPECT_EQ(app.shell().events().at(0).json, "[]");
}

TEST(ExitHandler, EveryExitPassesOnceThroughTheExitThread) {
  struct Case {
    const char* name;
    std::function<void(RunningApp&)> drive;
    std::vector<Record> handled;
    std::vector<int> exits_asked;  // request_exit calls: the test's own, then the exit thread's
    int code;
  };
  const std::vector<Case> cases = {
      {"one close",
       [](RunningApp& app) { app.shell().close_window(); },
       {{std::nullopt, true}, {0, false}},
       {0},
       0},
      {"two closes while the processor stops",
       [](RunningApp& app) {
         // The stop sequence waits for the worker slot, so both requests arrive while it runs.
         auto slot = app.jobs().worker->lock();
         app.shell().close_window();
         app.shell().close_window();
         app.handled(2);
         // No exit can be asked for while the slot is held. The guard goes at the end of this
         // lambda, which lets the stop sequence finish and ask for code 0.
         EXPECT_TRUE(app.shell().requested_exits().empty());
       },
       {{std::nullopt, true}, {std::nullopt, true}, {0, false}},
       {0},
       0},
      {"an exit asked for with code 3",
       [](RunningApp& app) { app.shell().request_exit(3); },
       {{3, true}, {3, false}},
       {3, 3},
       3},
      {"a poisoned lifecycle lock lets the exit through",
       [](RunningApp& app) {
         // Unwinding destroys the guard while the exception is in flight, and that poisons the
         // lock. The single close is then let through, no exit thread asks again, and the app
         // still ends with 0.
         try {
           auto lifecycle = app.jobs().lifecycle->lock();
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
         app.shell().close_window();
       },
       {{std::nullopt, false}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    c.drive(app);
    EXPECT_EQ(app.finished(), c.code);
    EXPECT_EQ(app.shell().exit_requests(), c.handled);
    EXPECT_EQ(app.shell().requested_exits(), c.exits_asked);
  }
}

TEST(ExitHandler, AnInstallHoldsEveryExitBackAndStartsNothing) {
  RunningApp app;
  app.pending().installing.store(true, std::memory_order_release);
  app.shell().close_window();
  app.shell().request_exit(3);
  // Both requests must be handled before the flag is cleared below, or a late one would start a
  // real exit.
  app.handled(2);
  EXPECT_EQ(app.shell().exit_requests(), (std::vector<Record>{{std::nullopt, true}, {3, true}}));
  EXPECT_EQ(app.shell().requested_exits(), std::vector<int>{3}) << "no exit thread";

  app.pending().installing.store(false, std::memory_order_release);
  app.shell().close_window();
  EXPECT_EQ(app.finished(), 0) << "the install's requests were forgotten";
  // 3 is the test's own request and 0 the exit thread's after the last close; a remembered request
  // would have made it 3 again.
  EXPECT_EQ(app.shell().requested_exits(), (std::vector<int>{3, 0}));
}

TEST(ExitHandler, ARestartStopsTheProcessorThenStartsTheInstalledAppWithTheSameArguments) {
  struct Started {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    bool processor_stopped = false;
  };
  std::promise<Started> started;
  // Set once the app is built, because relaunch has to be in the options before the app exists.
  // restart_app is called after that, so relaunch finds the pointer filled in.
  RunningApp* running = nullptr;
  vellumo::RunOptions options;
  options.arguments = {"./Vellumo", "--flag"};
  // Reads the shutdown state at the moment of the start, which proves that the stop came first.
  // Returning at all is what makes this a failed start.
  options.relaunch = [&](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    started.set_value({program, arguments, vellumo::processor_shutdown_complete(running->jobs())});
  };
  RunningApp app(options);
  running = &app;
  std::thread([&shell = app.shell()] { vellumo::restart_app(shell); }).detach();  // it never returns

  const auto result = started.get_future().get();
  EXPECT_EQ(result.program, vellumo::install_location());
  EXPECT_EQ(result.arguments, (std::vector<std::string>{"./Vellumo", "--flag"}));
  EXPECT_TRUE(result.processor_stopped);
  EXPECT_EQ(app.finished(), 0) << "a failed start still lets the exit end the app";
  EXPECT_EQ(app.shell().exit_requests(), (std::vector<Record>{{0, true}, {0, false}}));
}

TEST(ExitHandler, AnExitWithoutARestartStartsNothing) {
  bool relaunched = false;
  vellumo::RunOptions options;
  options.relaunch = [&](const auto&, const auto&) { relaunched = true; };
  RunningApp app(options);
  app.shell().close_window();
  EXPECT_EQ(app.finished(), 0);
  EXPECT_FALSE(relaunched);
}

TEST(ExitHandlerDeathTest, AContextThatFailsToBuildEndsTheAppWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vellumo::RunOptions options;
  // The exception must not reach the caller of run(): the process itself has to end with 101 and
  // write the message to stderr, where the death test looks for it.
  options.build_context = []() -> webshell::Context { throw std::runtime_error("the asset table is damaged"); };
  options.platform = [](webshell::Builder builder, webshell::Context context) {
    return std::make_shared<FakeWebShell>(std::move(builder), std::move(context));
  };
  EXPECT_EXIT(vellumo::run(options), testing::ExitedWithCode(101),
              "the generated context panicked during creation: the asset table is damaged");
}
