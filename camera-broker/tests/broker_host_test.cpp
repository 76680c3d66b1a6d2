// The host side with real processes: which workers it serves, and how it answers requests
// from the test program, which stands as the installed extension.
#include "broker_fixture.h"
#include "system/paths.h"

namespace broker_test {
namespace {

// Registers workers in this process, which plays the host, and then asks the resulting name as the
// installed extension, through the client call or with raw messages. The host serves one worker at
// a time from a service thread, and vl_server_threads shows whether threads are left over or
// wrongly started. That state belongs to the whole process, so BrokerWorld unregisters its workers
// at the end and waits for the count to reach zero. A name counts as live when a connection to it
// opens, not when its file exists.
bool name_is_live(std::int32_t pid) { return RawConnection(pid).port != bootstrap::kNullPort; }

TEST(BrokerHost, TheInstalledProcessorIsServedOnceUnderItsName) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  EXPECT_EQ(world.register_worker(pid), (Answer{0, "Vellumo Camera authorization is ready."}));
  EXPECT_TRUE(fs::exists(world.runtime() / "Vellumo" / ("TREETEAM01.com.orvenlab.vellumo.camera-producer-auth." +
                                                        std::to_string(pid))));
  // Registering the worker already being served reports success again but must not start a second
  // service, so the thread count stays at 1.
  EXPECT_EQ(world.register_worker(pid), (Answer{0, "Vellumo Camera authorization is ready."}));
  EXPECT_EQ(vl_server_threads, 1);
  EXPECT_TRUE(name_is_live(pid));
}

TEST(BrokerHost, RegisteringAnotherWorkerWithdrawsTheFirstName) {
  BrokerWorld world;
  auto first = world.start_producer();
  auto second = world.start_producer();
  ASSERT_EQ(world.register_worker(first.process().pid()).status, 0);
  ASSERT_EQ(world.register_worker(second.process().pid()).status, 0);
  EXPECT_FALSE(name_is_live(first.process().pid()));
  EXPECT_TRUE(name_is_live(second.process().pid()));
  // The first name is gone as soon as the second registration returns, but its thread may still be
  // finishing. The count can be 2 for a while, so it is polled.
  EXPECT_TRUE(eventually([] { return vl_server_threads == 1; }));
}

TEST(BrokerHost, UnregisteringEndsTheServiceWithinAboutASecond) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  ASSERT_EQ(world.register_worker(pid).status, 0);
  // Neither a pid that is not being served nor 0 may end the running service.
  vellumo_camera_broker_unregister_worker(pid + 1);
  vellumo_camera_broker_unregister_worker(0);
  EXPECT_TRUE(name_is_live(pid));
  const auto start = std::chrono::steady_clock::now();
  vellumo_camera_broker_unregister_worker(pid);
  EXPECT_FALSE(name_is_live(pid));
  EXPECT_EQ(BrokerWorld::authorize(pid), (Answer{2, "Vellumo Camera authorization is unavailable."}));
  // The name dies within the unregister call, while the thread ends on its own a little later,
  // hence a direct check above and a polled one here.
  EXPECT_TRUE(eventually([] { return vl_server_threads == 0; }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

// The refusal names the file and the check that failed, for the user to act on.
TEST(BrokerHost, OnlyTheInstalledProcessorIsVerified) {
  struct Case {
    const char* name;
    // Prepares the tree, starts or picks the process to register and returns its pid. Started
    // processes go into the vector, which keeps them alive until the registration has been judged.
    std::function<pid_t(BrokerWorld&, std::vector<ChainProcess>&)> worker;
    std::function<std::string(BrokerWorld&)> why;  // none: the sentence alone
  };
  const auto installed = [](BrokerWorld& w) { return w.settings().processor.install_path.string(); };
  const auto manifest = [](BrokerWorld& w) { return w.settings().manifest_path.string(); };
  const Case cases[] = {
      {"pid 0", [](BrokerWorld&, std::vector<ChainProcess>&) { return 0; }, nullptr},
      {"a negative pid", [](BrokerWorld&, std::vector<ChainProcess>&) { return -7; }, nullptr},
      {"a copy at another path",
       [](BrokerWorld& w, std::vector<ChainProcess>& keep) {
         // The bytes are the same as the installed file's, so only the path can cause the refusal.
         const auto copy = w.tree().copy(w.settings().processor.install_path, "elsewhere/runtime/VellumoProcessor");
         keep.push_back(w.start_producer(copy));
         return keep.back().process().pid();
       },
       [&](BrokerWorld& w) {
         // Rebuilds the copy's path from the tree's root, two levels above the app's executable.
         return (w.tree().settings().app.install_path.parent_path().parent_path() /
                 "elsewhere/runtime/VellumoProcessor").string() +
                " is not the installed " + installed(w);
       }},
      {"another digest",
       [](BrokerWorld& w, std::vector<ChainProcess>& keep) {
         // The file stays as it was and only its recorded digest changes, so the path check passes
         // and the digest check has to refuse.
         w.tree().edit_manifest([&](code_identity::Manifest& m) {
           m.find(w.settings().processor.install_path)->sha256 = vsys::sha256_hex("another build");
         });
         keep.push_back(w.start_producer());
         return keep.back().process().pid();
       },
       [&](BrokerWorld& w) { return installed(w) + " is not the file the install manifest " + manifest(w) + " records"; }},
      {"a deleted executable",
       [](BrokerWorld& w, std::vector<ChainProcess>& keep) {
         // The process must start before the swap. Started afterwards, it would run the new file
         // and be accepted.
         keep.push_back(w.start_producer());
         const auto installed = w.settings().processor.install_path;
         const auto aside = w.tree().copy(installed, "aside");
         fs::remove(installed);
         fs::rename(aside, installed);  // the same bytes again, but not the running file
         return keep.back().process().pid();
       },
       [&](BrokerWorld& w) { return installed(w) + " was replaced after the process started"; }},
      {"no manifest",
       [](BrokerWorld& w, std::vector<ChainProcess>& keep) {
         fs::remove(w.settings().manifest_path);
         keep.push_back(w.start_producer());
         return keep.back().process().pid();
       },
       [&](BrokerWorld& w) { return "the install manifest " + manifest(w) + " is missing"; }},
      {"a manifest others may write",
       [](BrokerWorld& w, std::vector<ChainProcess>& keep) {
         // The manifest's contents stay correct; the write permission for others is the only
         // reason to refuse.
         fs::permissions(w.settings().manifest_path, fs::perms::others_write, fs::perm_options::add);
         keep.push_back(w.start_producer());
         return keep.back().process().pid();
       },
       [&](BrokerWorld& w) { return "the install manifest " + manifest(w) + " can be written by others than its owner"; }},
      {"the extension", [](BrokerWorld&, std::vector<ChainProcess>&) { return ::getpid(); },
       [&](BrokerWorld& w) { return vsys::executable_path().string() + " is not the installed " + installed(w); }},
  };
  // Cases delete and edit files in the tree, so each one gets a fresh world.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerWorld world;
    // Declared after the world so that it is destroyed first, and the processes are released
    // before their install tree and runtime folder go.
    std::vector<ChainProcess> keep;
    const pid_t pid = c.worker(world, keep);
    const Answer answer = world.register_worker(pid);
    EXPECT_EQ(answer.message, c.why ? "Vellumo processor could not be verified: " + c.why(world) + "."
                                    : "Vellumo processor could not be verified.");
    // Zero and negative pids are invalid arguments, status 1; a real process that fails
    // verification is denied, status 3.
    EXPECT_EQ(answer.status, pid <= 0 ? 1 : 3);
    EXPECT_EQ(vl_server_threads, 0);
  }
}

TEST(BrokerHost, RequestsAreAnsweredByWhatTheyCarry) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  ASSERT_EQ(world.register_worker(pid).status, 0);
  struct Case {
    const char* name;
    std::function<void(CameraBrokerMessage&)> spoil;
    std::optional<std::uint16_t> status;  // none: no reply
    // The number of bytes sent, whatever the header says. raw_exchange cuts the request or pads it
    // with zeros: 52 loses the last four nonce bytes, 60 adds four zero bytes, and message_size
    // says 56 in both.
    std::size_t size = kVlMessageSize;
  };
  // A well-framed request gets a status even when its contents are wrong: 3 for a valid pid that
  // is not the one served, 5 for a bad field. A wrong size, id, reply right or complex bit gets no
  // reply. The bad magic is the right one with its bytes reversed, and 0x1413 differs from the
  // right 0x1513 only in the reply right, 20 instead of 21.
  const Case cases[] = {
      {"genuine", [](CameraBrokerMessage&) {}, 0},
      {"another pid", [](CameraBrokerMessage& m) { m.pid += 1; }, 3},
      {"pid 0", [](CameraBrokerMessage& m) { m.pid = 0; }, 5},
      {"a negative pid", [](CameraBrokerMessage& m) { m.pid = -1; }, 5},
      {"bad magic", [](CameraBrokerMessage& m) { m.magic = 0x52424C56; }, 5},
      {"version 2", [](CameraBrokerMessage& m) { m.version = 2; }, 5},
      {"kind 2", [](CameraBrokerMessage& m) { m.kind = 2; }, 5},
      {"reserved set", [](CameraBrokerMessage& m) { m.reserved = 1; }, 5},
      {"a shorter message", [](CameraBrokerMessage&) {}, std::nullopt, 52},
      {"a longer message", [](CameraBrokerMessage&) {}, std::nullopt, 60},
      {"an oversized message", [](CameraBrokerMessage&) {}, std::nullopt, 5000},
      {"the reply's id", [](CameraBrokerMessage& m) { m.message_id = kVlReplyId; }, std::nullopt},
      {"no reply port", [](CameraBrokerMessage& m) { m.local_port = 0; }, std::nullopt},
      {"a make-send reply right", [](CameraBrokerMessage& m) { m.header_bits = 0x1413; }, std::nullopt},
      {"complex", [](CameraBrokerMessage& m) { m.header_bits |= bootstrap::kComplexBit; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraBrokerMessage request = genuine_request(pid);
    c.spoil(request);
    const auto reply = raw_exchange(pid, request, c.size);
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    if (!reply) continue;
    EXPECT_EQ(reply->status, *c.status);
    // The pid comes back as it was sent, even in a refusal: the case with another pid gets pid + 1
    // back, not the pid being served.
    EXPECT_EQ(reply->pid, request.pid);
    EXPECT_EQ(std::memcmp(reply->nonce, request.nonce, sizeof request.nonce), 0);
    EXPECT_EQ(reply->message_id, kVlReplyId);
    EXPECT_EQ(reply->magic, kVlMagic);
    EXPECT_EQ(reply->version, 1);
    EXPECT_EQ(reply->reserved, 0u);
    EXPECT_EQ(reply->message_size, 56u);
  }
  // The refused and dropped messages must neither end the service thread nor start another.
  EXPECT_EQ(vl_server_threads, 1);
}

TEST(BrokerHost, ClientsThatStallOrVanishCostTheServiceNothing) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  ASSERT_EQ(world.register_worker(pid).status, 0);
  {
    // Connects and sends nothing, and stays open until the block ends, so the genuine exchange
    // below has to get past it.
    RawConnection silent(pid);
    RawConnection gone(pid);
    const CameraBrokerMessage request = genuine_request(pid);
    // Only 20 of the 56 bytes, followed by a close, so the service meets a message that never
    // completes.
    ASSERT_EQ(bootstrap::send_message(gone.port, &request, 20, 100ms), bootstrap::Result::ok);
    // The exchange clears the port, so the destructor does not release the same one a second time.
    bootstrap::deallocate(std::exchange(gone.port, bootstrap::kNullPort));
    const auto reply = raw_exchange(pid, genuine_request(pid));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
  }
  // A client killed while it asks.
  const auto helper = world.tree().copy(camera_tools::chain_helper_program(), "killed/helper");
  ChainProcess killed({helper.string(), "authorize", std::to_string(pid)}, world.runtime());
  // Gives the client a moment to start. The kill may land at any stage of its request, and the
  // check below holds for all of them.
  std::this_thread::sleep_for(20ms);
  killed.process().kill_and_wait();
  const auto reply = raw_exchange(pid, genuine_request(pid));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
}

TEST(BrokerHost, ConnectionsThatSayNothingDelayNoOtherAnswer) {
  BrokerWorld world;
  auto producer = world.start_producer();
  const pid_t pid = producer.process().pid();
  ASSERT_EQ(world.register_worker(pid).status, 0);
  ChainProcess crowd({camera_tools::hostile_program().string(), "idle", "20", BrokerWorld::service_name(pid)},
                     world.runtime(), true);
  const auto connected = crowd.wait_for("connected");
  // The clock may start only once all twenty connections are open, or the request could overtake
  // them and the timing would show nothing.
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["count"], 20) << connected->dump();
  const auto start = std::chrono::steady_clock::now();
  const auto reply = raw_exchange(pid, genuine_request(pid));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  // Waiting on the silent connections in turn would break this limit even at 25 ms each, since 20
  // times 25 ms is 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "twenty silent clients cost it nothing";
}

}  // namespace
}  // namespace broker_test
