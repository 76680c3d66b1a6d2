// The frame grid against the clocks recorders write: the rate rule over the stream's own times,
// and for files made by ffmpeg (and two real files nobody here made) the export's placement of
// every frame against the frame a review shows at a slot.
#include "process_media/frame_grid.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "ffmpeg_locator.h"
#include "media_files.h"
#include "process_media/video_capture.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// A frame's picture, to tell frames apart without keeping them.
std::size_t picture_of(const cv::Mat& frame) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize()));
}

}  // namespace

TEST(FrameRateRule, TheContainersRateStandsUnlessTheFramesOwnTimesContradictItAndEveryFrameGetsASlot) {
  const auto every = [](double fps, int count, double from = 0.0) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) times.push_back(from + i / fps);
    return times;
  };
  const auto then = [](std::vector<double> first, const std::vector<double>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const auto stream = [](std::int64_t frames, double fps, std::vector<double> times = {}) {
    veilcore::StreamFrameTimes whole;
    whole.frames = frames;
    whole.fps = fps;
    whole.times_sec = std::move(times);
    return std::optional<veilcore::StreamFrameTimes>(std::move(whole));
  };
  // 30 fps in stretches with pauses between them, as a screen recorder writes while things move.
  const auto stretches = then(then(every(30.0, 20), every(30.0, 16, 1.2)), every(30.0, 12, 2.4));
  // A frame one millisecond after frame 10 of a steady 30 fps.
  auto glitch = every(30.0, 47);
  glitch.insert(glitch.begin() + 11, glitch[10] + 0.001);
  const auto slow_start = every(10.0, 48);
  auto jitter = every(30.0, 150);
  for (const std::size_t i : {std::size_t{11}, std::size_t{30}}) jitter[i] = jitter[i - 1] + 0.001;
  const auto burst = then(every(30.0, 60), every(60.0, 120, 2.0));
  auto ticks = every(30.0, 120);
  for (const std::size_t i : {std::size_t{20}, std::size_t{70}}) ticks.insert(ticks.begin() + i, ticks[i - 1] + 1.0 / 600);
  const auto fast_burst = then(then(every(30.0, 60), every(1000.0, 30, 2.0)), every(30.0, 60, 2.1));
  std::vector<double> sparse;
  for (int i = 0; i < 68; ++i) sparse.push_back((i * 13 / 2) / 15.0);
  const struct {
    const char* name;
    double container;
    std::vector<double> first_times;
    std::optional<veilcore::StreamFrameTimes> whole;
    double fps;
    std::optional<std::int64_t> frames;
    double base_fps = 0.0;
  } cases[] = {
      {"the times agree", 25.0, every(25.0, 48), stream(100, 25.0), 25.0, std::nullopt, 25.0},
      {"NTSC's rate against times rounded to the millisecond", 29.97,
       [] {
         std::vector<double> times;
         for (int i = 0; i < 48; ++i) times.push_back(std::round(i / 29.97 * 1000.0) / 1000.0);
         return times;
       }(),
       std::nullopt, 29.97, std::nullopt, 30000.0 / 1001.0},
      {"a damaged header's rate", 30000.0, every(25.0, 48), stream(100, 25.0), 25.0, 100},
      {"a time base taken for a rate", 90000.0, every(30.0, 48, 1.4), stream(300, 30.0), 30.0, 300},
      {"a rate far too slow", 1.0, every(25.0, 48), stream(250, 25.0), 25.0, 250},
      // A pause within the stream brings its mean down; the frames still come at 25.
      {"a damaged header over a stream with a pause", 30000.0, every(25.0, 48), stream(100, 10.0), 25.0, 100},
      // A screen recording that starts on a still picture: its start is slow, its mean is the
      // container's.
      {"a variable rate that starts slowly", 30.0, every(2.0, 48), stream(900, 29.0), 30.0, std::nullopt},
      {"the whole stream cannot be read", 30000.0, every(25.0, 48), std::nullopt, 30000.0, std::nullopt},
      // A pause and frames reordered at the sample's end count for nothing.
      {"a pause in the first frames", 25.0, then(every(25.0, 20), every(25.0, 28, 10.0)), std::nullopt, 25.0,
       std::nullopt},
      {"a single frame", 30000.0, {0.0}, stream(1, 25.0), 30000.0, std::nullopt},
      {"no rate at all", 0.0, every(25.0, 48), stream(100, 25.0), 0.0, std::nullopt},
      // The mean puts three frames in ten of a stretch onto a slot taken; the stream's base rate
      // gives each its own.
      {"stretches faster than the mean", 21.6, stretches, std::nullopt, 30.0, std::nullopt, 30.0},
      {"stretches faster than the mean with a time base for a base rate", 21.6, stretches, std::nullopt, 30.0,
       std::nullopt, 90000.0},
      {"stretches faster than a base rate guessed too slow", 21.6, stretches, std::nullopt, 30.0, std::nullopt, 24.0},
      // The first frames fit the mean; later ones come faster, which only the whole stream shows.
      {"a start slower than the mean", 20.0, slow_start, stream(198, 20.0, then(slow_start, every(30.0, 150, 4.8))),
       30.0, std::nullopt},
      // Fields are stamped at twice the rate of the frames they make.
      {"interlaced frames with their fields' base rate", 29.97, every(29.97, 48), std::nullopt, 29.97, std::nullopt,
       60000.0 / 1001.0},
      {"one stamp's glitch in a steady rate", 30.0, glitch, stream(48, 30.0, glitch), 30.0, std::nullopt, 30.0},
      // A recorder's jitter: two stamps a millisecond after the frame before; a few frames in a
      // slot go to a neighbour's, they call for no finer grid.
      {"two jitters of a millisecond", 30.0, jitter, stream(150, 30.0, jitter), 30.0, std::nullopt, 30.0},
      // The first frames fit the rate; a burst later on shows only in the whole stream.
      {"a burst after the start", 30.0, every(30.0, 48), stream(180, 40.0, burst), 60.0, std::nullopt, 60.0},
      // Steps of a single tick of a 1/600 time scale between a few frames are no rate.
      {"single ticks of the time scale", 30.0, every(30.0, 48), stream(120, 30.0, ticks), 30.0, std::nullopt,
       600.0},
      {"a burst finer than the finest grid", 30.0, every(30.0, 48), stream(150, 40.0, fast_burst), 30.0,
       std::nullopt, 1000.0},
      // Repeated frames left out: the frames sit on the container's grid, however far apart.
      {"a sparse stream on its container's grid", 15.0, sparse, stream(68, 2.3, sparse), 15.0, std::nullopt, 15.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veilcore::VideoSourceFacts facts;
    facts.first_frame_times_sec = c.first_times;
    facts.base_fps = c.base_fps;
    int asked = 0;
    const auto rate = veilcore::frame_rate_for(c.container, facts, [&] {
      ++asked;
      return c.whole;
    });
    EXPECT_NEAR(rate.fps, c.fps, 0.01);
    EXPECT_EQ(rate.frames, c.frames);
    EXPECT_LE(asked, 1);
  }
}


TEST(StreamFrameTimes, PacketsWithoutPtsTakeTheirDtsAndAFollowedClockGoesOnAcrossRestartsAndJumps) {
  using veilcore::PacketTime;
  const auto steady = [](double from, int count, bool pts) {
    std::vector<PacketTime> packets;
    for (int i = 0; i < count; ++i) {
      const double t = from + i * 0.04;
      packets.push_back({pts ? std::optional(t) : std::nullopt, t, 0.04});
    }
    return packets;
  };
  const auto then = [](std::vector<PacketTime> first, const std::vector<PacketTime>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const struct {
    const char* name;
    std::vector<PacketTime> packets;
    bool follow;
    double last_time;  // of the last frame once followed
  } cases[] = {
      {"packed B-frames without a pts", steady(0.0, 50, false), false, 1.96},
      {"a clock that starts over", then(steady(1.4, 50, true), steady(1.4, 50, true)), true, 1.4 + 99 * 0.04},
      {"a clock that jumps five minutes", then(steady(1.4, 50, true), steady(301.4, 50, true)), true,
       1.4 + 99 * 0.04},
      {"a clock that steps back a second", then(steady(1.4, 50, true), steady(2.36, 50, true)), true,
       1.4 + 99 * 0.04},
      // A pause of a few seconds is a pause, as ffmpeg keeps it.
      {"a pause", then(steady(1.4, 50, true), steady(8.4, 50, true)), true, 8.4 + 49 * 0.04},
      {"a jump in a file whose clock is kept", then(steady(0.0, 50, true), steady(300.0, 50, true)), false,
       300.0 + 49 * 0.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto times = veilcore::stream_frame_times(c.packets, c.follow);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->frames, static_cast<std::int64_t>(c.packets.size()));
    ASSERT_EQ(times->times_sec.size(), c.packets.size());
    EXPECT_NEAR(times->times_sec.back(), c.last_time, 1e-6);
    EXPECT_TRUE(std::is_sorted(times->times_sec.begin(), times->times_sec.end()));
  }
}

// For each clock: the grid's rate, the frames decoded and the slots the export fills, and at
// chosen slots (before and after a restart or jump) the review shows the picture the export
// shows there, from the slot the export put it at (which keys its boxes in the archive).
TEST(FrameGridShapes, AReviewShowsAtEverySlotTheFrameTheExportShowsThere) {
  testsupport::TempDir dir;
  const auto made = [&](const std::string& name, std::vector<std::string> args) {
    args.push_back((dir / name).string());
    testsupport::make_media(args);
    return dir / name;
  };
  const auto joined = [&](const std::string& name, const fs::path& a, const fs::path& b) {
    dir.write(name, testsupport::read_file(a) + testsupport::read_file(b));
    return dir / name;
  };
  // Every frame a picture of its own; the second piece of a joined file unlike the first.
  const auto piece = [&](const std::string& name, const std::string& filter, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=2", "-vf", filter,
                                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "15"};
    args.insert(args.end(), extra.begin(), extra.end());
    return made(name, args);
  };
  // Frames at times an expression in ticks of `timescale` gives them.
  const auto stamped = [&](const std::string& name, int frames, int timescale, const std::string& ticks) {
    return made(name, {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30", "-frames:v", std::to_string(frames), "-vf",
                       "settb=1/" + std::to_string(timescale) + ",setpts='" + ticks + "'", "-fps_mode", "passthrough",
                       "-enc_time_base:v", "1/" + std::to_string(timescale), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "15", "-video_track_timescale",
                       std::to_string(timescale)});
  };
  const fs::path first = piece("first.ts", "null");
  const fs::path again = piece("again.ts", "negate");
  const fs::path later = piece("later.ts", "negate", {"-output_ts_offset", "300"});
  const fs::path back = piece("back.ts", "negate", {"-output_ts_offset", "1"});
  const struct {
    const char* name;
    fs::path file;
    double fps;
    std::int64_t frames;  // decoded
    std::int64_t slots;   // the export's frames
    std::vector<std::int64_t> reviewed;
    std::int64_t dropped = 0;  // frames giving way to the next in their slot
  } cases[] = {
      {"recordings joined (the clock starts over)", joined("joined.ts", first, again), 30.0, 120, 120, {10, 59, 60, 100}},
      {"a clock that jumps five minutes", joined("jump.ts", first, later), 30.0, 120, 120, {30, 61, 110}},
      {"a clock that steps back a second", joined("back.ts", first, back), 30.0, 120, 120, {20, 45, 75, 119}},
      {"two jitters of a millisecond", stamped("jitter.mp4", 150, 1000, "if(eq(N,11)+eq(N,40),PREV_OUTPTS+1,round(N*1000/30))"),
       30.0, 150, 150, {11, 12, 41, 149}, 2},
      {"30 then 60 fps in a 1/600 time scale", stamped("thirty_sixty.mp4", 180, 600, "if(lt(N,60),N*20,1200+(N-60)*10)"),
       60.0, 180, 240, {7, 119, 120, 200}},
      {"slow motion at 240 fps in a 1/600 time scale",
       stamped("slow_motion.mp4", 300, 600, "if(lt(N,30),N*20,if(lt(N,270),600+round((N-30)*2.5),1200+(N-270)*20))"),
       240.0, 300, 713, {10, 121, 200, 299, 712}},
      {"a Matroska file with a 60 fps burst after its start",
       stamped("burst.mkv", 210, 1000, "if(lt(N,60),round(N*1000/30),if(lt(N,180),2000+round((N-60)*1000/60),4000+round((N-180)*1000/30)))"),
       60.0, 210, 299, {30, 150, 200, 290}},
      {"a screen recording with a 10 s pause", stamped("pause.mp4", 60, 1000, "if(lt(N,30),round(N*1000/30),11000+round((N-30)*1000/30))"),
       30.0, 60, 360, {29, 30, 200, 331}},
      {"a short burst faster than the grid", stamped("fast.mp4", 160, 600, "if(lt(N,60),N*20,if(lt(N,70),1200+(N-60)*2,1220+(N-70)*20))"),
       4800.0 / 151.0, 160, 160, {59, 61, 80}, 9},
      {"packed B-frames (Megamind.avi)", testsupport::sample_video("Megamind.avi", dir.path()), 2997.0 / 125.0, 270, 270, {0, 100, 269}},
      {"repeated frames left out (tree.avi)", testsupport::sample_video("tree.avi", dir.path()), 15.0, 68, 444, {5, 11, 300, 443}},
  };
  const fs::path ffmpeg = veilcore::find_ffmpeg_executable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.file));
    const auto facts = veilcore::probe_video_source(c.file);
    ASSERT_TRUE(facts);
    // The export: every frame once, laid on the grid one after the other.
    auto exported = veilcore::display_capture(std::make_unique<cv::VideoCapture>(c.file.string(), cv::CAP_FFMPEG),
                                              c.file, *facts, ffmpeg);
    const double fps = exported->get(cv::CAP_PROP_FPS);
    EXPECT_NEAR(fps, c.fps, 0.01);
    const auto total = veilcore::reported_frame_count(*exported);
    std::vector<std::size_t> pictures;
    std::optional<veilcore::FrameTimeline> timeline;
    double timeline_gap = 0.0;
    std::vector<std::int64_t> slots;
    for (cv::Mat frame; exported->read(frame);) {
      const double ms = exported->get(cv::CAP_PROP_POS_MSEC);
      if (!timeline) {
        const double lead_ms = facts->video_start_known ? std::max(0.0, ms) : 0.0;
        timeline_gap = veilcore::max_frame_gap_ms(total, fps, veilcore::declared_video_ms(*facts, fps, lead_ms));
        timeline.emplace(fps, timeline_gap);
      }
      timeline->place(ms >= 0.0 ? std::optional(ms) : std::nullopt);
      slots.push_back(timeline->slot_of(static_cast<std::int64_t>(pictures.size())));
      pictures.push_back(picture_of(frame));
    }
    ASSERT_EQ(static_cast<std::int64_t>(pictures.size()), c.frames);
    EXPECT_EQ(slots.back() + 1, c.slots);
    ASSERT_TRUE(facts->stream);
    const veilcore::FrameGrid grid(*facts->stream, fps, timeline_gap, facts->video_start_sec.value_or(0.0));
    EXPECT_EQ(grid.slots(), c.slots);
    EXPECT_EQ(grid.dropped(), c.dropped);

    veilcore::ReviewCapture review(c.file.string());
    ASSERT_TRUE(review.is_opened());
    EXPECT_EQ(review.capture().get(cv::CAP_PROP_FRAME_COUNT), static_cast<double>(c.slots));
    for (const std::int64_t slot : c.reviewed) {
      SCOPED_TRACE(slot);
      // The export shows at a slot the last frame it put at or before it.
      const auto shown = std::upper_bound(slots.begin(), slots.end(), slot) - slots.begin() - 1;
      ASSERT_TRUE(review.capture().set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(slot)));
      cv::Mat frame;
      ASSERT_TRUE(review.capture().read(frame));
      EXPECT_EQ(picture_of(frame), pictures[static_cast<std::size_t>(shown)]);
      EXPECT_EQ(veilcore::shown_from_slot(review.capture()), slots[static_cast<std::size_t>(shown)]);
    }
  }
}

// The times are read from the file once: a later reader finds them kept by the file's signature
// (here with no ffprobe to read them again), and a file changed since reads anew.
TEST(StreamFrameTimes, AreReadOncePerSourceFileAndAgainOnceItChanges) {
  testsupport::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", clip.string()});
  const fs::path ffprobe = *veilcore::find_ffprobe_executable(veilcore::find_ffmpeg_executable());
  const auto read = veilcore::probe_stream_frame_times(ffprobe, clip);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frames, 25);
  const fs::path missing = dir / "no-ffprobe";
  const auto kept = veilcore::probe_stream_frame_times(missing, clip);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->times_sec, read->times_sec);
  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(5));
  EXPECT_FALSE(veilcore::probe_stream_frame_times(missing, clip));
}
