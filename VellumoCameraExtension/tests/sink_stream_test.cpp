// The sink stream: one authorised client at a time, asked about once, with the first of two
// racing authorisations kept; the consume loop's pace; and only 1280 x 720 'BGRA' frames
// forwarded, every frame acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "constants.h"
#include "extension_fixture.h"
#include "sink_stream.h"

namespace {

using namespace extension_tests;
using camera_bus::Client;
using camera_bus::Property;
using Consumed = camera_bus::RecordingStream::Consumed;

// Both clients carry the signing identifier "unknown" and differ in id and pid, so the sink can
// tell them apart by those alone.
const Client kProducer{"8F0C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F", 41, std::string("unknown")};
const Client kOther{"1D2E3F40-5162-4738-894A-5B6C7D8E9FA0", 42, std::string("unknown")};

struct Forwarded {
  camera_bus::SampleBufferRef sample;
  std::uint32_t discontinuity;
  std::uint64_t host_time_ns;
};

// Builds a sink on its own, with a hook that stores what it forwards in place of a source stream.
// Consumes are scripted on the recording stream and run when a test moves the virtual clock.
class SinkStream : public ::testing::Test {
 protected:
  SinkStream() {
    sink_ = std::make_shared<VellumoCameraSinkStream>("Vellumo Camera Producer", "C93F5A28-7E16-4B0D-A5C4-81E2F6D9037B",
                                                      streamFormat(), fixture_.services);
    sink_->onSampleBuffer = [this](camera_bus::SampleBufferRef sample, std::uint32_t flags, std::uint64_t host) {
      forwarded_.push_back({std::move(sample), flags, host});
    };
  }
  camera_bus::RecordingStream& stream() { return fixture_.stream("Vellumo Camera Producer"); }
  vdispatch::Nanoseconds now() { return fixture_.dispatcher.clock().now(); }
  // The deadline of the one consume waiting, relative to now.
  std::optional<vdispatch::Nanoseconds> next_consume() {
    const auto pending = fixture_.dispatcher.pending();
    // Gives no value unless exactly one consume is waiting, so comparing the result with a
    // duration also fails when a loop has ended or been doubled.
    if (pending.size() != 1) return std::nullopt;
    return pending[0] - now();
  }
  // The order is required: a start without a recorded client is refused. A failed assertion leaves
  // this helper but not the test that called it.
  void admit_and_start(const Client& client) {
    ASSERT_TRUE(sink_->authorized_to_start_stream(client));
    ASSERT_FALSE(sink_->start_stream());
  }

  Fixture fixture_{5s};
  std::shared_ptr<VellumoCameraSinkStream> sink_;
  std::vector<Forwarded> forwarded_;
};

// Starting relies on the client recorded by an earlier authorisation. Without one the call returns
// an error and schedules nothing.
TEST_F(SinkStream, AStartBeforeAnyAuthorisationIsRejected) {
  const auto error = sink_->start_stream();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.orvenlab.vellumo.camera-extension");
  EXPECT_EQ(error->code, 2);
  EXPECT_EQ(error->message, "Vellumo Camera rejected an unidentified producer.");
  EXPECT_TRUE(fixture_.dispatcher.pending().empty());
}

TEST_F(SinkStream, TheBrokerIsAskedOnlyWhileNoClientIsRecorded) {
  struct Step {
    const char* what;
    Client client;
    bool broker_allows;
    bool allowed;
    int broker_calls;  // in total, after the step
  };
  Client same_id_other_pid = kProducer;
  same_id_other_pid.pid = 99;
  // The rows build on each other and must stay in this order. The refusal in the first records
  // nobody, so the second asks again and brings the total to 2. From then on the recorded client
  // settles the answer and the total stays at 2. The fourth row shows that the id alone is not
  // enough, since pid 99 is refused where 41 was allowed.
  const Step steps[] = {
      {"the broker refuses", kProducer, false, false, 1},
      {"the sink stayed free: asked again", kProducer, true, true, 2},
      {"the same client again", kProducer, true, true, 2},
      {"its id from another process", same_id_other_pid, true, false, 2},
      {"another client", kOther, true, false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fixture_.allows = [&](const Client&) { return step.broker_allows; };
    EXPECT_EQ(sink_->authorized_to_start_stream(step.client), step.allowed);
    EXPECT_EQ(fixture_.calls(), step.broker_calls);
  }
}

// Makes both clients find the sink free before either is recorded. Both get a yes from the broker,
// yet one of them must still be turned down, so the sink has to check again when it records.
TEST_F(SinkStream, OfTwoRacingAuthorisationsTheFirstRecordedKeepsTheSink) {
  std::mutex mutex;
  std::condition_variable both_asked;
  int asking = 0;
  fixture_.allows = [&](const Client&) {
    std::unique_lock lock(mutex);
    ++asking;
    both_asked.notify_all();
    // Holds the first caller until the second has asked too; the second finds the count at 2 and
    // goes straight through. A sink that kept its own lock during the broker call would hang here,
    // because the second question could never be put.
    both_asked.wait(lock, [&] { return asking == 2; });
    return true;
  };
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (const Client* client : {&kProducer, &kOther}) {
    threads.emplace_back([&, client] { allowed += sink_->authorized_to_start_stream(*client) ? 1 : 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(fixture_.calls(), 2);
  // Which thread wins is not fixed, so the test asks that the two later answers differ, not that a
  // particular client was kept.
  const bool producer_kept = sink_->authorized_to_start_stream(kProducer);
  EXPECT_NE(producer_kept, sink_->authorized_to_start_stream(kOther));
  EXPECT_EQ(fixture_.calls(), 2) << "the recorded client settles both without the broker";
}

// Each consume decides when the next one runs: at once when a frame came and more are waiting,
// otherwise after 20 ms.
TEST_F(SinkStream, TheLoopConsumesAtOnceThenPacesByWhatTheConsumeSaid) {
  admit_and_start(kProducer);
  EXPECT_EQ(next_consume(), 0ms);
  EXPECT_FALSE(sink_->start_stream()) << "a repeated start changes nothing";
  // Still one consume waiting, so the second start did not set off a second loop beside the first.
  EXPECT_EQ(fixture_.dispatcher.pending().size(), 1u);

  struct Case {
    const char* what;
    Consumed consumed;
    vdispatch::Nanoseconds next;
  };
  // The rows run on one continuing loop. The third leaves its next consume due at once, and the
  // fourth row is served by that consume.
  const Case cases[] = {
      {"an empty slot", {}, 20ms},
      {"an error", {nullptr, 0, 0, false, camera_bus::Error{"camera_bus", 1, "no queue"}}, 20ms},
      {"a frame and more waiting", {frame(), 1, 0, true, std::nullopt}, 0ms},
      {"a frame and no more", {frame(), 2, 0, false, std::nullopt}, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The consume is already scheduled at this point, so its result has to be scripted before
    // run_next lets it happen.
    stream().script(c.consumed);
    ASSERT_TRUE(fixture_.dispatcher.run_next());
    const auto consumers = stream().take_consumers();
    ASSERT_EQ(consumers.size(), 1u);
    // The loop consumes in the name of the recorded client.
    EXPECT_EQ(consumers[0].client_id, kProducer.client_id);
    EXPECT_EQ(next_consume(), c.next);
  }
}

// A frame of the wrong size and one of the wrong pixel format are dropped by the sink but still
// acknowledged, so the producer learns that they have been dealt with.
TEST_F(SinkStream, OnlyFullSizeBgraFramesAreForwardedAndEveryFrameIsAcknowledged) {
  admit_and_start(kProducer);
  const auto small = frame(640, 480, camera_bus::kPixelFormatBGRA);
  const auto other_format = frame(1280, 720, camera_bus::four_cc("420v"));
  const auto good = frame();
  // The first two results say that more is waiting, so the loop goes on without a pause and a
  // single run_due takes all three. The third ends the burst, which is why one timestamp fits
  // every acknowledgement below.
  stream().script({small, 5, 0x1, true, std::nullopt});
  stream().script({other_format, 6, 0x1, true, std::nullopt});
  stream().script({good, 7, 0x3, false, std::nullopt});
  fixture_.dispatcher.run_due();
  const std::uint64_t taken = ns(now());
  ASSERT_EQ(forwarded_.size(), 1u);
  EXPECT_EQ(forwarded_[0].sample, good);
  EXPECT_EQ(forwarded_[0].discontinuity, 0x3u);
  EXPECT_EQ(forwarded_[0].host_time_ns, taken) << "the time of consumption, not the producer's";
  using Ack = camera_bus::RecordingStream::Acknowledged;
  EXPECT_EQ(stream().take_acknowledged(), (std::vector<Ack>{{5, taken}, {6, taken}, {7, taken}}));
}

// A freed sink can have a new client before the old loop's waiting consume comes due. That consume
// must then notice that its loop is over and end without consuming or scheduling another.
TEST_F(SinkStream, AStopOrTheClientsDisconnectFreesTheSinkAndEndsTheOldLoop) {
  admit_and_start(kProducer);
  fixture_.dispatcher.advance(20ms);
  // One consume ran at the start and one 20 ms later.
  ASSERT_EQ(stream().take_consumers().size(), 2u);

  sink_->disconnect(kOther);  // not the recorded client: nothing changes
  fixture_.dispatcher.advance(20ms);
  EXPECT_EQ(stream().take_consumers().size(), 1u);

  // The first pass stops kProducer and admits kOther; the second disconnects kOther and admits
  // kProducer. The order matters, because each pass expects the client left by the one before it.
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "disconnect");
    const Client& old_client = by_stop ? kProducer : kOther;
    const Client& new_client = by_stop ? kOther : kProducer;
    if (by_stop) {
      EXPECT_FALSE(sink_->stop_stream());
    } else {
      sink_->disconnect(old_client);
    }
    admit_and_start(new_client);
    fixture_.dispatcher.advance(100ms);
    // Had the old loop survived, its consumes would show up here under the old client's id.
    for (const Client& consumer : stream().take_consumers()) EXPECT_EQ(consumer.client_id, new_client.client_id);
    EXPECT_EQ(fixture_.dispatcher.pending().size(), 1u) << "the old loop ended at its next check";
  }
  EXPECT_FALSE(sink_->stop_stream());
  // Gives the last loop's waiting consume time to come due. It must end quietly, leaving nothing
  // recorded and nothing pending.
  fixture_.dispatcher.advance(100ms);
  EXPECT_TRUE(stream().take_consumers().empty());
  EXPECT_TRUE(fixture_.dispatcher.pending().empty());
}

TEST_F(SinkStream, PropertiesAreTheFixedFormatAndAOneBufferQueue) {
  const camera_bus::Properties all = {
      {Property::stream_active_format_index, std::int64_t{0}},
      {Property::stream_frame_duration, VellumoCameraConstants::frameDuration()},
      {Property::stream_sink_buffer_queue_size, std::int64_t{1}},
      {Property::stream_sink_buffers_required_for_start_up, std::int64_t{1}},
  };
  camera_bus::PropertySet keys;
  // The keys come from the expected values, so a property added to the sink or removed from it
  // fails the comparison of available keys.
  for (const auto& [key, value] : all) keys.insert(key);
  EXPECT_EQ(sink_->available_properties(), keys);
  EXPECT_EQ(sink_->properties(keys), all);
  EXPECT_EQ(sink_->properties({Property::stream_sink_buffer_queue_size}),
            (camera_bus::Properties{{Property::stream_sink_buffer_queue_size, std::int64_t{1}}}));
  EXPECT_TRUE(sink_->properties({}).empty());

  // Unlike the provider and the device, which ignore changes, the stream answers an unsupported
  // value with an error. Index 2 and a duration of 1/25 s are refused with code 2, while 1/30 s,
  // the duration already in force, is accepted.
  const auto index = sink_->set_properties({{Property::stream_active_format_index, std::int64_t{2}}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->code, 2);
  EXPECT_EQ(index->message, "Vellumo Camera supports only format index 0.");
  const auto fps = sink_->set_properties({{Property::stream_frame_duration, camera_bus::Time{1, 25, 1}}});
  ASSERT_TRUE(fps);
  EXPECT_EQ(fps->code, 2);
  EXPECT_EQ(fps->message, "Vellumo Camera supports a fixed 30 fps frame duration.");
  EXPECT_FALSE(sink_->set_properties({{Property::stream_frame_duration, camera_bus::Time{1, 30, 1}}}));
}

}  // namespace
