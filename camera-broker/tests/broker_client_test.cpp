// The client side with real processes: the chain helper serving as the app (or as a bad host)
// and this test program asking as the installed extension.
#include <signal.h>
#include <sys/socket.h>

#include "broker_fixture.h"

namespace broker_test {
namespace {

// Checks what an authorization request returns when this program asks as the extension and
// separate real processes serve the name: the installed app, a copy elsewhere, or a misbehaving
// host. A test first builds a BrokerWorld, which injects the settings and runtime folder, then has
// a name registered where it needs one, and compares the status and text from
// BrokerWorld::authorize. The last test serves the name itself, to read the raw request bytes.
const Answer kAuthorized{0, "authorized"};
const Answer kUnavailable{2, "Vellumo Camera authorization is unavailable."};
const Answer kHostDenied{3, "Vellumo Camera host identity was denied."};
const Answer kMalformedReply{5, "Vellumo Camera authorization was denied."};

TEST(BrokerClient, NobodyServesAPidNobodyRegistered) {
  BrokerWorld world;
  EXPECT_EQ(BrokerWorld::authorize(::getpid()), kUnavailable);
}

// One app and one producer keep running through the whole table. Only the app's entitlements in
// the manifest change, so the answers must follow the manifest as it stands at the time of the
// request.
TEST(BrokerClient, TheInstalledAppsAnswerIsBelievedOnlyWhenItsEntitlementsHold) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  Answer registered;
  auto app = world.start_app(pid, registered);
  ASSERT_EQ(registered, (Answer{0, "Vellumo Camera authorization is ready."}));

  const std::string app_group = "TREETEAM01.com.orvenlab.vellumo";
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    Answer answer;
  };
  // The application group must match as a whole: the right group beside a second one is refused,
  // and so is the right group given as a text instead of a list.
  std::vector<Case> cases{
      {"as installed", [](nlohmann::json&) {}, kAuthorized},
      {"get-task-allow false", [](nlohmann::json& e) { e["get-task-allow"] = false; }, kAuthorized},
      {"two application groups",
       [&](nlohmann::json& e) { e["com.apple.security.application-groups"] = {app_group, "TREETEAM01.other"}; },
       kHostDenied},
      {"no application group", [](nlohmann::json& e) { e.erase("com.apple.security.application-groups"); },
       kHostDenied},
      {"the group as a text", [&](nlohmann::json& e) { e["com.apple.security.application-groups"] = app_group; },
       kHostDenied},
      {"another application identifier",
       [](nlohmann::json& e) { e["com.apple.application-identifier"] = "TREETEAM01.other"; }, kHostDenied},
      {"another team", [](nlohmann::json& e) { e["com.apple.developer.team-identifier"] = "OTHERTEAM1"; },
       kHostDenied},
      {"no extension install right",
       [](nlohmann::json& e) { e["com.apple.developer.system-extension.install"] = false; }, kHostDenied},
  };
  // Each of these rights loosens the protection of the app's process, so a single one set to true
  // is enough to refuse the host.
  for (const char* key : {"get-task-allow", "com.apple.security.get-task-allow",
                          "com.apple.security.cs.disable-library-validation",
                          "com.apple.security.cs.allow-dyld-environment-variables",
                          "com.apple.security.cs.allow-unsigned-executable-memory", "com.apple.security.cs.allow-jit",
                          "com.apple.security.cs.disable-executable-page-protection"}) {
    // The key is captured by value, because the edit runs in the later loop, when this loop's
    // variable is gone.
    cases.push_back({std::string(key) + " true", [key](nlohmann::json& e) { e[key] = true; }, kHostDenied});
  }
  // A value that is present but not a boolean is refused too; only an absent or false one passes.
  cases.push_back({"get-task-allow as a text", [](nlohmann::json& e) { e["get-task-allow"] = "no"; }, kHostDenied});
  // A copy of the untouched manifest. Every case starts from it again, or one case's edit would
  // carry over and refuse the next.
  const auto installed = world.tree().manifest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.tree().edit_manifest([&](code_identity::Manifest& m) {
      m = installed;
      c.edit(m.find(world.settings().app.install_path)->entitlements);
    });
    EXPECT_EQ(BrokerWorld::authorize(pid), c.answer);
  }
}

// Registration succeeds here, since the copied app can still verify the worker. The refusal comes
// from the client, which checks who answered.
TEST(BrokerClient, AnAppThatIsNotTheInstalledOneIsNotBelieved) {
  BrokerWorld world;
  auto producer = world.start_producer();
  Answer registered;
  const auto copy = world.tree().copy(camera_tools::chain_helper_program(), "elsewhere/Vellumo");
  auto app = world.start_app(producer.process().pid(), registered, copy);
  ASSERT_EQ(registered.status, 0);
  EXPECT_EQ(BrokerWorld::authorize(producer.process().pid()), kHostDenied);
}

TEST(BrokerClient, RepliesThatDoNotEchoTheRequestAreMalformedAndASilentHostTimesOut) {
  struct Case {
    const char* mode;
    Answer answer;
  };
  for (const Case& c : {Case{"nonce", kMalformedReply}, Case{"pid", kMalformedReply},
                        Case{"silent", Answer{4, "Vellumo Camera authorization timed out."}}}) {
    SCOPED_TRACE(c.mode);
    BrokerWorld world;
    auto producer = world.start_producer();
    Answer registered;
    auto host = world.start_app(producer.process().pid(), registered, std::nullopt, "fake-host", c.mode);
    ASSERT_EQ(registered.status, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BrokerWorld::authorize(producer.process().pid()), c.answer);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, 2000ms);
    // Only the silent host has to use up the client's wait. The lower bound shows that the client
    // really waited and did not fail at once with the same text.
    if (std::string(c.mode) == "silent") {
      EXPECT_GE(spent, 900ms);
    }
  }
}

// When the client asks, the listening process already runs the installed app, but the answer comes
// from the keeper, which runs from another path. A client that judged the listener would accept
// it; judging the sender gives status 3.
TEST(BrokerClient, AReplyIsAboutTheProcessThatSentItNotTheListenerThatBecameTheApp) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  // A listener on the name forks a keeper that answers, then turns into the installed app.
  const auto copy = world.tree().copy(camera_tools::chain_helper_program(), "elsewhere/helper");
  ChainProcess listener({copy.string(), "fake-host", std::to_string(pid), "keeper"}, world.runtime(), true);
  // The keeper is not the process that ChainProcess started, so its pid is taken from its own line
  // and it is killed by hand at the end.
  const auto keeper = listener.wait_for("keeper");
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(listener.wait_for("registered"));
  const auto app = fs::canonical(world.settings().app.install_path);
  // Asking before the listener has become the app would also be refused, and would prove nothing,
  // so the test waits until its executable link points there.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(listener.process().pid()) + "/exe", error) == app;
  }));
  EXPECT_EQ(BrokerWorld::authorize(pid), kHostDenied);
  ::kill((*keeper)["pid"].get<pid_t>(), SIGKILL);
}

TEST(BrokerClient, AKilledAppLeavesNoLiveNameAndTheNextRegistrationReplacesIt) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  Answer registered;
  {
    auto app = world.start_app(pid, registered);
    ASSERT_EQ(registered.status, 0);
    app.process().kill_and_wait();
  }
  // The killed process had no chance to clean up, so its file stays behind. The file alone must
  // not count as a service, and the next registration must be able to take the name over.
  EXPECT_TRUE(fs::exists(world.runtime() / "Vellumo" / BrokerWorld::service_name(pid)));
  EXPECT_EQ(BrokerWorld::authorize(pid), kUnavailable);
  auto again = world.start_app(pid, registered);
  ASSERT_EQ(registered.status, 0);
  EXPECT_EQ(BrokerWorld::authorize(pid), kAuthorized);
}

TEST(BrokerClient, TheRequestCarriesTheFieldsAtTheirOffsetsAndAFreshNonce) {
  BrokerWorld world;
  // Four different bytes make the byte order visible: the message must hold them as 04 03 02 01.
  // No such process is needed, because this test registers the name itself and skips the worker
  // check.
  const std::int32_t pid = 0x01020304;
  bootstrap::Port root = *bootstrap::root_namespace();
  bootstrap::Port service = bootstrap::kNullPort;
  ASSERT_EQ(bootstrap::register_name(root, BrokerWorld::service_name(pid), "none", service), bootstrap::Result::ok);
  // Written only by the host thread and read only after the join, so it needs no lock.
  std::vector<std::vector<std::uint8_t>> requests;
  std::thread host([&] {
    // One round for each of the two authorize calls below. The accept gives up after two seconds,
    // so the join cannot hang if a client never connects.
    for (int i = 0; i < 2; ++i) {
      bootstrap::Port connection = bootstrap::kNullPort;
      if (bootstrap::accept_connection(service, 2000ms, connection) != bootstrap::Result::ok) return;
      // Larger than the 56 bytes expected, so that an overlong request shows up in the size check.
      std::vector<std::uint8_t> bytes(100);
      // The receive below does not block, so the client gets a moment to send after connecting.
      std::this_thread::sleep_for(20ms);
      const ssize_t n = ::recv(static_cast<int>(connection), bytes.data(), bytes.size(), MSG_DONTWAIT);
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      requests.push_back(bytes);
      bootstrap::deallocate(connection);  // no reply: the client finds the service gone
    }
  });
  EXPECT_EQ(BrokerWorld::authorize(pid), kUnavailable);
  EXPECT_EQ(BrokerWorld::authorize(pid), kUnavailable);
  host.join();
  bootstrap::deallocate(service);
  bootstrap::deallocate(root);
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::uint8_t>& bytes = requests[0];
  ASSERT_EQ(bytes.size(), 56u);
  const auto at = [&](std::size_t offset, std::size_t count) {
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(offset),
                                     bytes.begin() + static_cast<long>(offset + count));
  };
  using Bytes = std::vector<std::uint8_t>;
  // 0x1513 in little-endian order; the id and magic below are read the same way, so 0x564C0101
  // becomes 01 01 4C 56.
  EXPECT_EQ(at(0, 4), (Bytes{0x13, 0x15, 0x00, 0x00}));
  EXPECT_EQ(at(4, 4), (Bytes{56, 0, 0, 0}));
  EXPECT_NE(at(8, 4), (Bytes{0, 0, 0, 0}));   // the service
  EXPECT_NE(at(12, 4), (Bytes{0, 0, 0, 0}));  // the reply port
  EXPECT_EQ(at(16, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(at(20, 4), (Bytes{0x01, 0x01, 0x4C, 0x56}));
  EXPECT_EQ(at(24, 4), (Bytes{0x52, 0x42, 0x4C, 0x56}));
  EXPECT_EQ(at(28, 2), (Bytes{1, 0}));
  EXPECT_EQ(at(30, 2), (Bytes{1, 0}));
  EXPECT_EQ(at(32, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(at(36, 4), (Bytes{0, 0, 0, 0}));
  // The nonce must be filled in, and the second request must carry a different one, or an old
  // reply could pass for a new one.
  EXPECT_NE(at(40, 16), Bytes(16, 0));
  EXPECT_NE(at(40, 16), Bytes(requests[1].begin() + 40, requests[1].end()));
}

}  // namespace
}  // namespace broker_test
