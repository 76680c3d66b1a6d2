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

namespace {

// Interlaced pictures of a moving pattern: each frame woven of two fields a 50th of a second
// apart, top field first, 25 a second.
const std::vector<std::string> kWovenFields = {"-f",  "lavfi", "-i", "testsrc=size=720x576:rate=50", "-vf",
                                               "tinterlace=mode=interleave_top,setfield=tff", "-r", "25"};
const std::vector<std::string> kWholeFrames = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25"};

using testsupport::joined;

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
    for (const std::string& deinterlacer : {std::string(",bwdif=mode=send_frame:deint=interlaced"),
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
