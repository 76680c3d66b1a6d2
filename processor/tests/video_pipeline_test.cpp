/*
 * Tests the threaded frame reader and writer, the OpenCV capture source and the grid arithmetic
 * that turns frame times into output slots. Frames come from a source through a FrameReader to the
 * test thread, which hands them to a FrameWriter and its sink. Scripted sources and sinks replace
 * the real ends where a test needs an exact count, a failure at a known call or a thread held
 * inside a call, while the end-to-end tests run real ffmpeg processes. Gates and atomic counters
 * are what the test and worker threads share, so a test first waits until a worker reaches a known
 * state, then checks what close, finish or abort does.
 */
#include "video_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "system/process.h"
#include "testsupport.h"
#include "veilcore/app/ui/output_quality.h"

namespace {

using namespace std::chrono_literals;
using veilcore::FrameLimitExceeded;
using veilcore::FrameReader;
using veilcore::FrameWriter;
using veilcore::PipelineError;

// The number sits in the pixels, low byte in blue and the next byte in green, so frame 300 is (44,
// 1, 7). Tests that compare blue alone can tell frames apart only below 256.
cv::Mat numbered_frame(int n, int width = 8, int height = 4) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(n % 256, (n / 256) % 256, 7));
}

// A gate that blocks callers until opened.
struct Gate {
  // The predicate covers both early and spurious wake-ups: a caller that comes after release finds
  // the flag set and does not block. The gate has no way to shut again.
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // The flag changes under the mutex that wait holds while testing it. Otherwise the
      // notification could fall between a waiter's test and its sleep and be lost.
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
};

// Gives `total` numbered frames (forever when negative) and throws on read number `fail_on_read`.
class ScriptedSource : public veilcore::FrameSource {
 public:
  ScriptedSource(int total, int fail_on_read = 0) : total_(total), fail_on_read_(fail_on_read) {}
  std::pair<bool, cv::Mat> read() override {
    // Reads are counted from 1, and the count includes the read that reports the end and the one
    // that throws. Because no read has number 0, a fail_on_read of 0 means the source never fails.
    const int n = ++reads;
    if (n == fail_on_read_) throw vsys::OSError("The test source broke.");
    if (total_ >= 0 && n > total_) return {false, cv::Mat()};
    // Frame numbers start at 0 while reads start at 1, so the fifth read gives frame 4.
    return {true, numbered_frame(n - 1)};
  }
  std::atomic<int> reads{0};

 private:
  int total_;
  int fail_on_read_;
};

// A source whose read blocks until its gate opens; it notes when it is destroyed.
class BlockingSource : public veilcore::FrameSource {
 public:
  explicit BlockingSource(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
  ~BlockingSource() override { destroyed_->store(true); }
  std::pair<bool, cv::Mat> read() override {
    // Set before blocking, so a test that sees it knows the reader's thread has reached this call.
    entered.store(true);
    gate.wait();
    return {false, cv::Mat()};
  }
  Gate gate;
  std::atomic<bool> entered{false};

 private:
  // Shared with the test, because the flag has to be readable after this source is gone.
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

// Records every write; can fail after `fail_after` writes or hold writes behind a gate.
class RecordingSink : public veilcore::ByteSink {
 public:
  explicit RecordingSink(int fail_after = -1, bool gated = false) : fail_after_(fail_after), gated_(gated) {}
  void write(const void* data, std::size_t size) override {
    // Waits before taking the mutex, so a write held at the gate does not also hold the lock on
    // the records.
    if (gated_) gate.wait();
    std::lock_guard lock(mutex);
    // With fail_after 10, ten writes are recorded and the eleventh throws, as do later ones
    // because the size stays at 10. A negative value turns the failure off, and 0 fails the first
    // write.
    if (fail_after_ >= 0 && static_cast<int>(writes.size()) >= fail_after_) {
      throw vsys::OSError("Could not write to the video encoder: Broken pipe.");
    }
    // The address is kept beside a copy of the bytes: the bytes show what was written, the address
    // shows whether the writer passed on the caller's own pixel memory.
    pointers.push_back(data);
    writes.emplace_back(static_cast<const char*>(data), size);
  }
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> writes;
  std::vector<const void*> pointers;

 private:
  int fail_after_;
  bool gated_;
};

// Reads the pixels as one block, so the frame must be continuous. A view into a wider image has to
// be cloned first, or the gaps between its rows would be read as pixels.
std::string frame_bytes(const cv::Mat& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, since the predicate may have become true during the final
  // sleep.
  return predicate();
}

std::string message_of_cause(const vsys::Error& error) { return vsys::describe(error.cause()); }

// A fatal assertion in a helper returns only from the helper, so after a failed ffmpeg run the
// calling test still goes on and fails again where it opens the clip.
void make_clip(const std::filesystem::path& path, int frames) {
  const auto result = vsys::run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=64x48:rate=10", "-frames:v", std::to_string(frames),
                                         "-pix_fmt", "yuv420p", "-c:v", "libx264", path.string()},
                                        60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Raw video has no header, so ffmpeg cuts its input by the size given here: 64 x 48 x 3 = 9216
// bytes a frame. Callers must submit BGR frames of exactly that size.
vsys::ChildProcess start_encoder(const std::vector<std::string>& output_args) {
  vsys::ProcessOptions options;
  options.argv = {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-vcodec", "rawvideo", "-s", "64x48",
                  "-pix_fmt", "bgr24", "-r", "10", "-i", "-"};
  options.argv.insert(options.argv.end(), output_args.begin(), output_args.end());
  options.pipe_stdin = true;
  return vsys::ChildProcess(options);
}

// Counts by decoding to the end instead of trusting the container's frame count. A file that
// cannot be opened gives 0.
int count_frames(const std::filesystem::path& path) {
  cv::VideoCapture capture(path.string());
  int count = 0;
  cv::Mat frame;
  while (capture.read(frame)) ++count;
  return count;
}

TEST(VideoPipeline, EveryDecodedFrameReachesARealEncoder) {
  testsupport::TempDir dir;
  make_clip(dir / "in.mp4", 12);
  auto source = std::make_shared<veilcore::VideoCaptureSource>(cv::VideoCapture((dir / "in.mp4").string()));
  ASSERT_TRUE(source->capture().isOpened());
  vsys::ProcessOptions options;
  options.argv = veilcore::build_video_ffmpeg_command(
      "ffmpeg", {.width = 64,
                 .height = 48,
                 .fps = 10.0,
                 .input_path = "file:" + (dir / "in.mp4").string(),
                 .output_path = "file:" + (dir / "out.mp4").string(),
                 .crf = 23});
  // Inserted after the program name, at index 1, so that the options come ahead of the inputs and
  // output in the built command.
  options.argv.insert(options.argv.begin() + 1, {"-v", "error"});
  options.pipe_stdin = true;
  vsys::ChildProcess encoder(options);

  FrameReader reader(source);
  FrameWriter writer(std::make_shared<veilcore::DescriptorSink>(encoder.stdin_fd()));
  int submitted = 0;
  for (auto& frame : reader.frames()) {
    ASSERT_EQ(frame.image.size(), cv::Size(64, 48));
    writer.submit(frame.image);
    ++submitted;
  }
  // Has to come before stdin is closed: it waits for the queued frames to be written, and closing
  // the descriptor earlier would cut the stream short.
  writer.finish();
  EXPECT_EQ(submitted, 12);
  EXPECT_EQ(writer.frames_written(), 12);
  EXPECT_FALSE(writer.is_alive());
  reader.close();
  // End of input is what tells ffmpeg to flush its last frames and complete the file. Without it
  // the wait below would not end.
  encoder.close_stdin();
  EXPECT_EQ(encoder.wait(), 0);
  EXPECT_EQ(count_frames(dir / "out.mp4"), 12);
}

TEST(VideoCaptureSource, FramesKeptByTheCallerAreNotOverwrittenByTheNextRead) {
  testsupport::TempDir dir;
  make_clip(dir / "in.mp4", 3);
  veilcore::VideoCaptureSource source(cv::VideoCapture((dir / "in.mp4").string()));
  auto [ok_first, first] = source.read();
  // A deep copy, since a plain Mat copy would share the buffer and change along with it if the
  // next read wrote there.
  const cv::Mat first_copy = first.clone();
  auto [ok_second, second] = source.read();
  ASSERT_TRUE(ok_first && ok_second);
  EXPECT_NE(first.data, second.data);
  EXPECT_EQ(cv::norm(first, first_copy, cv::NORM_INF), 0.0);
}

TEST(VideoCaptureSource, ABufferIsDecodedIntoAgainOnceEveryHolderDroppedItsFrame) {
  testsupport::TempDir dir;
  make_clip(dir / "in.mp4", 4);
  veilcore::VideoCaptureSource source(cv::VideoCapture((dir / "in.mp4").string()));
  const void* first_memory = nullptr;
  {
    auto [ok, first] = source.read();
    ASSERT_TRUE(ok);
    first_memory = first.data;
  }
  auto [ok_second, second] = source.read();
  ASSERT_TRUE(ok_second);
  EXPECT_EQ(static_cast<const void*>(second.data), first_memory);
  const cv::Mat second_copy = second.clone();
  auto [ok_third, third] = source.read();  // `second` is still held: other memory
  ASSERT_TRUE(ok_third);
  EXPECT_NE(third.data, second.data);
  EXPECT_EQ(cv::norm(second, second_copy, cv::NORM_INF), 0.0);
}

TEST(VideoPipeline, AnEncoderThatDiesSurfacesAsVideoEncoderFailed) {
  testsupport::TempDir dir;
  // This encoder stops reading and exits after three frames.
  auto encoder = start_encoder({"-frames:v", "3", "-f", "null", "-"});
  FrameWriter writer(std::make_shared<veilcore::DescriptorSink>(encoder.stdin_fd()));
  const cv::Mat frame = numbered_frame(1, 64, 48);
  bool raised = false;
  // The failure shows up late: submit only queues, and the pipe can take more frames after the
  // encoder stopped reading. The loop therefore submits until an error appears, with a bound so
  // that a missing error fails the test instead of hanging it.
  for (int i = 0; i < 2000 && !raised; ++i) {
    try {
      writer.submit(frame);
    } catch (const PipelineError& error) {
      raised = true;
      EXPECT_STREQ(error.what(), "video encoder failed");
      EXPECT_NE(message_of_cause(error).find("Broken pipe"), std::string::npos) << message_of_cause(error);
    }
  }
  ASSERT_TRUE(raised);
  // The encoder must have received three frames before it exits. How many more the pipe accepted
  // varies, so only the lower bound is fixed.
  EXPECT_GE(writer.frames_written(), 3);
  // The error is not used up by the submit that raised it; finish reports it again.
  EXPECT_THROW(writer.finish(), PipelineError);
  EXPECT_FALSE(writer.is_alive());
}

struct ReaderCase {
  const char* name;
  int frames_in_source;
  // No value means no limit, which differs from 0, where the first frame is already too many.
  std::optional<std::int64_t> max_frames;
  // Counted from 1, with 0 for a source that does not fail.
  int fail_on_read;
  int delivered;
  enum { End, LimitExceeded, DecoderFailed } outcome;
};

TEST(FrameReader, DeliversFramesThenEndsOrRaises) {
  const ReaderCase cases[] = {
      {"empty source", 0, std::nullopt, 0, 0, ReaderCase::End},
      {"exactly the budget", 3, 3, 0, 3, ReaderCase::End},
      {"one frame over the budget", 4, 3, 0, 3, ReaderCase::LimitExceeded},
      {"zero budget", 4, 0, 0, 0, ReaderCase::LimitExceeded},
      {"source raises on its fifth read", 10, std::nullopt, 5, 4, ReaderCase::DecoderFailed},
  };
  // The sequence, and a consumer that takes what is decoded already before it waits: the end
  // and a failure come after the same frames either way.
  for (const bool looking_ahead : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (looking_ahead ? ", looking ahead" : ""));
    auto source = std::make_shared<ScriptedSource>(c.frames_in_source, c.fail_on_read);
    FrameReader reader(source, 4, c.max_frames);
    int delivered = 0;
    auto consume = [&] {
      const auto take = [&](const veilcore::DecodedFrame& frame) {
        // Blue holds the frame number, so comparing it with the running count catches a lost,
        // repeated or reordered frame.
        EXPECT_EQ(frame.image.at<cv::Vec3b>(0, 0)[0], delivered);
        ++delivered;
      };
      if (!looking_ahead) {
        for (auto& frame : reader.frames()) take(frame);
        return;
      }
      for (;;) {
        auto frame = reader.try_next();
        // An empty try_next may only mean that nothing is decoded yet, so the blocking next
        // decides: if that is empty too, the sequence has ended.
        if (!frame) frame = reader.next();
        if (!frame) break;
        take(*frame);
      }
      EXPECT_FALSE(reader.try_next());
    };
    switch (c.outcome) {
      case ReaderCase::End:
        EXPECT_NO_THROW(consume());
        break;
      // A budget of 3 takes four reads, and the fourth either reports the end, which is fine, or
      // yields a frame, which raises. The three frames within the budget are delivered first, and
      // the extra one is not.
      case ReaderCase::LimitExceeded:
        try {
          consume();
          ADD_FAILURE() << "no FrameLimitExceeded";
        } catch (const FrameLimitExceeded& error) {
          EXPECT_STREQ(error.what(), "video exceeds max_frames; no partial output was produced");
          // Callers that handle ValueError must catch this error too, so its base class is part of
          // the contract.
          EXPECT_NE(dynamic_cast<const vsys::ValueError*>(&error), nullptr);
        }
        // The budget is N + 1 reads at most.
        EXPECT_EQ(source->reads.load(), *c.max_frames + 1);
        break;
      case ReaderCase::DecoderFailed:
        try {
          consume();
          ADD_FAILURE() << "no PipelineError";
        } catch (const PipelineError& error) {
          EXPECT_STREQ(error.what(), "video decoder failed");
          EXPECT_EQ(message_of_cause(error), "The test source broke.");
        }
        break;
    }
    EXPECT_EQ(delivered, c.delivered);
    reader.close();
    // Closing a second time must do no harm, also after a failure.
    reader.close();
  }
}

TEST(FrameReader, CloseStopsAReaderWaitingForRoom) {
  auto source = std::make_shared<ScriptedSource>(-1);
  FrameReader reader(source, 4);
  ASSERT_TRUE(eventually([&] { return source->reads.load() >= 5; }));  // 4 queued, 1 waiting
  const auto start = std::chrono::steady_clock::now();
  // The source is endless and nobody takes frames, so the thread is stuck waiting for room and can
  // leave only if close wakes it.
  reader.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const int reads = source->reads.load();
  // Time enough for a thread that survived close to read again and move the counter.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(source->reads.load(), reads);
  // Being closed early is not a decoder failure, so no error may be left behind.
  EXPECT_EQ(reader.error(), nullptr);
}

TEST(FrameReader, ASourceBlockedInReadIsReleasedOnlyAfterTheThreadLetsGo) {
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto source = std::make_shared<BlockingSource>(destroyed);
  // Lets the test reach the source after giving up its shared ownership below; the reader's side
  // is then what keeps the object alive.
  auto* raw = source.get();
  {
    FrameReader reader(source);
    ASSERT_TRUE(eventually([&] { return raw->entered.load(); }));
    // If the test kept its reference, the source would outlive the reader whatever the reader did,
    // and the checks below would prove nothing.
    source.reset();  // the job lets go of its capture
    const auto start = std::chrono::steady_clock::now();
    reader.close();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Close gives the thread about five seconds and then returns without it. The bounds check that
    // it neither gives up early nor waits for the blocked read.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 6500ms);
  }
  // The thread is still inside read: the source must still exist.
  EXPECT_FALSE(destroyed->load());
  raw->gate.release();
  EXPECT_TRUE(eventually([&] { return destroyed->load(); }));
}

TEST(VideoPipeline, EveryWaitOfTheJobThreadEndsThroughItsCheck) {
  // A check that gives up on its third call, as a cancelled job or a vanished encoder does.
  int calls = 0;
  const veilcore::WaitCheck check = [&] {
    // Throws on exactly the third call, so the count must start from 0 for each wait; once past 3
    // the check would never throw again.
    if (++calls == 3) throw vsys::RuntimeError("stop waiting");
  };
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto blocked_source = std::make_shared<BlockingSource>(destroyed);
  auto gated_sink = std::make_shared<RecordingSink>(-1, true);
  FrameReader reader(blocked_source, 4, std::nullopt, check);
  FrameWriter writer(gated_sink, 8, check);
  for (int i = 0; i < 9; ++i) writer.submit(numbered_frame(i));  // one in the blocked write, eight queued

  const struct {
    const char* name;
    std::function<void()> wait;
  } cases[] = {
      {"the next frame", [&] { reader.frames().begin(); }},
      {"room in the writer's queue", [&] { writer.submit(numbered_frame(9)); }},
      {"the writer's last frames", [&] { writer.finish(60.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The submits above may already have called the check, and each case leaves the count at 3.
    calls = 0;
    const auto start = std::chrono::steady_clock::now();
    try {
      c.wait();
      ADD_FAILURE() << "the wait ended without its check";
    } catch (const vsys::RuntimeError& error) {
      // The check's own exception must arrive as thrown, not wrapped as a decoder or encoder
      // failure.
      EXPECT_STREQ(error.what(), "stop waiting");
    }
    EXPECT_EQ(calls, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Both gates open before close and abort, so the two threads can leave their blocked calls.
  // Otherwise close would use up its full wait.
  blocked_source->gate.release();
  gated_sink->gate.release();
  reader.close();
  writer.abort();
}

// Each time becomes a slot on a grid of 1000 / fps ms, and a frame fills the slots up to the next
// frame's. At 10 fps, times 0, 50, 100 land on slots 0, 1, 1: the frame at 50 ms fills nothing
// because the next takes the same slot. A frame at 200 followed by one at 400 fills slots 2 and 3.
TEST(FrameTimeline, FramesFillTheGridFromTheirOwnTimes) {
  const std::optional<double> none;
  const struct {
    const char* name;
    double fps;
    std::vector<std::optional<double>> times;
    std::vector<std::int64_t> fills;  // grid frames each frame fills, the last one's from finish
    std::vector<double> ms;           // what the frames' times become, and one frame beyond
    std::vector<std::int64_t> slots;  // the output frame each first shows, and one frame beyond
  } cases[] = {
      {"constant rate", 25.0, {0.0, 40.0, 80.0, 120.0}, {1, 1, 1, 1}, {0.0, 40.0, 80.0, 120.0, 160.0}, {0, 1, 2, 3, 4}},
      {"constant rate rounded to 1 ms", 30.0, {0.0, 33.0, 67.0, 100.0}, {1, 1, 1, 1},
       {0.0, 1000.0 / 30, 2000.0 / 30, 100.0, 4000.0 / 30}, {0, 1, 2, 3, 4}},
      {"no times", 10.0, {none, none, none}, {1, 1, 1}, {0.0, 100.0, 200.0, 300.0}, {0, 1, 2, 3}},
      {"faster, then slower than the grid", 10.0, {0.0, 50.0, 100.0, 150.0, 200.0, 400.0, 600.0},
       {1, 0, 1, 0, 2, 2, 1}, {0.0, 50.0, 100.0, 150.0, 200.0, 400.0, 600.0, 700.0}, {0, 1, 1, 2, 2, 4, 6, 7}},
      {"a start that is not 0", 10.0, {500.0, 600.0, 700.0}, {1, 1, 1}, {0.0, 100.0, 200.0, 300.0}, {0, 1, 2, 3}},
      {"a repeated time", 10.0, {0.0, 100.0, 100.0, 300.0, 400.0}, {1, 1, 1, 1, 1}, {0.0, 100.0, 200.0, 300.0, 400.0, 500.0},
       {0, 1, 2, 3, 4, 5}},
      {"times that start over", 10.0, {0.0, 100.0, 200.0, 0.0, 100.0}, {1, 1, 1, 1, 1}, {0.0, 100.0, 200.0, 300.0, 400.0, 500.0},
       {0, 1, 2, 3, 4, 5}},
      {"a broken jump", 10.0, {0.0, 100.0, 9e9, 9e9 + 100.0}, {1, 1, 1, 1}, {0.0, 100.0, 200.0, 300.0, 400.0},
       {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veilcore::FrameTimeline timeline(c.fps, 60000.0);
    std::vector<std::int64_t> fills;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      // How long a frame lasts is known only when the next one arrives, so place returns the fill
      // of the frame before. The first call has none before it and returns 0, and finish supplies
      // the last.
      const std::int64_t filled = timeline.place(c.times[i]);
      if (i == 0) {
        EXPECT_EQ(filled, 0);
      } else {
        fills.push_back(filled);
      }
    }
    fills.push_back(timeline.finish());
    EXPECT_EQ(fills, c.fills);
    std::vector<double> ms;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.ms.size()); ++i) ms.push_back(timeline.ms_of(i));
    // Compared exactly, without a tolerance, so the expected values are written as the same
    // quotients, such as 2000.0 / 30.
    EXPECT_EQ(ms, c.ms);
    std::vector<std::int64_t> slots;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(c.slots.size()); ++i) slots.push_back(timeline.slot_of(i));
    EXPECT_EQ(slots, c.slots);
  }
}

TEST(GridPlacement, AFrameMetAfterASeekTakesTheSlotItHasFromTheStart) {
  // 30 fps stretches, a pause of half a second, frames a little off their slots, a start late
  // on the clock.
  const std::vector<double> times = {1000.0, 1033.0, 1067.0, 1100.0, 1600.0, 1633.0, 1668.0, 1700.0, 2400.0, 2433.0};
  veilcore::GridPlacement from_start(30.0, 60000.0);
  std::vector<std::int64_t> expected;
  for (const double t : times) expected.push_back(from_start.place(t));
  // Slots count from the first time: 1600 is 600 ms in, and 600 x 30 / 1000 = 18. The time 1668
  // gives 20.04 and rounds to 20, so small offsets do not add up over the run.
  ASSERT_EQ(expected, (std::vector<std::int64_t>{0, 1, 2, 3, 18, 19, 20, 21, 42, 43}));
  for (std::size_t landed = 1; landed < times.size(); ++landed) {
    SCOPED_TRACE(landed);
    veilcore::GridPlacement resumed(30.0, 60000.0);
    // Resume takes the time landed on and the time of the very first frame. For 1600 and 1000 it
    // must give 18, as if all earlier frames had been placed. The -1 stands for no answer and
    // matches no real slot.
    std::vector<std::int64_t> slots = {resumed.resume(times[landed], times[0]).value_or(-1)};
    for (std::size_t k = landed + 1; k < times.size(); ++k) slots.push_back(resumed.place(times[k]));
    EXPECT_EQ(slots, std::vector<std::int64_t>(expected.begin() + static_cast<std::ptrdiff_t>(landed), expected.end()));
  }
  // Without a time for the landed frame its slot cannot be known, and the answer is empty instead
  // of a guess.
  EXPECT_EQ(veilcore::GridPlacement(30.0, 60000.0).resume(std::nullopt, 0.0), std::nullopt);
}

TEST(FrameWriter, WritesEverySubmittedFrameInOrderWithoutCopying) {
  auto sink = std::make_shared<RecordingSink>();
  FrameWriter writer(sink);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 100; ++i) {
    // The vector keeps each frame's pixels alive, so no later frame can reuse an address and the
    // pointer comparison below stays meaningful. Growing the vector moves only the Mat headers.
    frames.push_back(numbered_frame(i));
    writer.submit(frames.back());
  }
  // A view into a larger image is not contiguous and is copied; raw bytes pass unchanged.
  const cv::Mat wide = numbered_frame(200, 16, 4);
  // Each row of the view has 24 bytes of its own in a 48-byte stride, so it cannot go out as one
  // block.
  const cv::Mat view = wide(cv::Rect(0, 0, 8, 4));
  ASSERT_FALSE(view.isContinuous());
  writer.submit(view);
  writer.submit(std::string("raw"));
  writer.finish();

  EXPECT_EQ(writer.frames_written(), 102);
  // Read without the sink's mutex, which is possible because finish has ended the writing thread.
  // The 102 writes are 100 frames, the view and the raw string.
  ASSERT_EQ(sink->writes.size(), 102u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(sink->writes[i], frame_bytes(frames[i])) << i;
    EXPECT_EQ(sink->pointers[i], frames[i].data) << i;
  }
  EXPECT_EQ(sink->writes[100], frame_bytes(view.clone()));
  EXPECT_EQ(sink->writes[101], "raw");
  EXPECT_EQ(writer.error(), nullptr);
}

TEST(FrameWriter, AWriteFailureIsRaisedBySubmitAndFinishWithoutBlocking) {
  auto sink = std::make_shared<RecordingSink>(10);
  FrameWriter writer(sink);
  const cv::Mat frame = numbered_frame(3);
  // Ten writes succeed and the eleventh fails, so none of these submits can raise: the error
  // cannot exist before the last frame is queued.
  for (int i = 0; i < 11; ++i) writer.submit(frame);
  // The failure happens on the writer's thread. Waiting for it here makes every submit in the next
  // loop certain to raise.
  ASSERT_TRUE(eventually([&] { return writer.error() != nullptr; }));
  // More frames than the queue holds: the failed writer keeps draining, nothing blocks.
  for (int i = 0; i < 20; ++i) {
    try {
      writer.submit(frame);
      ADD_FAILURE() << "submit did not raise";
    } catch (const PipelineError& error) {
      EXPECT_STREQ(error.what(), "video encoder failed");
      EXPECT_EQ(message_of_cause(error), "Could not write to the video encoder: Broken pipe.");
    }
  }
  EXPECT_EQ(writer.frames_written(), 10);
  EXPECT_THROW(writer.finish(), PipelineError);
  EXPECT_EQ(writer.frames_written(), 10);
}

TEST(FrameWriter, FinishFailsWhenFramesAreStillUnwrittenAfterItsWait) {
  auto sink = std::make_shared<RecordingSink>(-1, true);
  FrameWriter writer(sink);
  for (int i = 0; i < 9; ++i) writer.submit(numbered_frame(i));  // one in the write, eight queued
  const auto start = std::chrono::steady_clock::now();
  try {
    writer.finish(0.3);
    ADD_FAILURE() << "finish reported success with frames unwritten";
  } catch (const PipelineError& error) {
    EXPECT_STREQ(error.what(), "video encoder failed");
    EXPECT_NE(message_of_cause(error).find("did not take the remaining frames"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Finish gave up waiting but cannot stop a write in progress, so the thread is still there and
  // has to be ended by abort.
  EXPECT_TRUE(writer.is_alive());
  // Comes before abort, as the thread cannot end while its write is held at the gate.
  sink->gate.release();
  writer.abort(5.0);
  EXPECT_FALSE(writer.is_alive());
}

TEST(FrameWriter, AbortWithAFullQueueDropsOneFrameAndAlwaysEndsTheThread) {
  auto sink = std::make_shared<RecordingSink>(-1, true);
  FrameWriter writer(sink);
  // The ninth submit returns once the thread took frame 0 into its blocked write.
  for (int i = 0; i < 9; ++i) writer.submit(numbered_frame(i));
  const auto start = std::chrono::steady_clock::now();
  // The thread is stuck in its write, so abort has to return on its own limit of 0.2 seconds and
  // leave the thread to end later.
  writer.abort(0.2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(writer.is_alive());
  sink->gate.release();
  // No further call is made on the writer: the stop request left by abort must be enough once the
  // write returns.
  ASSERT_TRUE(eventually([&] { return !writer.is_alive(); }));
  // Frame 0 was being written, frame 1 (the oldest queued) was dropped, 2..8 followed.
  ASSERT_EQ(writer.frames_written(), 8);
  EXPECT_EQ(sink->writes[0], frame_bytes(numbered_frame(0)));
  EXPECT_EQ(sink->writes[1], frame_bytes(numbered_frame(2)));

  const auto again = std::chrono::steady_clock::now();
  // With the thread already gone there is nothing to wait for, so a repeated abort returns at
  // once.
  writer.abort();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

TEST(FrameWriter, AbortAfterFinishReturnsAtOnce) {
  auto sink = std::make_shared<RecordingSink>();
  FrameWriter writer(sink);
  writer.submit(numbered_frame(1));
  writer.finish();
  const auto start = std::chrono::steady_clock::now();
  // Covers clean-up code that calls abort after a successful finish: it must neither wait nor
  // change the count of written frames.
  writer.abort();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(writer.frames_written(), 1);
}

}  // namespace
