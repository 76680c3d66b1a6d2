// The virtual-camera output: the letterbox, the producer binding on a fixture library that the
// test scripts through its own dlopen, the load failures, the output's states, and the general
// path of other systems on a fake library.
#include "virtual_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "fakes/fixture_producer_client.h"
#include "test_frames.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace veilcore;

namespace {

using Fixture = testsupport::FixtureProducer;
using testsupport::fixture_producer_library;

// Zero statuses and empty messages are the defaults, so each case names only what departs from a
// library that succeeds silently.
vlcm_fixture_script with(std::int32_t probe_status, const char* probe_message = "", std::int32_t send_status = 0,
                         const char* send_message = "") {
  return Fixture::with(probe_status, probe_message, send_status, send_message);
}

// Only the candidate list is replaced. The platform keeps its default, which leads the output to
// the producer path and so to the fixture library.
VirtualCameraBackends on_fixture() {
  VirtualCameraBackends backends;
  backends.producer_candidates = [] { return std::vector<fs::path>{fixture_producer_library()}; };
  return backends;
}

// A general virtual-camera library that opens cameras as the test says and logs what it was asked.
struct FakeWebcams : GeneralVirtualCameraLibrary {
  // Writes to its owner's log instead of keeping one, so the order of calls across several cameras
  // can be checked. It holds a plain reference, so the owner must outlive it.
  struct Camera : GeneralVirtualCamera {
    Camera(FakeWebcams& owner, int w, int h) : owner(owner), w(w), h(h) {}
    int width() const override { return w; }
    int height() const override { return h; }
    // A frame with gaps between its rows is logged with " strided", which makes an expected entry
    // without that word a proof that the output handed over contiguous pixels.
    void send(const cv::Mat& frame) override {
      owner.log.push_back("send " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows) +
                          (frame.isContinuous() ? "" : " strided"));
    }
    void close() override { owner.log.push_back("close " + std::to_string(w) + "x" + std::to_string(h)); }
    FakeWebcams& owner;
    int w, h;
  };
  // The request is logged before the refusal, so failed attempts appear in the log too. The rate
  // is cut to a whole number: 24.0 is logged as "24".
  std::unique_ptr<GeneralVirtualCamera> open(int width, int height, double fps, const std::string& backend,
                                             const std::optional<std::string>& device) override {
    log.push_back("open " + std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(int(fps)) +
                  " " + backend + " " + device.value_or("default"));
    if (refuse) throw vsys::RuntimeError("no device for " + device.value_or("default"));
    return std::make_unique<Camera>(*this, width, height);
  }
  std::vector<std::string> log;
  // Can be switched on in mid-test: cameras already open keep working, and only later calls of
  // open throw.
  bool refuse = false;
};

}  // namespace

TEST(Letterbox, SizesOffsetsAndInterpolation) {
  struct Case {
    cv::Size in, scaled;
    int interpolation;
    cv::Point offset;
  };
  // The scale is the smaller of 1280/width and 720/height, and the offset is half the leftover,
  // rounded down. 1080x1920 scales by 0.375 to 405x720 and sits at 875/2 = 437. Halves round to
  // the even number: 1002/4 = 250.5 gives 250, while 1006/4 = 251.5 gives 252. A side never
  // vanishes: 4000x1 would be 0.32 high and is kept at 1. Shrinking uses INTER_AREA, anything else
  // INTER_LINEAR.
  const Case cases[] = {
      {{640, 480}, {960, 720}, cv::INTER_LINEAR, {160, 0}},  {{1920, 1080}, {1280, 720}, cv::INTER_AREA, {0, 0}},
      {{1080, 1920}, {405, 720}, cv::INTER_AREA, {437, 0}},  {{1, 1}, {720, 720}, cv::INTER_LINEAR, {280, 0}},
      {{4000, 1}, {1280, 1}, cv::INTER_AREA, {0, 359}},      {{1279, 720}, {1279, 720}, cv::INTER_LINEAR, {0, 0}},
      {{1281, 720}, {1280, 719}, cv::INTER_AREA, {0, 0}},    {{1002, 2880}, {250, 720}, cv::INTER_AREA, {515, 0}},
      {{1006, 2880}, {252, 720}, cv::INTER_AREA, {514, 0}},  {{640, 480}, {960, 720}, cv::INTER_LINEAR, {160, 0}},
  };
  // One canvas for all, as the output keeps it: what an earlier frame drew never shows.
  cv::Mat canvas;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in);
    const cv::Mat in = testsupport::textured_frame(c.in);
    cv::Mat expected = cv::Mat::zeros(720, 1280, CV_8UC3);
    // This is a window into expected, not a copy. The resize below finds the size and type it
    // needs already there, so it writes straight into the black frame.
    cv::Mat picture = expected(cv::Rect(c.offset, c.scaled));
    cv::resize(in, picture, c.scaled, 0, 0, c.interpolation);
    const cv::Mat out = _letterbox_macos_frame(in, canvas);
    // Must stop the test on a mismatch, because cv::norm throws when the two sizes differ.
    ASSERT_EQ(out.size(), cv::Size(1280, 720));
    ASSERT_TRUE(out.isContinuous());
    // The infinity norm is the largest difference in any channel, so zero demands identical
    // pixels, black bars included.
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
  }
}

TEST(Letterbox, CameraSizedFramesAndRefusals) {
  cv::Mat canvas;
  const cv::Mat exact = testsupport::textured_frame({1280, 720});
  // A contiguous frame of the camera's size comes back sharing the caller's pixels, so the result
  // is valid only as long as those pixels are.
  EXPECT_EQ(_letterbox_macos_frame(exact, canvas).data, exact.data) << "not copied";
  const cv::Mat larger = testsupport::textured_frame({1300, 740});
  // The right size but not contiguous: its rows lie 1300 * 3 = 3900 bytes apart instead of 3840,
  // so this one has to be copied.
  const cv::Mat view = larger(cv::Rect(10, 10, 1280, 720));
  const cv::Mat copied = _letterbox_macos_frame(view, canvas);
  EXPECT_TRUE(copied.isContinuous());
  EXPECT_EQ(cv::norm(copied, view, cv::NORM_INF), 0.0);

  // One message covers both a wrong channel count (4 or 1) and a wrong sample type (16-bit or
  // float).
  const std::string pixels = "ValueError: Processed frame must use contiguous uint8 BGR24 pixels.";
  EXPECT_EQ(testsupport::error_of([&] { _letterbox_macos_frame(cv::Mat(4, 4, CV_8UC4), canvas); }), pixels);
  EXPECT_EQ(testsupport::error_of([&] { _letterbox_macos_frame(cv::Mat(4, 4, CV_8UC1), canvas); }), pixels);
  EXPECT_EQ(testsupport::error_of([&] { _letterbox_macos_frame(cv::Mat(4, 4, CV_16UC3), canvas); }), pixels);
  EXPECT_EQ(testsupport::error_of([&] { _letterbox_macos_frame(cv::Mat(4, 4, CV_32FC3), canvas); }), pixels);
  // The pixel type is right here, so the refusal can only come from the empty size.
  EXPECT_EQ(testsupport::error_of([&] { _letterbox_macos_frame(cv::Mat(0, 0, CV_8UC3), canvas); }),
            "ValueError: Processed frame has invalid dimensions.");
}

TEST(ProducerBinding, StatusesAndMessages) {
  Fixture fixture;
  struct Case {
    vlcm_fixture_script script;
    std::string probe_error;  // empty: the probe passes
  };
  // Without a message, a known status gives fixed wording and an unknown one, such as -7, its
  // number. A positive status passes. The library's own message wins once trimmed, and one of
  // blanks alone counts as none. A byte that is not UTF-8 becomes U+FFFD, the three bytes EF BF
  // BD.
  const Case cases[] = {
      {with(-1), "Vellumo Camera is not installed."},
      {with(-7), "Vellumo Camera probe failed with status -7."},
      {with(1), ""},
      {with(-2, "  The camera sleeps.\n "), "The camera sleeps."},
      {with(-3, "   \t"), "Vellumo Camera rejected the processed frame format."},
      {with(-6, "bad \xff byte"), "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    fixture.script(c.script);
    // Loaded afresh for each case, after its script is set, so no state of an earlier producer
    // carries over.
    auto producer = _load_macos_producer({fixture_producer_library()});
    EXPECT_EQ(testsupport::error_of([&] { producer->probe(); }),
              c.probe_error.empty() ? "no error" : "RuntimeError: " + c.probe_error)
        << c.script.probe_status;
  }

  // Send status 1 is VLCM_DROPPED, as the later send shows. The first send comes before any open
  // and has to fail whatever the script says.
  fixture.script(with(0, "", 1));
  auto producer = _load_macos_producer({fixture_producer_library()});
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(testsupport::error_of([&] { producer->send(frame); }),
            "RuntimeError: Vellumo Camera's producer stream is not open.");
  // Closing a stream that was never opened must do nothing, and so must opening one that is
  // already open.
  producer->close();
  producer->open(1280, 720, 25.0);
  producer->open(1280, 720, 25.0);
  EXPECT_EQ(producer->send(frame), VLCM_DROPPED);
  fixture.script(with(0, "", -9));
  producer->open(1280, 720, 25.0);  // the script's reset counts afresh
  EXPECT_EQ(testsupport::error_of([&] { producer->send(frame); }),
            "RuntimeError: Vellumo Camera frame delivery failed with status -9.");
  producer->close();
  producer->close();
  // Counts since the last script call: the open after it found the stream open and never reached
  // the library, and of the two closes only the first did.
  const auto calls = fixture.calls();
  EXPECT_EQ(calls.opens, 0) << "still open after the failed send";
  EXPECT_EQ(calls.sends, 1);
  EXPECT_EQ(calls.closes, 1);
}

TEST(ProducerBinding, CandidatesAndLoadFailures) {
  testsupport::TempDir dir;
  // Three ways to fail: a file that does not exist, one that exists but cannot be loaded, and a
  // real library that lacks a required function.
  const fs::path not_elf = dir.write("libvellumo_camera_producer.so", "not a library");
  const fs::path without_close = fixture_producer_library(false);
  const std::string error =
      testsupport::error_of([&] { _load_macos_producer({dir / "missing.so", not_elf, without_close}); });
  // Compares the beginning only, since the loader's own wording follows. The missing file must not
  // be mentioned: the list of reasons starts with the first file that exists.
  EXPECT_EQ(error.rfind("RuntimeError: Vellumo Camera's native producer could not load: " + not_elf.string() + ": ", 0),
            0U)
      << error;
  EXPECT_NE(error.find("; " + without_close.string() + ": the library has no vlcm_close function"), std::string::npos)
      << error;
  // With no existing file there is no load error to report, so the message says unavailable
  // instead of listing reasons.
  EXPECT_EQ(testsupport::error_of([&] { _load_macos_producer({dir / "missing.so"}); }),
            "RuntimeError: Vellumo Camera's native producer (libvellumo_camera_producer.so) is unavailable.");
  EXPECT_EQ(testsupport::error_of([&] { _load_macos_producer({without_close, fixture_producer_library()}); }),
            "no error")
      << "the next one loads";

  // The search starts from the running executable's folder with links resolved, not from the
  // working directory. The comparison fixes the order as well as the paths.
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(_macos_producer_library_candidates(),
            (std::vector<fs::path>{here / "native/macos-camera-producer/libvellumo_camera_producer.so",
                                   here / "libvellumo_camera_producer.so",
                                   here / "runtime/_internal/libvellumo_camera_producer.so",
                                   here / "_internal/libvellumo_camera_producer.so"}));
}

TEST(VirtualCameraOutput, RatesArmingAndFrames) {
  // Rates are held between 1 and 60. NaN compares false with both limits, so a plain clamp would
  // let it through; it has to end at 60.
  for (const auto& [given, kept] : std::vector<std::pair<double, double>>{{0.5, 1}, {45, 45}, {120, 60}, {NAN, 60}}) {
    EXPECT_EQ(VirtualCameraOutput(given).fps(), kept) << given;
  }
  EXPECT_EQ(VirtualCameraOutput().fps(), 30.0);

  Fixture fixture;
  VirtualCameraOutput output(25.0, on_fixture());
  const cv::Mat hd = testsupport::textured_frame({1920, 1080});
  // Pushing before start is a quiet refusal: no error is recorded and the library is not called.
  EXPECT_FALSE(output.push(hd));
  EXPECT_FALSE(output.last_error());
  EXPECT_EQ(fixture.calls().sends, 0);

  EXPECT_TRUE(output.start());
  EXPECT_TRUE(output.start());
  EXPECT_EQ(fixture.calls().probes, 1);
  EXPECT_TRUE(output.is_active());
  // The stream opens with the first frame rather than in start, and the second frame reuses it.
  EXPECT_TRUE(output.push(hd));
  EXPECT_TRUE(output.push(hd));
  auto calls = fixture.calls();
  EXPECT_EQ(calls.opens, 1);
  EXPECT_EQ(calls.open_width, 1280U);
  EXPECT_EQ(calls.open_height, 720U);
  EXPECT_EQ(calls.open_fps, 25.0);
  EXPECT_EQ(calls.sends, 2);
  // The 1920x1080 frame arrives scaled to the camera: 1280 * 3 = 3840 bytes a row, times 720 rows
  // = 2764800.
  EXPECT_EQ(calls.send_length, 2764800U);
  EXPECT_EQ(calls.send_stride, 3840U);

  // A full queue is a delivered frame; a disconnection is not, and the stream stays open.
  fixture.script(with(0, "", VLCM_DROPPED));
  EXPECT_TRUE(output.push(hd));
  EXPECT_FALSE(output.last_error());
  fixture.script(with(0, "", VLCM_DISCONNECTED, "The camera went away."));
  EXPECT_FALSE(output.push(hd));
  EXPECT_EQ(output.last_error(), "The camera went away.");
  EXPECT_TRUE(output.is_active());
  fixture.script(with(0, "", VLCM_DISCONNECTED));
  EXPECT_FALSE(output.push(hd));
  EXPECT_EQ(output.last_error(), "Vellumo Camera disconnected.");
  // The script call just before the last push restarted the counts, so no open and one send show
  // that the disconnected stream was used again without being reopened.
  calls = fixture.calls();
  EXPECT_EQ(calls.opens, 0);
  EXPECT_EQ(calls.sends, 1);

  output.stop();
  output.stop();
  EXPECT_FALSE(output.is_active());
  EXPECT_EQ(output.last_error(), "Vellumo Camera disconnected.") << "stop leaves the last error";
  EXPECT_EQ(fixture.calls().closes, 1);

  // A failed start keeps nothing; the next one loads and probes again.
  fixture.script(with(VLCM_NOT_INSTALLED));
  EXPECT_FALSE(output.start());
  EXPECT_EQ(output.last_error(), "Vellumo Camera is not installed.");
  EXPECT_FALSE(output.push(hd));
  fixture.script(with(0));
  EXPECT_TRUE(output.start());
  // A successful start clears the error that the failed one left.
  EXPECT_FALSE(output.last_error());
  EXPECT_EQ(fixture.calls().probes, 1);

  // A stream that cannot open is tried again with the next frame.
  vlcm_fixture_script refusing = with(0);
  refusing.open_fails = 1;
  fixture.script(refusing);
  // Two pushes give two open attempts, and the output stays active throughout. The general path
  // differs: there a failed open ends the output.
  EXPECT_FALSE(output.push(hd));
  EXPECT_EQ(output.last_error(), "Vellumo Camera could not open its producer stream.");
  EXPECT_FALSE(output.push(testsupport::textured_frame({640, 480})));
  EXPECT_EQ(fixture.calls().opens, 2);
  EXPECT_TRUE(output.is_active());

  VirtualCameraOutput nowhere(30.0, [] {
    VirtualCameraBackends b;
    b.producer_candidates = [] { return std::vector<fs::path>{"/nonexistent/libvellumo_camera_producer.so"}; };
    return b;
  }());
  EXPECT_FALSE(nowhere.start());
  EXPECT_EQ(nowhere.last_error(), "Vellumo Camera's native producer (libvellumo_camera_producer.so) is unavailable.");
}

TEST(VirtualCameraOutput, OtherSystemsUseTheGeneralLibrary) {
  // No general library is supplied, so start itself has to fail on a platform without the
  // producer.
  VirtualCameraBackends none;
  none.platform = "win32";
  VirtualCameraOutput unavailable(30.0, none);
  EXPECT_FALSE(unavailable.start());
  EXPECT_EQ(unavailable.last_error(),
            "Virtual-camera runtime is unavailable: no virtual-camera library is built for this system");

  // Shared with the output, so the test can still read the log and turn on refusal after handing
  // it over.
  auto webcams = std::make_shared<FakeWebcams>();
  VirtualCameraBackends general;
  general.platform = "freebsd";
  general.general_library = [webcams] { return webcams; };
  VirtualCameraOutput output(24.0, general);
  ASSERT_TRUE(output.start());
  // Frames keep their own size on this path, with no letterbox. Equal sizes share one camera; a
  // new size closes it and opens another, since a camera's size is fixed when it opens.
  EXPECT_TRUE(output.push(testsupport::textured_frame({640, 480})));
  EXPECT_TRUE(output.push(testsupport::textured_frame({640, 480})));
  const cv::Mat hd = testsupport::textured_frame({1300, 740});
  // A view into a wider frame. Its log entry lacks " strided", so the output must have made it
  // contiguous first.
  EXPECT_TRUE(output.push(hd(cv::Rect(0, 0, 1280, 720))));
  EXPECT_EQ(webcams->log, (std::vector<std::string>{"open 640x480 24 obs Vellumo Camera", "send 640x480",
                                                    "send 640x480", "close 640x480",
                                                    "open 1280x720 24 obs Vellumo Camera", "send 1280x720"}));

  // An empty frame is refused without losing the camera: its close is logged only at the next
  // change of size.
  EXPECT_FALSE(output.push(cv::Mat(0, 0, CV_8UC3)));
  EXPECT_EQ(output.last_error(), "Processed frame has invalid dimensions.");
  EXPECT_TRUE(output.is_active());

  webcams->refuse = true;
  webcams->log.clear();
  // The old camera is closed first, then the named device is tried, then the default one. The
  // error reported is that of the last attempt, and the output becomes inactive.
  EXPECT_FALSE(output.push(testsupport::textured_frame({320, 240})));
  EXPECT_FALSE(output.is_active());
  EXPECT_EQ(output.last_error(), "Vellumo Camera could not open: no device for default");
  EXPECT_EQ(webcams->log, (std::vector<std::string>{"close 1280x720", "open 320x240 24 obs Vellumo Camera",
                                                    "open 320x240 24 obs default"}));
}
