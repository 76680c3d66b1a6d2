// One app per user data folder: a later start with the folder hands its startup id to the app
// that holds it and ends, one with another folder runs on its own, a lock left by an ended app is
// taken again, and one that is closing is waited for; a holder that does not answer and a start
// that says nothing are met in bounded time; whatever is no file where the lock goes is set aside;
// and run() hands over before it builds any window.
#include "host/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/run.h"
#include "system/env.h"
#include "system/runtime_dir.h"
#include "system/unique_fd.h"
#include "testsupport.h"
#include "webshell/fake/fake_web_shell.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceClaim::Outcome;
using namespace std::chrono_literals;

// What the running app was asked: the startup ids, in order.
struct Presents {
  void record(const std::string& id) {
    std::lock_guard lock(mutex);
    ids.push_back(id);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ids;
  }
  std::mutex mutex;
  std::vector<std::string> ids;
};

sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  return address;
}

class SingleInstance : public ::testing::Test {
 protected:
  fs::path data() const { return dir / "data"; }
  fs::path runtime() const { return dir / "runtime"; }
  InstanceClaim claim(const fs::path& data_dir, const std::string& startup_id = "",
                      std::chrono::milliseconds wait = 10s, std::chrono::milliseconds closing_wait = 30s) const {
    return claim_app_instance(data_dir, runtime(), startup_id, wait, closing_wait);
  }

  testsupport::TempDir dir;
  const fs::path made_runtime = dir.mkdir("runtime");
};

TEST_F(SingleInstance, ALaterStartWithTheSameFolderHandsOverAndOneWithAnotherRunsOnItsOwn) {
  InstanceClaim first = claim(data());
  ASSERT_EQ(first.outcome, Outcome::first) << first.message;
  // Before the window is up, a later start is answered all the same: the window comes in front.
  EXPECT_EQ(claim(data(), "early_TIME1").outcome, Outcome::handed_over);

  Presents presents;
  first.instance->on_present([&](const std::string& id) { presents.record(id); });
  const InstanceClaim second = claim(data(), "launcher-42_TIME1234");
  EXPECT_EQ(second.outcome, Outcome::handed_over);
  EXPECT_EQ(second.message,
            "Vellumo is already running with the data folder " + data().string() + ": its window was brought forward.");
  fs::create_directory_symlink(data(), dir / "linked");
  EXPECT_EQ(claim(dir / "linked").outcome, Outcome::handed_over) << "the same folder by another name";
  EXPECT_EQ(presents.seen(), (std::vector<std::string>{"launcher-42_TIME1234", ""}));

  const InstanceClaim other = claim(dir / "other data");
  EXPECT_EQ(other.outcome, Outcome::first) << other.message;
  EXPECT_NE(instance_socket_path(dir / "other data", runtime()), instance_socket_path(data(), runtime()));

  // An app that ended leaves its lock to the next start, which listens where it listened.
  first.instance.reset();
  const fs::path stale = instance_socket_path(data(), runtime());
  ASSERT_EQ(::mkfifo(stale.c_str(), 0600), 0);  // whatever an earlier app left there
  InstanceClaim next = claim(data());
  ASSERT_EQ(next.outcome, Outcome::first) << next.message;
  next.instance->on_present([&](const std::string& id) { presents.record(id); });
  EXPECT_EQ(claim(data(), "again").outcome, Outcome::handed_over);
  EXPECT_EQ(presents.seen().back(), "again");
}

// A start that connects and says nothing, or says what no start says, is dropped after a short
// while; the next start is answered.
TEST_F(SingleInstance, AStartThatSaysNothingOrNonsenseHoldsTheNextOneUpOnlyBriefly) {
  InstanceClaim first = claim(data());
  ASSERT_EQ(first.outcome, Outcome::first);
  Presents presents;
  first.instance->on_present([&](const std::string& id) { presents.record(id); });
  const auto connected = [&] {
    vsys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(instance_socket_path(data(), runtime()));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  const vsys::UniqueFd silent = connected();
  const vsys::UniqueFd talker = connected();
  ASSERT_EQ(::send(talker.get(), "hello\n", 6, MSG_NOSIGNAL), 6);
  const std::string out = testsupport::stderr_of([&] { EXPECT_EQ(claim(data(), "id").outcome, Outcome::handed_over); });
  EXPECT_NE(out.find("Ignored a request on " + instance_socket_path(data(), runtime()).string()), std::string::npos)
      << out;
  EXPECT_EQ(presents.seen(), std::vector<std::string>{"id"});
}

TEST_F(SingleInstance, AHolderThatDoesNotAnswerIsSaidSo) {
  const std::string not_answering = "Vellumo is already running with the data folder " + data().string() +
                                    ", but it does not answer. Close it, or wait until it has ended, then start "
                                    "Vellumo again.";
  fs::create_directories(data());
  // Held by a process that never listens.
  vsys::UniqueFd held(::open((data() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const InstanceClaim claimed = claim(data(), "", 300ms);
  EXPECT_EQ(claimed.outcome, Outcome::no_answer);
  EXPECT_EQ(claimed.message, not_answering);

  // Held by one that takes the start and never answers it.
  vsys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(instance_socket_path(data(), runtime()));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  EXPECT_EQ(claim(data(), "", 300ms).outcome, Outcome::no_answer);
}

// Whatever stands where the lock goes is moved aside, kept under a name of its own, and a real
// lock made: the next start with the folder hands over instead of running beside the first.
TEST_F(SingleInstance, ALockThatIsNoFileIsSetAsideAndTheNextStartHandsOver) {
  const struct {
    const char* name;
    std::function<void(const fs::path& lock)> plant;
    const char* kind;
    fs::file_type type;
  } cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "a folder", fs::file_type::directory},
      {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "a FIFO",
       fs::file_type::fifo},
      {"a link", [&](const fs::path& lock) { fs::create_symlink(dir / "elsewhere", lock); }, "a link",
       fs::file_type::symlink},
      {"a link to a file", [&](const fs::path& lock) { fs::create_symlink(dir.write("target", ""), lock); }, "a link",
       fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    fs::create_directories(folder);
    const fs::path lock = folder / "instance.lock";
    c.plant(lock);
    InstanceClaim first;
    const std::string log = testsupport::stderr_of([&] { first = claim(folder); });
    ASSERT_EQ(first.outcome, Outcome::first) << first.message;
    EXPECT_NE(log.find(lock.string() + " was " + c.kind + ", not a lock file: it was set aside as instance.lock.set-aside-"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("instance.lock.set-aside-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type) << "kept as it was";
    EXPECT_EQ(claim(folder).outcome, Outcome::handed_over);
  }
}

// An app on its way out answers that it is closing: a later start waits for its lock, which it
// keeps until it has ended, and then is the folder's app itself; one that does not end in time
// is said so.
TEST_F(SingleInstance, ALaterStartWaitsForAClosingAppAndThenRunsItself) {
  InstanceClaim first = claim(data());
  ASSERT_EQ(first.outcome, Outcome::first);
  Presents presents;
  first.instance->on_present([&](const std::string& id) { presents.record(id); });
  first.instance->closing();

  // The real app, closing: it brings nothing forward and the start gives up once its wait is over.
  const InstanceClaim waited = claim(data(), "", 10s, 300ms);
  EXPECT_EQ(waited.outcome, Outcome::still_closing);
  EXPECT_EQ(waited.message, "Vellumo is still closing with the data folder " + data().string() +
                                ". Wait until it has ended, then start Vellumo again.");
  EXPECT_EQ(presents.seen(), std::vector<std::string>{});

  first.instance.reset();

  // Played by hand, so the lock goes only once the later start has been told.
  vsys::UniqueFd held(::open((data() / "instance.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  vsys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(instance_socket_path(data(), runtime()));
  ::unlink(address.sun_path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto later = std::async(std::launch::async, [&] { return claim(data(), "later_TIME5", 10s, 60s); });
  {
    const vsys::UniqueFd start(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(start.get(), 0);
    char request[64] = {};
    ASSERT_GT(::read(start.get(), request, sizeof request - 1), 0);
    EXPECT_EQ(std::string(request), "present later_TIME5\n");
    ASSERT_EQ(::send(start.get(), "closing\n", 8, MSG_NOSIGNAL), 8);
  }
  listener = vsys::UniqueFd();
  held = vsys::UniqueFd();  // the closing app's process ends
  InstanceClaim taken = later.get();
  EXPECT_EQ(taken.outcome, Outcome::first) << taken.message;
  EXPECT_EQ(claim(data()).outcome, Outcome::handed_over) << "the later start now answers";
}

// The app's own start-up: a second run() with the same data folder builds no window, asks the
// running app to bring its window forward with the launcher's startup id, and returns.
TEST(SingleInstanceStartUp, ASecondRunHandsOverBeforeAnyWindowIsBuilt) {
  const testsupport::TempDir dir;
  vsys::env::ScopedVar runtime("XDG_RUNTIME_DIR", dir.mkdir("runtime").string());
  vsys::env::ScopedVar data("VELLUMO_USER_DATA_DIR", (dir / "data").string());
  vsys::env::ScopedVar startup("DESKTOP_STARTUP_ID", "menu_TIME99");
  vsys::private_runtime_dir();  // resolved once, from the variable above

  std::promise<std::shared_ptr<webshell::FakeWebShell>> built;
  RunOptions first;
  first.one_per_data_folder = true;
  // Made once, outside the lambda: g++ 12 warns wrongly about the strings a Context builds inline.
  first.build_context = [context = std::make_shared<const webshell::Context>()] { return *context; };
  first.platform = [&built](webshell::Builder builder, webshell::Context context) {
    auto fake = std::make_shared<webshell::FakeWebShell>(std::move(builder), std::move(context));
    built.set_value(fake);
    return fake;
  };
  std::thread loop([first] { run(first); });
  const auto shell = built.get_future().get();
  ASSERT_TRUE(shell->wait_until([](const webshell::FakeWebShell& s) { return s.running(); }));

  RunOptions second = first;
  bool second_built = false;
  second.platform = [&second_built](webshell::Builder builder, webshell::Context context) {
    second_built = true;
    return std::make_shared<webshell::FakeWebShell>(std::move(builder), std::move(context));
  };
  run(second);
  EXPECT_FALSE(second_built);
  EXPECT_TRUE(shell->wait_until([](const webshell::FakeWebShell& s) { return !s.presented().empty(); }));
  EXPECT_EQ(shell->presented(), std::vector<std::string>{"menu_TIME99"});

  shell->request_exit(0);
  loop.join();
}

}  // namespace
}  // namespace vellumo
