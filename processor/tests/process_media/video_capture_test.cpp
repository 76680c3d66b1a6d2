// What ffprobe tells the jobs about a video before it is decoded, and the capture that turns
// frames upright, against files made by ffmpeg and ffmpeg's own decoding of them.
#include "process_media/video_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "ffmpeg_locator.h"
#include "media_files.h"
#include "test_frames.h"
#include "system/process.h"
#include "testsupport.h"

namespace fs = std::filesystem;

TEST(VideoSourceProbe, ReadsTheTurnTheDelayAndWhetherItIsAPicture) {
  testsupport::TempDir dir;
  // Lossless, so frames decoded here and by ffmpeg agree to the bit apart from the turn.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-qp", "0",
                           "-pix_fmt", "yuv444p", (dir / "plain.mp4").string()});
  testsupport::make_media({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", (dir / "sound.m4a").string()});
  const std::string plain = (dir / "plain.mp4").string();
  const struct {
    const char* name;
    std::vector<std::string> made;
    double rotation;  // clockwise, as ffmpeg turns the frames
    double delay;
    bool picture;
  } cases[] = {
      {"plain.mkv", {"-i", plain, "-c", "copy"}, 0.0, 0.0, false},
      // The display matrix, which ffprobe reads as 90 and -90.
      {"matrix90.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"}, 270.0, 0.0, false},
      {"matrix270.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=270"}, 90.0, 0.0, false},
      {"matrix180.mp4", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=180"}, 180.0, 0.0, false},
      // The older tag, without a matrix: already the clockwise turn.
      {"tagged.mkv", {"-i", plain, "-c", "copy", "-metadata:s:v:0", "ROTATE=90"}, 90.0, 0.0, false},
      {"late.mp4", {"-i", (dir / "sound.m4a").string(), "-itsoffset", "0.5", "-i", plain, "-map", "1:v", "-map", "0:a",
                    "-c", "copy"}, 0.0, 0.5, false},
      {"photo.png", {"-i", plain, "-frames:v", "1"}, 0.0, 0.0, true},
      {"photo.jpeg", {"-i", plain, "-frames:v", "1"}, 0.0, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.made;
    args.push_back((dir / c.name).string());
    testsupport::make_media(args);
    const auto facts = veilcore::probe_video_source(dir / c.name);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->rotation, c.rotation);
    EXPECT_NEAR(facts->video_delay_sec, c.delay, 0.001);
    EXPECT_EQ(facts->picture, c.picture);
  }
  dir.write("notes.mp4", "not a video");
  EXPECT_FALSE(veilcore::probe_video_source(dir / "notes.mp4"));

  // The upright capture gives the frames as ffmpeg shows them, and their turned size.
  for (const char* name : {"matrix90.mp4", "matrix270.mp4", "matrix180.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path clip = dir / name;
    testsupport::make_media({"-i", clip.string(), "-frames:v", "1", (dir / (std::string(name) + ".png")).string()});
    const cv::Mat played = cv::imread((dir / (std::string(name) + ".png")).string());
    auto capture = veilcore::upright_capture(std::make_unique<cv::VideoCapture>(clip.string(), cv::CAP_FFMPEG),
                                             veilcore::probe_video_source(clip)->rotation);
    EXPECT_EQ(cv::Size(static_cast<int>(capture->get(cv::CAP_PROP_FRAME_WIDTH)),
                       static_cast<int>(capture->get(cv::CAP_PROP_FRAME_HEIGHT))),
              played.size());
    cv::Mat frame;
    ASSERT_TRUE(capture->read(frame));
    ASSERT_EQ(frame.size(), played.size());
    EXPECT_LT(testsupport::mean_change(frame, played, cv::Rect({}, frame.size())), 2.0);
  }
}

TEST(ReportedFrameCount, OnlyACountAVideoCanHave) {
  testsupport::TempDir dir;
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", (dir / "clip.mp4").string()});
  cv::imwrite((dir / "photo.png").string(), testsupport::textured_frame({64, 48}));
  EXPECT_EQ(veilcore::reported_frame_count(cv::VideoCapture((dir / "clip.mp4").string(), cv::CAP_FFMPEG)), 10);
  // A picture read as a stream reports a count below zero.
  EXPECT_EQ(veilcore::reported_frame_count(cv::VideoCapture((dir / "photo.png").string(), cv::CAP_FFMPEG)), 0);
  EXPECT_EQ(veilcore::reported_frame_count(cv::VideoCapture()), 0);
}

// The review capture decodes for display: a seek gives the frame a sequential read gives at that
// index, with its time from the start of the video's packets, in files whose clock starts late.
TEST(ReviewCaptureForDisplay, ASeekGivesTheFrameAndTimeOfThatIndex) {
  testsupport::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> coding;
  } cases[] = {
      {"bframes.mp4", {"-c:v", "libx264", "-bf", "3", "-g", "12", "-pix_fmt", "yuv420p"}},
      {"late_clock.ts", {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-output_ts_offset", "1.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / c.name;
    auto args = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=10:duration=3"};
    args.insert(args.end(), c.coding.begin(), c.coding.end());
    args.push_back(clip.string());
    testsupport::make_media(args);

    std::vector<cv::Mat> sequential;
    {
      veilcore::ReviewCapture capture(clip.string());
      ASSERT_TRUE(capture.is_opened());
      EXPECT_EQ(capture.capture().get(cv::CAP_PROP_FRAME_COUNT), 30);
      for (cv::Mat frame; capture.capture().read(frame);) {
        EXPECT_NEAR(capture.capture().get(cv::CAP_PROP_POS_MSEC), sequential.size() * 100.0, 1.0);
        sequential.push_back(frame.clone());
      }
    }
    ASSERT_EQ(sequential.size(), 30u);
    veilcore::ReviewCapture capture(clip.string());
    for (const int index : {17, 3, 29, 0}) {
      SCOPED_TRACE(index);
      ASSERT_TRUE(capture.capture().set(cv::CAP_PROP_POS_FRAMES, index));
      cv::Mat frame;
      ASSERT_TRUE(capture.capture().read(frame));
      EXPECT_TRUE(testsupport::same_pixels(frame, sequential[static_cast<std::size_t>(index)]));
      EXPECT_NEAR(capture.capture().get(cv::CAP_PROP_POS_MSEC), index * 100.0, 1.0);
    }
  }
}

// ffmpeg rebuilds its filters where the picture's size changes and counts its frames from 0
// again; every frame still comes at the stream's size, and a seek lands on the same picture at
// the same time as a read from the start.
TEST(ReviewCaptureForDisplay, ASeekIntoAVideoWhoseSizeChangesGivesTheFrameOfASequentialRead) {
  testsupport::TempDir dir;
  std::string joined;
  const std::pair<const char*, const char*> parts[] = {{"320x240", "0"}, {"640x480", "1"}, {"320x240", "2"}};
  for (const auto& [size, offset] : parts) {
    const fs::path part = dir / (std::string(offset) + ".ts");
    testsupport::make_media({"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=10:duration=1", "-c:v",
                             "libx264", "-bf", "0", "-g", "5", "-pix_fmt", "yuv420p", "-output_ts_offset", offset,
                             part.string()});
    joined += testsupport::read_file(part);
  }
  const fs::path clip = dir.write("sizes.ts", joined);

  std::vector<cv::Mat> sequential;
  std::vector<double> times;
  {
    veilcore::ReviewCapture capture(clip.string());
    ASSERT_TRUE(capture.is_opened());
    for (cv::Mat frame; capture.capture().read(frame);) {
      ASSERT_EQ(frame.size(), cv::Size(320, 240)) << sequential.size();
      times.push_back(capture.capture().get(cv::CAP_PROP_POS_MSEC));
      sequential.push_back(frame.clone());
    }
  }
  ASSERT_EQ(sequential.size(), 30u);
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 100.0 * static_cast<double>(i), 1.0) << i;
  veilcore::ReviewCapture capture(clip.string());
  for (const int index : {15, 25, 12, 5, 21}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(capture.capture().set(cv::CAP_PROP_POS_FRAMES, index));
    cv::Mat frame;
    ASSERT_TRUE(capture.capture().read(frame));
    EXPECT_TRUE(testsupport::same_pixels(frame, sequential[static_cast<std::size_t>(index)]));
    EXPECT_EQ(capture.capture().get(cv::CAP_PROP_POS_MSEC), times[static_cast<std::size_t>(index)]);
  }
}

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
    return std::optional<veilcore::StreamFrameTimes>(veilcore::StreamFrameTimes{frames, fps, std::move(times)});
  };
  // 30 fps in stretches with pauses between them, as a screen recorder writes while things move.
  const auto stretches = then(then(every(30.0, 20), every(30.0, 16, 1.2)), every(30.0, 12, 2.4));
  // A frame one millisecond after frame 10 of a steady 30 fps.
  auto glitch = every(30.0, 47);
  glitch.insert(glitch.begin() + 11, glitch[10] + 0.001);
  const auto slow_start = every(10.0, 48);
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

TEST(FrameRateRule, AStreamWhoseFirstFramesFitItsRateIsNotReadWhole) {
  veilcore::VideoSourceFacts facts;
  for (int i = 0; i < 48; ++i) facts.first_frame_times_sec.push_back(i / 25.0);
  facts.base_fps = 50.0;
  bool asked = false;
  EXPECT_EQ(veilcore::frame_rate_for(25.0, facts, [&] {
              asked = true;
              return std::optional<veilcore::StreamFrameTimes>();
            }).fps,
            25.0);
  EXPECT_FALSE(asked);
}

namespace {

// Interlaced pictures of a moving pattern: each frame woven of two fields a 50th of a second
// apart, top field first, 25 a second.
const std::vector<std::string> kWovenFields = {"-f",  "lavfi", "-i", "testsrc=size=720x576:rate=50", "-vf",
                                               "tinterlace=mode=interleave_top,setfield=tff", "-r", "25"};
const std::vector<std::string> kWholeFrames = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Whether the decoder flags each frame of `video` interlaced, in the order they are shown.
std::vector<bool> interlace_flags(const fs::path& video) {
  const auto run = vsys::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "frame=interlaced_frame", "-of", "default=nw=1:nk=1", video.string()},
                                     std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<bool> flags;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) flags.push_back(line == "1");
  return flags;
}

}  // namespace

// The decoder flags interlaced pictures frame by frame; the header may say nothing of it (DV) or
// only of the start (a broadcast that turns interlaced). Each flagged frame is shown
// deinterlaced, and each other one exactly as ffmpeg decodes it without a deinterlacer.
TEST(DisplayFrames, EveryFrameFlaggedInterlacedIsDeinterlacedAndEveryOtherPassesAsItIs) {
  testsupport::TempDir dir;
  testsupport::make_media(joined({kWovenFields, {"-frames:v", "20", "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
                                                 (dir / "camcorder.avi").string()}}));
  testsupport::make_media(joined({kWholeFrames, {"-frames:v", "10", "-c:v", "mpeg2video", "-q:v", "3",
                                                 (dir / "start.ts").string()}}));
  // Timed on from the end of the first part (its clock starts at 1.4 s).
  testsupport::make_media(joined({kWovenFields, {"-frames:v", "10", "-c:v", "mpeg2video", "-q:v", "3", "-flags",
                                                 "+ildct+ilme", "-top", "1", "-output_ts_offset", "0.4",
                                                 (dir / "rest.ts").string()}}));
  dir.write("broadcast.ts", testsupport::read_file(dir / "start.ts") + testsupport::read_file(dir / "rest.ts"));
  testsupport::make_media(joined({kWholeFrames, {"-frames:v", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                 (dir / "progressive.mp4").string()}}));
  const struct {
    const char* name;
    std::size_t interlaced;  // frames the decoder flags
  } cases[] = {{"camcorder.avi", 20}, {"broadcast.ts", 10}, {"progressive.mp4", 0}};
  const auto ffmpeg = veilcore::find_ffmpeg_executable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = dir / c.name;
    const auto facts = veilcore::probe_video_source(clip);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->interlaced) << "the header says it is interlaced";
    const auto flags = interlace_flags(clip);
    EXPECT_EQ(static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true)), c.interlaced);

    auto capture = veilcore::display_capture(std::make_unique<cv::VideoCapture>(clip.string(), cv::CAP_FFMPEG), clip,
                                             *facts, ffmpeg);
    std::vector<cv::Mat> shown;
    for (cv::Mat frame; capture->read(frame);) shown.push_back(frame.clone());

    // The same decoder without a deinterlacer.
    auto woven_command = veilcore::display_decoder_command(ffmpeg, clip, *facts);
    std::string& chain = *(std::find(woven_command.begin(), woven_command.end(), "-vf") + 1);
    for (const std::string deinterlacer : {std::string(",bwdif=mode=send_frame:deint=interlaced"),
                                           ",scale=w=" + std::to_string(facts->width) + ":h=" +
                                               std::to_string(facts->height)}) {
      if (const auto at = chain.find(deinterlacer); at != std::string::npos) chain.erase(at, deinterlacer.size());
    }
    if (const auto kept = std::find(woven_command.begin(), woven_command.end(), "-reinit_filter");
        kept != woven_command.end()) {
      woven_command.erase(kept, kept + 2);
    }
    *(std::find(woven_command.begin(), woven_command.end(), "-loglevel") + 1) = "error";
    const auto woven = vsys::run_capture(woven_command, std::chrono::seconds(60));
    ASSERT_EQ(woven.exit_code, 0) << woven.err;
    const std::size_t frame_bytes = static_cast<std::size_t>(facts->width) * facts->height * 3;

    ASSERT_EQ(shown.size(), flags.size());
    ASSERT_EQ(woven.out.size(), flags.size() * frame_bytes);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const cv::Mat as_woven(facts->height, facts->width, CV_8UC3,
                             const_cast<char*>(woven.out.data() + i * frame_bytes));
      EXPECT_EQ(testsupport::same_pixels(shown[i], as_woven), !flags[i]) << "frame " << i;
    }
  }
}
