// The extension twin publishes its camera to a private PipeWire daemon started by each test under
// the tree's runtime folder (the camera bus's too). Without a session manager the PipeWire reader
// links its capture stream to the node itself; one test runs wireplumber instead and leaves the
// link to it, as an application does. Each offered format shows the producer's pixels, then the
// placeholder; the node goes with SIGTERM; the bus never waits for PipeWire, and a daemon that
// comes back gets the node back.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop_camera/frame_conversion.h"
#include "extension_world.h"
#include "pipewire_daemon.h"

namespace {

using namespace extension_world;
using desktop_camera::PixelFormat;
using testsupport::PipeWireDaemon;

constexpr PixelFormat kFormats[] = {PixelFormat::bgrx, PixelFormat::i420, PixelFormat::yuy2};
constexpr char kOnPipeWire[] = "Published Vellumo Camera to PipeWire as node";
constexpr char kJoinedAgain[] = "Vellumo Camera joined PipeWire again as node";
constexpr char kUnreachable[] = "PipeWire is not reachable";
constexpr char kWentAway[] = "PipeWire went away";
constexpr char kStreams[] = "Vellumo Camera streams on PipeWire";
constexpr char kStopped[] = "Vellumo Camera stopped streaming on PipeWire";
// Generous: a daemon, a link and a negotiation on a busy two-core machine.
constexpr auto kPipeWireWait = 20s;

// What a consumer must receive in `format` for a camera frame of these BGRA pixels.
std::string checksum_in(PixelFormat format, const std::vector<std::uint8_t>& bgra) {
  std::vector<std::uint8_t> frame(desktop_camera::frame_layout(format, 1280, 720).size);
  desktop_camera::convert_bgra(bgra.data(), 1280 * 4, 1280, 720, format, frame.data());
  return camera_tools::checksum_frame(format, frame.data(), 1280, 720);
}

class DesktopCamera : public CameraExtension {
 protected:
  // With `link`, it links itself to the node; else it names the node as its target and waits for
  // the session manager to link them.
  std::unique_ptr<ChainProcess> pipewire_reader(PixelFormat format, bool link = true) {
    std::vector<std::string> argv{camera_tools::pipewire_reader_program().string(), "--format",
                                  std::string(desktop_camera::name_of(format)), "--seconds", "120"};
    if (link) argv.push_back("--link");
    return std::make_unique<ChainProcess>(std::move(argv), tree_.runtime());
  }
  // A reader of the camera bus that stops after `frames` frames: the bus serves it.
  void expect_bus_serves(int frames) {
    ChainProcess reader({camera_tools::reader_program().string(), "--frames", std::to_string(frames)}, tree_.runtime());
    ASSERT_TRUE(reader.wait_for("ready")) << "the bus did not answer";
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(reader.wait_for("frame")) << "frame " << i;
    EXPECT_EQ(reader.process().wait_for(5s), 0);
  }
  // A reader of `format` that finds the node and gets a frame with this checksum.
  void expect_frame(PixelFormat format, const std::string& checksum, bool link = true) {
    SCOPED_TRACE(std::string(desktop_camera::name_of(format)));
    auto reader = pipewire_reader(format, link);
    const auto node = reader->wait_for("node", kPipeWireWait);
    ASSERT_TRUE(node) << "no node described Vellumo Camera";
    EXPECT_EQ((*node)["media_class"], "Video/Source");
    EXPECT_EQ((*node)["media_role"], "Camera");
    const auto negotiated = reader->wait_for("format", kPipeWireWait);
    ASSERT_TRUE(negotiated) << "no format was negotiated";
    EXPECT_EQ(*negotiated, (json{{"event", "format"},
                                 {"format", desktop_camera::name_of(format)},
                                 {"width", 1280},
                                 {"height", 720},
                                 {"framerate", {30, 1}}}));
    for (int i = 0; i < 300; ++i) {
      const auto frame = reader->wait_for("frame", kPipeWireWait);
      ASSERT_TRUE(frame) << "the frames stopped";
      if (frame->value("checksum", "") == checksum) return;
    }
    ADD_FAILURE() << "never the expected pixels";
  }
};

TEST_F(DesktopCamera, EveryOfferedFormatShowsTheProducersPixelsThenThePlaceholderWithoutAnyBusReader) {
  PipeWireDaemon daemon(tree_.runtime(), {});
  auto ext = extension();
  ASSERT_TRUE(ext->wait_for_log(kOnPipeWire, kPipeWireWait));

  // The installed processor, registered by the app, sending one still frame of the pattern.
  auto genuine = producer(settings().processor.install_path, {"--interval-ms", "100", "--still"});
  auto app = app_registering(*genuine);
  const auto opened = open(*genuine);
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << (*opened)["message"];

  const auto pattern = camera_tools::letterboxed_pattern_640x480(0);
  for (const PixelFormat format : kFormats) {
    expect_frame(format, checksum_in(format, pattern));
    // A consumer is one reader from its start to its unlinking.
    ASSERT_TRUE(ext->wait_for_log(kStreams, kPipeWireWait));
    ASSERT_TRUE(ext->wait_for_log(kStopped, kPipeWireWait)) << "the reader's going went unnoticed";
  }
  // With no reader left the camera stopped and forgot the producer's frame, which still comes:
  // a bus reader starts from the placeholder.
  ChainProcess bus_reader({camera_tools::reader_program().string(), "--frames", "1"}, tree_.runtime());
  const auto first = bus_reader.wait_for("frame");
  ASSERT_TRUE(first);
  // A BGRx frame's checksum is its BGRA image's.
  EXPECT_EQ((*first)["checksum"], checksum_in(PixelFormat::bgrx, camera_tools::placeholder_frame()));

  kill(*genuine);
  const auto placeholder = camera_tools::placeholder_frame();
  for (const PixelFormat format : kFormats) expect_frame(format, checksum_in(format, placeholder));
}

TEST_F(DesktopCamera, AnApplicationsStreamAimedAtTheCameraIsLinkedByTheSessionManager) {
  PipeWireDaemon daemon(tree_.runtime(), {.session_manager = true});
  auto ext = extension();
  ASSERT_TRUE(ext->wait_for_log(kOnPipeWire, kPipeWireWait));
  expect_frame(PixelFormat::i420, checksum_in(PixelFormat::i420, camera_tools::placeholder_frame()), false);
}

TEST_F(DesktopCamera, TheNodeGoesWithTheExtensionsSigterm) {
  PipeWireDaemon daemon(tree_.runtime(), {});
  auto ext = extension();
  auto reader = pipewire_reader(PixelFormat::i420);
  ASSERT_TRUE(reader->wait_for("frame", kPipeWireWait)) << "the camera never streamed";

  ext->process().signal(SIGTERM);
  EXPECT_EQ(ext->process().wait_for(10s), 0);
  EXPECT_TRUE(reader->wait_for("removed", kPipeWireWait)) << "the node outlived the extension";
  EXPECT_EQ(reader->process().wait_for(5s), 3);
}

TEST_F(DesktopCamera, TheBusNeverWaitsForPipeWireAndTheNodeFollowsTheDaemon) {
  auto ext = extension();
  ASSERT_TRUE(ext->wait_for_log(kUnreachable, kPipeWireWait));
  // Long enough for the extension to have looked for a daemon again, which it does not log.
  expect_bus_serves(40);

  std::vector<std::string> logged;
  PipeWireDaemon daemon(tree_.runtime(), {});
  ASSERT_TRUE(ext->wait_for_log(kJoinedAgain, kPipeWireWait, &logged)) << "the extension never found the daemon";
  for (const auto& line : logged) EXPECT_EQ(line.find(kUnreachable), std::string::npos) << "logged again: " << line;
  expect_frame(PixelFormat::bgrx, checksum_in(PixelFormat::bgrx, camera_tools::placeholder_frame()));

  auto reader = pipewire_reader(PixelFormat::yuy2);
  ASSERT_TRUE(reader->wait_for("frame", kPipeWireWait));
  daemon.stop();
  EXPECT_TRUE(reader->wait_for("closed", kPipeWireWait));
  ASSERT_TRUE(ext->wait_for_log(kWentAway, kPipeWireWait));
  expect_bus_serves(3);

  daemon.start();
  ASSERT_TRUE(ext->wait_for_log(kJoinedAgain, kPipeWireWait)) << "the daemon's return went unnoticed";
  expect_frame(PixelFormat::yuy2, checksum_in(PixelFormat::yuy2, camera_tools::placeholder_frame()));

  ext->process().signal(SIGTERM);
  EXPECT_EQ(ext->process().wait_for(10s), 0);
}

}  // namespace
