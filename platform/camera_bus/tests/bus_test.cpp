// The camera bus on Linux with its host and clients in one process: properties, the sink slot
// and buffer ownership across the two sides, readers, and what the host does with peers that
// break the rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_bus/camera_bus.h"
#include "camera_bus/camera_device.h"
#include "camera_bus/host.h"
#include "camera_bus/linux/transport.h"
#include "system/env.h"
#include "system/runtime_dir.h"
#include "testsupport.h"

namespace {

namespace bus = camera_bus;
namespace wire = camera_bus::wire;
using bus::linux_bus::UniqueFd;
using namespace std::chrono_literals;

// Runs a real Provider and its clients against each other over a socket in a temporary folder, and
// checks both what clients are told and what the host's stream sources saw. The fixture builds a
// device with a source and a sink stream; a test first sets handlers, hooks and limits, then calls
// publish(), then connects clients, which find the folder through XDG_RUNTIME_DIR. Frames travel
// both ways: put() goes through the producer's shared slot and take() empties it on the host's
// side, while source_->send() pushes host images to readers. Some tests write wire records
// straight to the socket, to choose the bytes and descriptors themselves.
constexpr char kUid[] = "157A284F-1830-4DFD-8479-5388C931C467";

// Records what the host asks of a stream and lets a test interfere. The counters are atomic and
// last_client has a lock, because host callbacks and the test may be on different threads;
// authorize and the two hooks have neither, so they are set before publish().
class Source final : public bus::StreamSource {
 public:
  explicit Source(bool authorize = true) : authorize(authorize) {}
  std::vector<bus::StreamFormat> formats() const override {
    // The same format as the pools and frames in these tests; a second size here would have to be
    // matched there.
    return {{std::make_shared<const bus::FormatDescription>(bus::FormatDescription{bus::kPixelFormatBGRA, 1280, 720}),
             {}, {}, {}}};
  }
  bool authorized_to_start_stream(const bus::Client& client) override {
    // The hook runs before the lock is taken, so a test that blocks inside it can still call
    // client() from another thread.
    if (while_authorizing) while_authorizing();
    std::lock_guard lock(mutex);
    // Kept before the answer is given, so a refused client is recorded too.
    last_client = client;
    return authorize;
  }
  std::optional<bus::Error> start_stream() override {
    ++starts;
    // Still inside the stream's start: a frame sent from this hook leaves the source before
    // start_stream has returned to the host.
    if (on_start) on_start();
    return std::nullopt;
  }
  std::optional<bus::Error> stop_stream() override {
    ++stops;
    return std::nullopt;
  }
  // A copy taken under the lock. It holds a real client only once a start has been put to
  // authorized_to_start_stream(), which is why take() needs a started stream.
  bus::Client client() {
    std::lock_guard lock(mutex);
    return last_client;
  }
  bool authorize;
  std::function<void()> while_authorizing;  // an authorisation that takes its time
  std::function<void()> on_start;
  std::atomic<int> starts{0}, stops{0};
  std::mutex mutex;
  bus::Client last_client;
};

// Accepts every client, so a refusal a test sees is not decided here. The disconnect count is
// atomic because a test polls it while the host may be changing it.
class ProviderSource final : public bus::ProviderSource {
 public:
  bool connect_client(const bus::Client&) override {
    ++connects;
    return true;
  }
  void disconnect_client(const bus::Client&) override { ++disconnects; }
  std::atomic<int> connects{0}, disconnects{0};
};

// Polls every 5 ms until the condition holds or the limit has passed. The condition is tried
// before the clock is looked at, so one that already holds costs no sleep. It may run hundreds of
// times, so any side effect has to be harmless until it first succeeds.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A socket that speaks records by hand.
UniqueFd raw_client(const std::filesystem::path& socket_path) {
  // SOCK_SEQPACKET keeps message borders, so one send is one record to the host, even when its
  // length is wrong.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. The same goes for the other helpers here with a result.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// What the host answered, or an empty record when it closed the connection.
template <typename Reply>
std::optional<Reply> reply_of(int fd, std::vector<UniqueFd>* fds = nullptr) {
  // A closed connection also counts as readable, so it is noticed at once; a silent host costs the
  // full three seconds. Both end as an empty result.
  if (!bus::linux_bus::wait_readable(fd, 3s)) return std::nullopt;
  alignas(8) std::uint8_t bytes[wire::kLargestRecord];
  auto received = bus::linux_bus::receive_record(fd, bytes, sizeof bytes);
  // Size alone tells the replies apart here: a status reply has 24 bytes, a queue reply 32 and a
  // property reply 280. The kind in the header is not compared.
  if (received.outcome != bus::linux_bus::Received::Outcome::record || received.size != sizeof(Reply)) {
    return std::nullopt;
  }
  // A caller that passes no vector lets the descriptors close with `received`.
  if (fds != nullptr) *fds = std::move(received.fds);
  Reply reply;
  std::memcpy(&reply, bytes, sizeof reply);
  return reply;
}

// True only for an orderly end of the connection, where recv gives 0. A record from the host would
// give 1, the one byte there is room for, and silence gives false after three seconds.
bool closed_by_host(int fd) {
  if (!bus::linux_bus::wait_readable(fd, 3s)) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

class CameraBus : public ::testing::Test {
 protected:
  // Makes the folder with the mode host and clients insist on, then builds the device without
  // serving it, so each test can still change what it needs before publish().
  void SetUp() override {
    ::mkdir((runtime_.path() / "Vellumo").c_str(), 0700);
    device_ = std::make_shared<bus::Device>("Vellumo Camera", kUid, device_source_);
    sink_ = std::make_shared<bus::Stream>("Producer", "sink", bus::StreamDirection::sink, sink_source_);
    source_ = std::make_shared<bus::Stream>("Video", "source", bus::StreamDirection::source, source_source_);
    // The source goes in before the sink, and the device lists its streams in that order; the
    // properties test reads the ids by position.
    device_->add_stream(source_);
    device_->add_stream(sink_);
  }

  // Brings the host up: the device is added first, then the service starts. Both calls return an
  // optional error, so an empty result is success. A failed ASSERT leaves only this method, not
  // the test that called it.
  void publish() {
    bus::ProviderOptions options;
    options.folder = folder();
    // Read once, here: a test that wants another limit assigns hold_limit_ before it calls
    // publish().
    options.reader_hold_limit = hold_limit_;
    provider_ = std::make_unique<bus::Provider>(provider_source_, options);
    ASSERT_FALSE(provider_->add_device(device_));
    ASSERT_FALSE(provider_->start_service());
  }

  // Has to be the folder clients work out for themselves, "Vellumo" below the XDG_RUNTIME_DIR that
  // xdg_ sets; the host is given it explicitly in its options.
  std::filesystem::path folder() const { return runtime_.path() / "Vellumo"; }
  std::filesystem::path socket_path() const { return folder() / "camera-bus.sock"; }

  // A producer's side: a pool, the sink's queue, its stream started.
  struct Producer {
    // Declared first and so destroyed last: the pool, queue and format are let go before the
    // connection they came from.
    std::unique_ptr<bus::Bus> bus = bus::connect_bus();
    bus::PixelBufferPoolRef pool;
    bus::SimpleQueueRef queue;
    bus::FormatDescriptionRef format;
  };
  // Needs a published host. Attaching to the queue comes before starting the stream, and the start
  // is what has the host authorise this client, which fills in the client that take() passes on.
  std::unique_ptr<Producer> producer() {
    auto p = std::make_unique<Producer>();
    EXPECT_EQ(p->bus->create_pixel_buffer_pool({bus::kPixelFormatBGRA, 1280, 720}, p->pool), bus::kOk);
    EXPECT_EQ(p->bus->create_video_format_description(bus::kPixelFormatBGRA, 1280, 720, p->format), bus::kOk);
    EXPECT_EQ(p->bus->copy_buffer_queue(sink_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, p->queue),
              bus::kOk);
    EXPECT_EQ(p->bus->start_stream(device_->object_id(), sink_->object_id()), bus::kOk);
    return p;
  }
  // Sends one frame with every byte set to `value`, so a test can check any offset. The status is
  // the pool's when it has no buffer to give, otherwise that of the enqueue: kQueueFull while the
  // host has not taken the previous frame.
  bus::Status put(Producer& p, std::uint8_t value, std::uint64_t sequence) {
    bus::PixelBufferRef buffer;
    if (const auto status = p.bus->create_pixel_buffer(p.pool, buffer); status != bus::kOk) return status;
    std::memset(buffer->base_address(), value, buffer->bytes_per_row() * buffer->height());
    bus::SampleBufferRef sample;
    p.bus->create_sample_buffer(buffer, p.format, {{1, 30, bus::Time::kValid}, bus::host_time_now(), {}}, sequence, 0,
                                sample);
    return p.bus->enqueue(*p.queue, sample);
  }
  // Takes the slot's frame as the host would, on the test's thread. The callback fills a local by
  // reference, so this relies on it having run before consume_sample_buffer() returns. Null covers
  // an empty slot, a dropped frame and an error alike; a test that needs the error calls the
  // stream itself.
  bus::SampleBufferRef take() {
    bus::SampleBufferRef taken;
    sink_->consume_sample_buffer(sink_source_.client(),
                                 [&](bus::SampleBufferRef sample, std::uint64_t, std::uint32_t, bool, auto) {
                                   taken = std::move(sample);
                                 });
    return taken;
  }

  // Member order matters. The folder must exist before xdg_ takes its path, and destruction runs
  // backwards: the provider goes first, while the streams and sources it calls into are still
  // alive, and the folder goes last.
  testsupport::TempDir runtime_;
  vsys::env::ScopedVar xdg_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  bus::DeviceSource device_source_;
  Source sink_source_, source_source_;
  ProviderSource provider_source_;
  std::shared_ptr<bus::Device> device_;
  std::shared_ptr<bus::Stream> sink_, source_;
  std::unique_ptr<bus::Provider> provider_;
  // Long enough that no test but the one about the limit ever meets it.
  std::chrono::milliseconds hold_limit_ = 1h;
};

TEST(CameraRuntimeFolder, TheLibrarysRuleAndTheSystemHelpersGiveOneAnswerAndNeverUseTmpdir) {
  const unsigned uid = ::getuid();
  // The variable set, empty and unset. The library takes a C string, so unset reaches it as a null
  // pointer and stays distinct from empty.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>("/run/user/1000"),
                                                std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_EQ(vsys::camera_runtime_dir_location(xdg, uid),
              bus::linux_bus::runtime_folder_location(xdg ? xdg->c_str() : nullptr, uid));
  }
  // A folder that would show up in the result if either side looked at TMPDIR. With
  // XDG_RUNTIME_DIR unset both must fall back to /tmp: for uid 1000, /tmp/Vellumo-1000.
  vsys::env::ScopedVar tmpdir("TMPDIR", "/var/elsewhere");
  vsys::env::ScopedVar xdg("XDG_RUNTIME_DIR", std::nullopt);
  const std::filesystem::path expected = "/tmp/Vellumo-" + std::to_string(uid);
  EXPECT_EQ(vsys::camera_runtime_dir_location(), expected);
  EXPECT_EQ(bus::linux_bus::runtime_folder(), expected);
}

TEST_F(CameraBus, ClientsReadThePublishedDevicesStreamsDirectionsAndFormats) {
  publish();
  auto client = bus::connect_bus();
  bus::ObjectId ids[4] = {};
  std::uint32_t size = 0, used = 0;
  ASSERT_EQ(client->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size), bus::kOk);
  // One device, so one 32-bit object id.
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(client->get_property_data(bus::kSystemObject, {bus::kDevicesProperty}, size, used, ids), bus::kOk);
  EXPECT_EQ(ids[0], device_->object_id());
  std::shared_ptr<const std::string> uid;
  ASSERT_EQ(client->copy_string_property(ids[0], {bus::kDeviceUidProperty}, uid), bus::kOk);
  EXPECT_EQ(*uid, kUid);
  // The capacity offered is the whole array of four ids; `used` then reports 8 bytes, which is two
  // streams.
  ASSERT_EQ(client->get_property_data(ids[0], {bus::kDeviceStreamsProperty}, sizeof ids, used, ids), bus::kOk);
  ASSERT_EQ(used, 8u);
  EXPECT_EQ(ids[0], source_->object_id());
  EXPECT_EQ(ids[1], sink_->object_id());
  std::uint32_t direction = 7;
  ASSERT_EQ(client->get_property_data(ids[1], {bus::kStreamDirectionProperty}, 4, used, &direction), bus::kOk);
  EXPECT_EQ(direction, bus::kDirectionSink);
  bus::FormatDescriptionRef format;
  ASSERT_EQ(client->copy_format_property(ids[1], {bus::kStreamFormatProperty}, format), bus::kOk);
  EXPECT_EQ(format->width, 1280);
  EXPECT_EQ(format->media_subtype, bus::kPixelFormatBGRA);

  // Three failures, three answers: a property the object does not have, an object that does not
  // exist, and room for 2 bytes where the value takes 4.
  EXPECT_EQ(client->get_property_data_size(ids[1], {bus::four_cc("lnam")}, size), bus::kUnknownProperty);
  EXPECT_EQ(client->get_property_data_size(999, {bus::kDeviceUidProperty}, size), bus::kBadObject);
  EXPECT_EQ(client->get_property_data(ids[1], {bus::kStreamDirectionProperty}, 2, used, &direction),
            bus::kBadPropertySize);
}

TEST_F(CameraBus, WithoutAHostOrInAFolderNotOursEveryCallAnswersNotRunning) {
  // Connecting yields a usable object even with no host; the absence only shows in the status of
  // the calls made on it.
  auto alone = bus::connect_bus();
  std::uint32_t size = 0;
  EXPECT_EQ(alone->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size), bus::kNotRunning);
  publish();
  // The host is up and keeps its socket while the folder is opened to others, so the answer below
  // comes from the folder's mode and not from a missing host.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  auto wary = bus::connect_bus();
  EXPECT_EQ(wary->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size), bus::kNotRunning);
  ::chmod(folder().c_str(), 0700);
}

// Readers opening the camera together, each process with as many connections as the host lets
// one have, and a producer opening its sink among them: for a moment they fill the host's queue,
// which makes the host busy, not gone, and every one of them gets in.
TEST_F(CameraBus, SixtyFourClientsThatConnectAtTheSameInstantAllGetIn) {
  publish();
  constexpr int kProcesses = 8;
  constexpr int kPerProcess = 8;
  // Two pipes: `go` is a starting gate that opens by being closed, `counts` carries each child's
  // number of admitted clients back.
  int go[2];
  int counts[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    // The child works on a copy of the fixture and leaves through _exit, so neither the fixture's
    // destructors, which would clean up the parent's folder, nor the rest of the test run happen
    // twice.
    if (child == 0) {
      ::close(go[1]);
      std::atomic<std::int32_t> in{0};
      std::vector<std::thread> clients;
      for (int t = 0; t < kPerProcess; ++t) {
        // `producer` is worked out and copied when the thread is created. Reading `t` inside the
        // thread would see the loop's later values, and more or fewer than one client might open
        // the sink.
        clients.emplace_back([&, producer = p == 0 && t == 0] {
          char byte;
          // Returns 0 once no write end is left anywhere. Each child therefore closes its
          // inherited copy first; one left open would keep every client waiting.
          [[maybe_unused]] const auto started = ::read(go[0], &byte, 1);  // ends when the parent closes its end
          auto client = bus::connect_bus();
          const auto device = bus::find_device(*client, kUid);
          bool ok = device != 0 && bus::find_stream(*client, device, bus::kDirectionSource) != 0;
          if (ok && producer) {
            const auto sink = bus::find_stream(*client, device, bus::kDirectionSink);
            bus::PixelBufferPoolRef pool;
            bus::SimpleQueueRef queue;
            ok = client->create_pixel_buffer_pool({bus::kPixelFormatBGRA, 1280, 720}, pool) == bus::kOk &&
                 client->copy_buffer_queue(sink, [](bus::ObjectId, void*, void*) {}, nullptr, queue) == bus::kOk &&
                 client->start_stream(device, sink) == bus::kOk;
          }
          if (ok) ++in;
        });
      }
      for (auto& client : clients) client.join();
      const std::int32_t held = in;
      // Four bytes are well below PIPE_BUF, so the children's writes to the shared pipe do not
      // mix.
      [[maybe_unused]] const auto written = ::write(counts[1], &held, sizeof held);
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(counts[1]);
  ::close(go[0]);
  ::close(go[1]);  // every client starts now
  int total = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::int32_t held = 0;
    // The parent has closed its own write end, so a child that died without reporting ends the
    // read with 0 instead of blocking it, and its clients are missing from the total.
    if (::read(counts[0], &held, sizeof held) == sizeof held) total += held;
  }
  ::close(counts[0]);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  EXPECT_EQ(total, kProcesses * kPerProcess) << "some were told the camera bus is not running";
  // One thread of the 64, the first of the first process, started the sink; the others only looked
  // up the device and its source stream.
  EXPECT_EQ(sink_source_.starts, 1);
}

TEST_F(CameraBus, AHostRefusesAFolderThatIsNotPrivate) {
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  bus::ProviderOptions options;
  options.folder = folder();
  bus::Provider provider(provider_source_, options);
  // The folder is judged when the first device is added, and the refusal comes back as an error
  // value.
  const auto error = provider.add_device(device_);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("is not a folder owned by this user with mode 0700"), std::string::npos)
      << error->message;
}

TEST_F(CameraBus, ASocketNobodyListensOnIsReplacedAndALiveHostIsNot) {
  {
    // A host killed before it could clean up leaves its socket behind.
    UniqueFd dead(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    // Bound but never listening, and closing the descriptor does not remove the name. That leaves
    // a socket file on which every connect is refused, just what a killed host leaves.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  publish();
  auto second_device = std::make_shared<bus::Device>("Vellumo Camera", kUid, device_source_);
  bus::ProviderOptions options;
  options.folder = folder();
  bus::Provider second(provider_source_, options);
  // Same folder, but this time somebody answers on the socket, so it must be left alone.
  const auto error = second.add_device(second_device);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Another host already serves the camera bus at " + socket_path().string() + ".");
  provider_.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path())) << "a host that stops removes its socket";
}

TEST_F(CameraBus, APutIsOneAtomicUpdateAndTheHostCopiesTheFrameOutAsItTakesIt) {
  publish();
  // Atomic and polled below, since the handler may run on a thread of the host's.
  std::atomic<int> woken{0};
  sink_->set_sample_waiting_handler([&](const bus::Client&) { ++woken; });
  auto p = producer();
  EXPECT_EQ(sink_source_.starts, 1);
  EXPECT_EQ(put(*p, 0x11, 0), bus::kOk);
  // The slot holds one frame, and 0x11 has not been taken. The refused frame is not kept anywhere:
  // the take below gives 0x11 and the one after it nothing.
  EXPECT_EQ(put(*p, 0x22, 1), bus::kQueueFull);
  EXPECT_TRUE(eventually([&] { return woken > 0; })) << "the host is told at once";

  std::vector<bus::SampleBufferRef> held;
  held.push_back(take());
  ASSERT_TRUE(held.back());
  // An offset away from the start, to show the row was copied and not just its first byte.
  EXPECT_EQ(held.back()->image->base_address()[1000], 0x11);
  EXPECT_EQ(held.back()->image->width(), 1280u);
  EXPECT_FALSE(take()) << "the slot is empty again";
  // Whatever the host keeps, the producer's few buffers are free again as soon as it took them.
  for (std::uint64_t i = 1; i < 8; ++i) {
    ASSERT_EQ(put(*p, static_cast<std::uint8_t>(i), i), bus::kOk);
    held.push_back(take());
    ASSERT_TRUE(held.back());
  }
  for (std::uint64_t i = 1; i < 8; ++i) {
    // held[0] is the 0x11 frame, so from index 1 on, index, sequence and fill value are the same
    // number.
    EXPECT_EQ(held[i]->image->base_address()[0], i) << "no copy the host keeps was written over";
  }
  // With every copy held the frame is dropped, and its buffer freed all the same.
  ASSERT_EQ(put(*p, 0x77, 8), bus::kOk);
  // Eight copies are held by now, the first and the seven of the loop, and that is as many as the
  // host makes. Frame 8 is taken out of the slot and lost.
  EXPECT_FALSE(take());
  // One copy given back makes room for one more. Frame 8 does not return, so the next one taken
  // has sequence 9.
  held.erase(held.begin() + 2);
  ASSERT_EQ(put(*p, 0x99, 9), bus::kOk);
  const auto next = take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sequence, 9u);
  EXPECT_EQ(next->image->base_address()[0], 0x99);
}

TEST_F(CameraBus, AStartTheHostRefusesAnswersNope) {
  sink_source_.authorize = false;
  publish();
  auto client = bus::connect_bus();
  bus::SimpleQueueRef queue;
  // Attaching works even for a client that will be refused; authorisation is only asked for at the
  // start.
  ASSERT_EQ(client->copy_buffer_queue(sink_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue),
            bus::kOk);
  EXPECT_EQ(client->start_stream(device_->object_id(), sink_->object_id()), 1852797029);
  EXPECT_EQ(sink_source_.starts, 0);
  EXPECT_GT(sink_source_.client().pid, 0) << "the host asked about this client";
  // Client and host share a process here, so the client's pid is the test's own.
  EXPECT_EQ(sink_source_.client().pid, ::getpid());
}

// A producer slowed down on a busy machine: longer than the idle deadline from connecting to
// starting, yet within it from connecting to attaching and from attaching to starting.
TEST_F(CameraBus, APeerThatTakesItsTimeToAttachAndThenToStartIsStillServed) {
  publish();
  auto client = bus::connect_bus();
  std::uint32_t size = 0;
  // A first answered call makes sure the connection is open, and its idle time running, before the
  // wait begins.
  ASSERT_EQ(client->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size), bus::kOk);
  // Two waits of 3/4 make 1.5 deadlines before the start, with each gap below one. A deadline
  // counted only from connecting would cut the client off during the second wait. Multiplying
  // before dividing keeps whole units from being rounded away early.
  const auto step = bus::kIdleConnectionDeadline * 3 / 4;
  std::this_thread::sleep_for(step);
  bus::SimpleQueueRef queue;
  ASSERT_EQ(client->copy_buffer_queue(sink_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue),
            bus::kOk);
  std::this_thread::sleep_for(step);
  EXPECT_EQ(client->start_stream(device_->object_id(), sink_->object_id()), bus::kOk);
  EXPECT_EQ(sink_source_.starts, 1);
}

TEST_F(CameraBus, AClosedConnectionStopsWhatItsClientStartedThenDisconnectsIt) {
  publish();
  auto p = producer();
  ASSERT_EQ(put(*p, 0x11, 0), bus::kOk);
  auto taken = take();
  p.reset();
  // Waiting for the disconnect is enough: the stop has to come before it, so the stop count is
  // checked next without another wait.
  EXPECT_TRUE(eventually([&] { return provider_source_.disconnects == 1; }));
  EXPECT_EQ(sink_source_.stops, 1);
  // The image is the host's copy, not the producer's buffer, so the end of the connection does not
  // touch it.
  EXPECT_EQ(taken->image->base_address()[0], 0x11) << "a frame taken stays readable";
}

// A frame of the host's own memory, as a source stream sends it.
bus::SampleBufferRef host_frame(bus::HostPixelBufferPool& pool, std::uint64_t sequence) {
  bus::PixelBufferRef image;
  EXPECT_EQ(pool.create_pixel_buffer(image), bus::kOk);
  // A pool with nothing to give has already failed the check above; returning null keeps the write
  // below from going through a null image.
  if (!image) return nullptr;
  // Marks the first byte only, with the low 8 bits of the sequence, which is the sequence itself
  // for the single digits used here.
  image->base_address()[0] = static_cast<std::uint8_t>(sequence);
  return std::make_shared<const bus::SampleBuffer>(
      bus::SampleBuffer{image, nullptr, {{1, 30, bus::Time::kValid}, bus::host_time_now(), {}}, sequence, 0});
}

TEST_F(CameraBus, AnAuthorisationThatTakesItsTimeHoldsUpNoOtherClientOrFrame) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> authorizing{false};
  // Only the sink's authorisation blocks. The reader further down starts the source stream, whose
  // own Source answers at once.
  sink_source_.while_authorizing = [&] {
    authorizing = true;
    released.wait();
  };
  publish();
  // On its own thread, because start_stream() does not return until the host has its
  // authorisation, and that waits for the promise below.
  std::thread starting([&] {
    auto client = bus::connect_bus();
    bus::SimpleQueueRef queue;
    client->copy_buffer_queue(sink_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue);
    EXPECT_EQ(client->start_stream(device_->object_id(), sink_->object_id()), bus::kOk);
  });
  // The reader is of interest only once the host is really inside the slow authorisation; started
  // earlier, it could be served before the wait began.
  ASSERT_TRUE(eventually([&] { return authorizing.load(); }));

  auto reader = bus::connect_bus();
  bus::SimpleQueueRef queue;
  ASSERT_EQ(reader->copy_buffer_queue(source_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue),
            bus::kOk);
  ASSERT_EQ(reader->start_stream(device_->object_id(), source_->object_id()), bus::kOk);
  bus::HostPixelBufferPool pool({bus::kPixelFormatBGRA, 1280, 720});
  source_->send(host_frame(pool, 7), 0, bus::host_time_ns());
  ASSERT_EQ(reader->wait_for_frames(2s), bus::kOk);
  const auto frame = reader->dequeue(*queue);
  ASSERT_TRUE(frame) << "a frame reached the reader while another client was being authorised";
  EXPECT_EQ(frame->sequence, 7u);
  EXPECT_TRUE(authorizing) << "and the authorisation was still waiting";
  // Let go only after the frame has arrived. The join then waits for the start's answer, so the
  // count of starts can be read directly.
  release.set_value();
  starting.join();
  EXPECT_EQ(sink_source_.starts, 1);
}

TEST_F(CameraBus, AFrameASourceSendsAsItStartsReachesTheReaderThatStartedIt) {
  bus::HostPixelBufferPool pool({bus::kPixelFormatBGRA, 1280, 720});
  // The source sends while its start is still running, before the reader has its answer.
  source_source_.on_start = [&] { source_->send(host_frame(pool, 3), 0, bus::host_time_ns()); };
  publish();
  auto reader = bus::connect_bus();
  bus::SimpleQueueRef queue;
  ASSERT_EQ(reader->copy_buffer_queue(source_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue),
            bus::kOk);
  ASSERT_EQ(reader->start_stream(device_->object_id(), source_->object_id()), bus::kOk);
  // Deliberately no wait_for_frames() first: the frame must already be with the reader when
  // start_stream() returns.
  const auto frame = reader->dequeue(*queue);
  ASSERT_TRUE(frame) << "the first frame came with the start's answer";
  EXPECT_EQ(frame->sequence, 3u);
}

TEST_F(CameraBus, ReadersGetFramesAndASlowReaderLosesOnlyItsOwn) {
  publish();
  // Connects, attaches and starts one reader; the pair keeps the connection next to the queue that
  // belongs to it.
  const auto reader = [&] {
    auto r = std::make_pair(bus::connect_bus(), bus::SimpleQueueRef());
    EXPECT_EQ(r.first->copy_buffer_queue(source_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, r.second),
              bus::kOk);
    EXPECT_EQ(r.first->start_stream(device_->object_id(), source_->object_id()), bus::kOk);
    return r;
  };
  // The slow reader does nothing until the loop is over, while the quick one takes and gives back
  // every frame.
  auto [slow, slow_queue] = reader();
  auto [quick, quick_queue] = reader();
  bus::HostPixelBufferPool pool({bus::kPixelFormatBGRA, 1280, 720});
  std::vector<bus::SampleBufferRef> kept;
  int quick_frames = 0;
  for (std::uint64_t i = 0; i < 5; ++i) {
    bus::PixelBufferRef image;
    ASSERT_EQ(pool.create_pixel_buffer(image), bus::kOk);
    image->base_address()[0] = static_cast<std::uint8_t>(i);
    auto sample = std::make_shared<const bus::SampleBuffer>(
        bus::SampleBuffer{image, nullptr, {{1, 30, bus::Time::kValid}, bus::host_time_now(), {}}, i, 0});
    source_->send(sample, 1, bus::host_time_ns());
    // The test's own references go, so the readers' use alone decides when the image can return to
    // the pool.
    sample.reset();
    image.reset();
    ASSERT_EQ(quick->wait_for_frames(2s), bus::kOk);
    auto frame = quick->dequeue(*quick_queue);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, i);
    EXPECT_EQ(frame->image->base_address()[0], i);
    EXPECT_EQ(frame->discontinuity, 1u);
    ++quick_frames;
    frame.reset();
    // Records are answered in order, so once this is answered the host has the frame back.
    std::uint32_t size;
    quick->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size);
  }
  slow->wait_for_frames(200ms);
  while (auto frame = slow->dequeue(*slow_queue)) kept.push_back(frame);
  EXPECT_EQ(quick_frames, 5);
  // Five were sent, two come out: a reader may have two frames outstanding, and those it has not
  // dequeued count as well.
  EXPECT_EQ(kept.size(), 2u) << "a reader holding its frames misses the ones sent meanwhile";
}

TEST_F(CameraBus, AReaderThatNeverReleasesLosesItsFramesMemoryAtTheHoldLimitAndGetsNoMore) {
  hold_limit_ = 100ms;
  publish();
  auto idle = bus::connect_bus();
  bus::SimpleQueueRef queue;
  ASSERT_EQ(idle->copy_buffer_queue(source_->object_id(), [](bus::ObjectId, void*, void*) {}, nullptr, queue), bus::kOk);
  ASSERT_EQ(idle->start_stream(device_->object_id(), source_->object_id()), bus::kOk);
  // A pool of a single buffer, so whether the reader still holds the frame shows in whether
  // another buffer can be had.
  bus::HostPixelBufferPool pool({bus::kPixelFormatBGRA, 1280, 720}, 1);
  source_->send(host_frame(pool, 1), 0, bus::host_time_ns());
  ASSERT_EQ(idle->wait_for_frames(2s), bus::kOk);
  const auto kept = idle->dequeue(*queue);  // and never released
  ASSERT_TRUE(kept);
  bus::PixelBufferRef image;
  // Holds only while the 100 ms limit is still running, so nothing slow belongs between the send
  // and this line.
  EXPECT_EQ(pool.create_pixel_buffer(image), bus::kAllocationFailed) << "the reader holds the only buffer";
  // The first successful try takes the buffer and ends the polling, which allows far longer than
  // the hold limit.
  EXPECT_TRUE(eventually([&] { return pool.create_pixel_buffer(image) == bus::kOk; }))
      << "the host took it back without the reader";
  image.reset();
  // A fresh pool, so a missing frame below is down to the reader's limit and not to the one-buffer
  // pool.
  bus::HostPixelBufferPool later({bus::kPixelFormatBGRA, 1280, 720});
  std::vector<bus::SampleBufferRef> more;
  for (std::uint64_t i = 2; i < 5; ++i) {
    source_->send(host_frame(later, i), 0, bus::host_time_ns());
    idle->wait_for_frames(100ms);
    while (auto frame = idle->dequeue(*queue)) more.push_back(std::move(frame));
  }
  // `kept` fills one of the two places although its memory was taken back, so of the frames 2, 3
  // and 4 only one gets through. `more` holds on to it, so that place is not freed either.
  EXPECT_EQ(more.size(), 1u) << "what it never released still counts against the two it may hold";
}

TEST_F(CameraBus, ARecordOfUnknownKindSizeOrVersionClosesThatConnectionOnly) {
  publish();
  auto healthy = bus::connect_bus();
  const auto header = bus::linux_bus::make_header(wire::Kind::property_size_request, 1);
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // Builds a valid 40-byte request and applies one change, so each row is wrong in a single
  // respect.
  const auto record = [&](auto change) {
    wire::PropertyRequest request{header, bus::kSystemObject, bus::kDevicesProperty, bus::kScopeGlobal, 0, 0, 0};
    change(request);
    std::vector<std::uint8_t> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes;
  };
  const std::vector<Row> rows = {
      {"unknown kind", record([](auto& r) { r.header.kind = 99; })},
      {"a reply kind", record([](auto& r) { r.header.kind = static_cast<std::uint16_t>(wire::Kind::status_reply); })},
      {"another version", record([](auto& r) { r.header.version = wire::kVersion + 1; })},
      {"another magic", record([](auto& r) { r.header.magic = 0; })},
      {"a size field that is not the kind's", record([](auto& r) { r.header.size = 12; })},
      {"fewer bytes than the kind has", [&] {
         auto bytes = record([](auto&) {});
         // The header still claims 40 bytes while 20 arrive: the header whole, the body cut after
         // its first field.
         bytes.resize(20);
         return bytes;
       }()},
  };
  for (const Row& row : rows) {
    // A new connection for each row, because the host closes the one that broke the rules.
    UniqueFd raw = raw_client(socket_path());
    ASSERT_EQ(::send(raw.get(), row.bytes.data(), row.bytes.size(), 0), static_cast<ssize_t>(row.bytes.size()));
    EXPECT_TRUE(closed_by_host(raw.get())) << row.what;
    std::uint32_t size = 0;
    // Asked after every row, so harm to the other client is pinned to the record that caused it.
    EXPECT_EQ(healthy->get_property_data_size(bus::kSystemObject, {bus::kDevicesProperty}, size), bus::kOk)
        << row.what;
  }
  // A well-formed one is answered.
  UniqueFd raw = raw_client(socket_path());
  // The same request unchanged. Its answer shows that the rows above were turned away for their
  // one change and not for something they share.
  const auto good = record([](auto&) {});
  ASSERT_EQ(::send(raw.get(), good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
  const auto reply = reply_of<wire::PropertyReply>(raw.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data_size, 4u);
}

TEST_F(CameraBus, BufferMemoryThatIsUnsealedWritableByOthersOrOfAnotherSizeIsRefused) {
  publish();
  // 5120 bytes a row by 720 rows is 3,686,400 bytes, exactly 900 pages, so the rounding up adds
  // nothing.
  const std::size_t size = wire::buffer_memory_size(5120, 720);
  // The size is set before the seals, since a memfd sealed against growing could no longer be
  // extended. Without MFD_ALLOW_SEALING adding seals would fail.
  const auto memfd = [&](std::size_t bytes, int seals) {
    UniqueFd fd(::memfd_create("test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes)), 0);
    if (seals != 0) {
      EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
  };
  struct Row {
    const char* what;
    UniqueFd fd;
    bus::Status status;
  };
  // Each refused row lacks one or more of what the last one has: both size seals, the seal against
  // new writers, and the full 900 pages. The short one has 899.
  Row rows[] = {
      {"unsealed", memfd(size, 0), bus::kBadPropertySize},
      {"sealed against shrinking only", memfd(size, F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE), bus::kBadPropertySize},
      {"writable by whoever holds it", memfd(size, F_SEAL_SHRINK | F_SEAL_GROW), bus::kBadPropertySize},
      {"a page short", memfd(size - 4096, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE), bus::kBadPropertySize},
      {"sealed and of its size", memfd(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE), bus::kOk},
  };
  // One connection serves all rows, so this also shows that a refused buffer gets a status and
  // does not cost the client its connection.
  UniqueFd raw = raw_client(socket_path());
  std::uint32_t id = 0;
  for (Row& row : rows) {
    wire::RegisterBufferRequest request{bus::linux_bus::make_header(wire::Kind::register_buffer_request, id + 1),
                                        id, bus::kPixelFormatBGRA, 1280, 720, 5120, size};
    // Every attempt has a buffer id of its own, so no row can be answered for reusing an earlier
    // one.
    ++id;
    // Only lent for the call: the kernel passes the host its own descriptor, and the row closes
    // this one.
    const int fd = row.fd.get();
    ASSERT_TRUE(bus::linux_bus::send_record(raw.get(), &request, sizeof request, &fd, 1));
    const auto reply = reply_of<wire::StatusReply>(raw.get());
    ASSERT_TRUE(reply) << row.what;
    EXPECT_EQ(reply->status, row.status) << row.what;
  }
}

TEST_F(CameraBus, ABufferIndexReadFromTheSlotIsCheckedBeforeUse) {
  publish();
  UniqueFd raw = raw_client(socket_path());
  wire::QueueRequest request{bus::linux_bus::make_header(wire::Kind::copy_queue_request, 1), sink_->object_id(), 0};
  ASSERT_TRUE(bus::linux_bus::send_record(raw.get(), &request, sizeof request));
  std::vector<UniqueFd> fds;
  const auto reply = reply_of<wire::QueueReply>(raw.get(), &fds);
  ASSERT_TRUE(reply);
  // The slot's memfd comes first, the eventfd second; the mapping below relies on that order.
  ASSERT_EQ(fds.size(), 2u);
  auto* slot = static_cast<wire::Slot*>(
      ::mmap(nullptr, wire::kSlotMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0].get(), 0));
  ASSERT_NE(slot, MAP_FAILED);
  // Reading a mapping past the end of its file raises SIGBUS, so a client able to shrink the slot
  // could bring the host down.
  EXPECT_NE(::ftruncate(fds[0].get(), 1), 0) << "the slot cannot be shrunk under the host";
  // The start has the host authorise this client, and only then does sink_source_.client() name it
  // for the call below.
  wire::StreamRequest start{bus::linux_bus::make_header(wire::Kind::start_stream_request, 2), device_->object_id(),
                            sink_->object_id()};
  ASSERT_TRUE(bus::linux_bus::send_record(raw.get(), &start, sizeof start));
  ASSERT_TRUE(reply_of<wire::StatusReply>(raw.get()));

  // 31 is the last index `held` has room for, so a range check alone lets it through; it has to
  // fail because no such buffer was registered.
  slot->buffer_id = 31;  // never registered
  // Set last, since a full slot belongs to the host. The writing state is skipped, which works
  // here because the host looks only when the test calls it.
  slot->state = wire::kSlotFull;
  std::optional<bus::Error> error;
  // Called directly, as take() would drop the error.
  sink_->consume_sample_buffer(sink_source_.client(), [&](bus::SampleBufferRef sample, std::uint64_t, std::uint32_t,
                                                          bool, std::optional<bus::Error> e) {
    EXPECT_FALSE(sample);
    error = e;
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "The client named an unknown buffer.");
  // The slot is emptied even though its frame was refused; left full, it would block every later
  // put.
  EXPECT_EQ(slot->state, wire::kSlotEmpty);
  ::munmap(slot, wire::kSlotMemorySize);
  wire::PropertyRequest still{bus::linux_bus::make_header(wire::Kind::property_size_request, 3), bus::kSystemObject,
                              bus::kDevicesProperty, bus::kScopeGlobal, 0, 0, 0};
  // The same connection is used once more, to show it is still open.
  ASSERT_TRUE(bus::linux_bus::send_record(raw.get(), &still, sizeof still));
  EXPECT_TRUE(reply_of<wire::PropertyReply>(raw.get())) << "the client only lost that frame";
}

}  // namespace
