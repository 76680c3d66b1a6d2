// The image export job, run through the worker loop with scripted engines.
#include "process_media/image.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

#include "colour_profiles.h"
#include "job_test_support.h"
#include "media_files.h"
#include "process_media/process_media.h"
#include "process_media/still_image.h"
#include "process_media/worker_state.h"
#include "system/file_read.h"
#include "system/process.h"
#include "veilcore/app/ui/output_quality.h"
#include "veilcore/app/utils/image_files.h"

namespace fs = std::filesystem;
using job_test_support::ProtocolCapture;
using veilcore::BlurConfig;
using veilcore::Json;

namespace {

// The square spans columns and rows 8 to 23. It is both what the test pictures paint white and
// what the scripted engine reports as its region, so pixel (10, 10), which several tests probe, is
// white in an untouched picture and black in a redacted one.
const cv::Rect kSquare(8, 8, 16, 16);

// A 64x48 picture with a bright square where the scripted engine "finds" a face.
cv::Mat picture() {
  // Rows come before columns here, so 48, 64 gives a picture 64 wide and 48 high. The scalar is in
  // blue, green, red order.
  cv::Mat image(48, 64, CV_8UC3, cv::Scalar(60, 110, 160));
  cv::rectangle(image, kSquare, cv::Scalar(255, 255, 255), cv::FILLED);
  return image;
}

// The worker's input holds one JSON object per line. dump() without an indent writes no line
// breaks and escapes those inside strings, so the trailing newline is the sole separator and
// several jobs can be joined by plain concatenation.
std::string job_line(const std::string& id, const Json& request) {
  return Json{{"type", "process"}, {"job_id", id}, {"request", request}}.dump() + "\n";
}

// The scripted engines live as long as one test, so a change to the script between two run_worker
// calls takes effect in the second, and engines_made counts over the whole test. The temporary
// folder is new for each test as well.
class ImageJob : public ::testing::Test {
 protected:
  // Reporting the same square that picture() paints lets a test work out the redacted frame by
  // itself: the input with kSquare filled black.
  ImageJob() { engines_.script->regions = {kSquare}; }

  // Runs the worker loop over `input` and returns every protocol line it wrote, parsed.
  std::vector<Json> run_worker(const std::string& input) {
    // The capture has to exist before the loop starts, or the lines written first would be missed.
    // The loop ends when the string stream is exhausted, and a clean end gives 0.
    ProtocolCapture capture;
    std::istringstream in(input);
    EXPECT_EQ(veilcore::run_worker(in), 0);
    return capture.objects();
  }

  // Flattens one job's lines into strings that can be compared as a list. An event becomes its
  // name, a space and its progress if it has one, so a start is "started " with a trailing space
  // and a progress of 5 is "progress 5.0"; a line without an event is taken as the result and
  // becomes, for example, "result complete".
  static std::vector<std::string> event_names(const std::vector<Json>& lines, const std::string& job_id) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
      // The default of "" lets lines without a job_id be passed over instead of raising.
      if (line.value("job_id", "") != job_id) continue;
      names.push_back(line.contains("event") ? line["event"].get<std::string>() + " " +
                                                   (line.contains("progress") ? line["progress"].dump() : "")
                                             : "result " + line["status"].get<std::string>());
    }
    return names;
  }

  // Events carry a "type" and the result does not, which is how the two are told apart. The first
  // match is returned.
  static Json result_of(const std::vector<Json>& lines, const std::string& job_id) {
    for (const auto& line : lines) {
      if (line.value("job_id", "") == job_id && !line.contains("type")) return line;
    }
    // A job without a result gives JSON null. Indexing that temporary by a key yields null again,
    // so the caller's comparison fails with a readable mismatch instead of ending the test
    // program.
    return nullptr;
  }

  job_test_support::FixedDevice device_;
  job_test_support::ScriptedEngines engines_;
  testsupport::TempDir dir_;
};

}  // namespace

TEST(OutputPathFor, NamesOutputsBesideTheInputOrInTheChosenFolder) {
  // Wraps an export section the way a request nests it, so settings({{"outputFolder", "/out"}})
  // becomes {"settings": {"export": {"outputFolder": "/out"}}}.
  const auto settings = [](Json export_section) { return Json{{"settings", {{"export", export_section}}}}; };
  // The rows fix these rules: an image keeps its extension, letter case included, while a video
  // becomes .mp4; only the last dot starts an extension, so clip.final.MOV keeps "clip.final"; a
  // leading dot or a trailing one starts none, so the whole name is the stem and .jpg is added; an
  // empty suffix or folder counts as not given; and an explicit output_path wins over both the
  // folder and the operation's extension.
  const struct {
    Json request;
    const char* input;
    const char* operation;
    const char* output;
  } cases[] = {
      {Json::object(), "/in/photo.jpg", "redact_image", "/in/photo_blurred.jpg"},
      {settings({{"outputFolder", "/out"}, {"fileNamePrefix", "x-"}, {"fileNameSuffix", "_v2"}}), "/in/IMG.PNG",
       "redact_image", "/out/x-IMG_v2.PNG"},
      {Json::object(), "/in/clip.mov", "redact_video", "/in/clip_blurred.mp4"},
      {Json::object(), "/in/clip.final.MOV", "redact_image", "/in/clip.final_blurred.MOV"},
      {Json::object(), "/in/scan", "redact_image", "/in/scan_blurred.jpg"},
      {Json::object(), "/in/.hidden", "redact_image", "/in/.hidden_blurred.jpg"},
      {Json::object(), "/in/scan.", "redact_image", "/in/scan._blurred.jpg"},
      {settings({{"fileNameSuffix", ""}, {"outputFolder", ""}}), "/in/a.webp", "redact_image", "/in/a_blurred.webp"},
      {Json{{"output_path", "/chosen/name.bmp"}, {"settings", {{"export", {{"outputFolder", "/out"}}}}}},
       "/in/clip.mov", "redact_video", "/chosen/name.bmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veilcore::output_path_for(c.request, c.input, c.operation), c.output) << c.input;
  }
  for (const char* part : {"../up", "a/b", ".", "..", "nul\0x"}) {
    // A C string ends at its first NUL, so "nul\0x" compares equal to "nul" and strlen would give
    // 3. The length of 5 keeps the NUL and the x in the string; without it the case would test the
    // harmless text "nul".
    const std::string text(part, std::string_view(part) == "nul" ? 5 : std::strlen(part));
    // The same texts are tried as prefix and as suffix, since either could otherwise lead the
    // output out of its folder.
    for (const char* key : {"fileNamePrefix", "fileNameSuffix"}) {
      EXPECT_THROW(veilcore::output_path_for(settings({{key, text}}), "/in/a.jpg", "redact_image"), vsys::ValueError)
          << key << " " << text;
    }
  }
}

// The four jobs go through a single worker run, which is what shows that the engine is built for
// the first job and reused by the later ones.
TEST_F(ImageJob, RedactsEveryImageFormatThroughTheWorker) {
  std::string commands;
  // The order matters: the .jpg job comes first and is the one expected to report model_loading.
  // The 95 for .png and .bmp has no effect on the bytes expected below.
  const std::vector<std::pair<std::string, int>> formats = {{".jpg", 40}, {".png", 95}, {".webp", 30}, {".bmp", 95}};
  for (const auto& [extension, quality] : formats) {
    ASSERT_TRUE(cv::imwrite((dir_ / ("photo" + extension)).string(), picture()));
    commands += job_line("job" + extension, {{"operation", "redact_image"},
                                             {"input_path", (dir_ / ("photo" + extension)).string()},
                                             {"settings", {{"export", {{"imageQuality", quality}}}}}});
  }
  const auto lines = run_worker(commands);

  // The first job pays for loading the models, so model_loading appears between started and
  // model_ready.
  EXPECT_EQ(event_names(lines, "job.jpg"),
            (std::vector<std::string>{"started ", "model_loading ", "model_ready ", "progress 5.0", "progress 20.0",
                                      "progress 50.0", "progress 100.0", "result complete"}));
  // The second job finds the models in place: model_ready follows started directly, and the rest
  // of the sequence is the same.
  EXPECT_EQ(event_names(lines, "job.png"),
            (std::vector<std::string>{"started ", "model_ready ", "progress 5.0", "progress 20.0", "progress 50.0",
                                      "progress 100.0", "result complete"}));
  for (const auto& [extension, quality] : formats) {
    SCOPED_TRACE(extension);
    const fs::path output = dir_ / ("photo_blurred" + extension);
    // The whole object is compared, so an added or missing key fails here as much as a wrong
    // value.
    EXPECT_EQ(result_of(lines, "job" + extension),
              (Json{{"ok", true}, {"status", "complete"}, {"operation", "redact_image"},
                    {"input_path", (dir_ / ("photo" + extension)).string()}, {"output_path", output.string()},
                    {"regions_processed", 1}, {"job_id", "job" + extension}}));
    // Exactly the engine's redacted frame, encoded at the job's quality.
    cv::Mat expected = cv::imread((dir_ / ("photo" + extension)).string());
    // The expected frame starts from the saved input read back, not from picture(), because JPEG
    // and WebP have already changed the pixels by then. The black fill is what the scripted engine
    // paints over its region.
    cv::rectangle(expected, kSquare, cv::Scalar(0, 0, 0), cv::FILLED);
    // The list stays empty for .png and .bmp, which means the encoder's defaults.
    std::vector<int> params;
    if (extension == ".jpg") params = {cv::IMWRITE_JPEG_QUALITY, quality};
    if (extension == ".webp") params = {cv::IMWRITE_WEBP_QUALITY, quality};
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(extension, expected, bytes, params));
    // Comparing bytes and not pixels also catches a different quality setting, or anything extra
    // stored in the output.
    EXPECT_EQ(testsupport::read_file(output), std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(engines_.script->engines_made, 1);
}

TEST_F(ImageJob, AnExistingOutputIsSkippedUnlessForced) {
  // The text "earlier" is no picture, so finding it unchanged afterwards proves that the job left
  // the file alone.
  const fs::path output = dir_.write("photo_blurred.png", "earlier");
  const Json skip = {{"operation", "redact_image"},
                     {"input_path", (dir_ / "photo.png").string()},
                     {"settings", {{"export", {{"skipAlreadyProcessed", true}}}}}};
  auto lines = run_worker(job_line("s", skip));  // the input does not even exist
  // A skipped job still goes through loading the models, but reports no progress before its
  // result.
  EXPECT_EQ(event_names(lines, "s"), (std::vector<std::string>{"started ", "model_loading ", "model_ready ",
                                                              "result skipped"}));
  EXPECT_EQ(result_of(lines, "s")["message"], "Output already exists.");
  EXPECT_EQ(result_of(lines, "s")["regions_processed"], 0);
  EXPECT_EQ(testsupport::read_file(output), "earlier");

  ASSERT_TRUE(cv::imwrite((dir_ / "photo.png").string(), picture()));
  // The forced request keeps skipAlreadyProcessed switched on, so this shows that force_reprocess
  // overrides it and not merely that skipping is off.
  Json forced = skip;
  forced["force_reprocess"] = true;
  lines = run_worker(job_line("f", forced));
  EXPECT_EQ(result_of(lines, "f")["status"], "complete");
  // PNG is lossless, so the black of the redacted square can be compared exactly.
  EXPECT_EQ(cv::imread(output.string()).at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
}

TEST_F(ImageJob, FailuresWriteNothingAndKeepTheEarlierOutput) {
  ASSERT_TRUE(cv::imwrite((dir_ / "photo.png").string(), picture()));
  const fs::path cancel = dir_ / "cancel";
  const Json base = {{"operation", "redact_image"}, {"input_path", (dir_ / "photo.png").string()},
                     {"cancel_file", cancel.string()}};
  const struct {
    const char* name;
    // Run just before the job to set up the failure. The second case only installs a hook: the
    // cancel file appears while the engine is processing, so the job is past its start when it is
    // cancelled.
    std::function<void()> script;
    const char* status;
    const char* message;
  } cases[] = {
      {"no detector could run", [&] { engines_.script->detector_available = false; }, "failed",
       "No detector could run, so the output was not written."},
      {"cancelled while redacting",
       [&] { engines_.script->while_processing = [&] { dir_.write("cancel", "cancel"); }; }, "cancelled",
       "Processing cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir_.write("photo_blurred.png", "earlier");
    // The script and the cancel file outlast a case, so they are put back before the next one sets
    // its own failure. Without this the cancelled case would still have no detector and would fail
    // for the wrong reason. Removing a cancel file that does not exist is no error.
    engines_.script->detector_available = true;
    engines_.script->while_processing = nullptr;
    fs::remove(cancel);
    c.script();
    const auto lines = run_worker(job_line("j", base));
    EXPECT_EQ(result_of(lines, "j")["status"], c.status);
    EXPECT_EQ(result_of(lines, "j")["message"], c.message);
    EXPECT_EQ(testsupport::read_file(output), "earlier");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    // The folder must hold no half-written file either: a name containing ".partial-" would be a
    // temporary output left behind.
    for (const auto& name : names) EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
  }
}

TEST_F(ImageJob, BadInputsFailWithClearMessages) {
  const fs::path text = dir_.write("notes.jpg", "not a picture");
  ASSERT_TRUE(cv::imwrite((dir_ / "photo.png").string(), picture()));
  // None of these three levels exists yet, so the job has to create the whole chain.
  const fs::path nested = dir_ / "new/out/folder";
  const fs::path fifo = dir_ / "waiting.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero.png";
  fs::create_symlink("/dev/zero", zero);
  // The output "./photo.png" differs from the input as text but names the same file, so the check
  // has to compare files and not strings. Its message quotes the path as the request gave it.
  const struct {
    Json request;
    std::string message;
  } cases[] = {
      {{{"input_path", text.string()}, {"settings", {{"export", {{"outputFolder", nested.string()}}}}}},
       "Failed to read image: " + text.string()},
      {{{"input_path", (dir_ / "photo.png").string()}, {"output_path", (dir_ / "./photo.png").string()}},
       "The output path is the input file itself: " + (dir_ / "./photo.png").string()},
      {{{"input_path", (dir_ / "photo.png").string()}, {"settings", {{"export", {{"fileNamePrefix", "../"}}}}}},
       "The file name prefix must not contain a path separator or NUL, nor be \".\" or \"..\"."},
      {{{"settings", Json::object()}}, "The request has no input_path."},
      // Not waited on: a FIFO nobody writes to would hold the worker, the device never ends.
      {{{"input_path", fifo.string()}}, "Failed to read image: " + fifo.string()},
      {{{"input_path", zero.string()}}, "Failed to read image: " + zero.string()},
  };
  for (const auto& c : cases) {
    // The table is const, so the operation common to all the cases is added to a copy.
    Json request = c.request;
    request["operation"] = "redact_image";
    const auto lines = run_worker(job_line("bad", request));
    EXPECT_EQ(result_of(lines, "bad")["message"], c.message);
  }
  EXPECT_TRUE(fs::is_directory(nested));  // made before the input was read
  // The input is still white inside the square, so the job whose output was its own input did not
  // overwrite it.
  EXPECT_EQ(cv::imread((dir_ / "photo.png").string()).at<cv::Vec3b>(10, 10), cv::Vec3b(255, 255, 255));
}

// Pictures made by ffmpeg from five frames of a test pattern, or from its first frame alone.
TEST_F(ImageJob, AnimatedPicturesAreRefusedAndStillOnesRedacted) {
  // One second at 5 frames a second gives the 5 frames that the table and the refusal message
  // count on.
  const std::vector<std::string> pattern = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1"};
  const struct {
    const char* name;
    // Placed between the input and the output path, where ffmpeg applies the options to the
    // output. With none, as for moving.gif, the file's extension picks the format. The
    // one_frame.png case shows that what counts is the number of frames, not the use of the APNG
    // writer.
    std::vector<std::string> encoding;
    long long frames;  // 1: a still picture, redacted
  } cases[] = {
      {"moving.png", {"-plays", "0", "-f", "apng"}, 5},
      {"moving.webp", {"-c:v", "libwebp_anim", "-loop", "0"}, 5},
      {"moving.gif", {}, 5},
      {"one_frame.png", {"-frames:v", "1", "-f", "apng"}, 1},
      {"still.png", {"-frames:v", "1"}, 1},
      {"still.webp", {"-frames:v", "1", "-c:v", "libwebp"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir_ / c.name;
    std::vector<std::string> args = pattern;
    args.insert(args.end(), c.encoding.begin(), c.encoding.end());
    args.push_back(input.string());
    testsupport::make_media(args);
    // The counter is checked directly as well as through the job, so a failure tells whether the
    // count or the job's use of it is wrong.
    EXPECT_EQ(veilcore::picture_frame_count(vsys::read_file_bytes(input)), c.frames);
    const auto lines = run_worker(job_line("p", {{"operation", "redact_image"}, {"input_path", input.string()}}));
    const Json result = result_of(lines, "p");
    const fs::path output = veilcore::output_path_for(Json::object(), input, "redact_image");
    if (c.frames > 1) {
      EXPECT_EQ(result["status"], "failed");
      EXPECT_EQ(result["message"], "Failed to read image: " + input.string() +
                                       " (an animated picture of 5 frames; only still pictures can be redacted)");
      EXPECT_FALSE(fs::exists(output));
    } else {
      EXPECT_EQ(result["status"], "complete") << result.dump();
      EXPECT_EQ(cv::imread(output.string()).size(), cv::Size(64, 48));
    }
  }
}

// A BMP whose header claims a picture wider than the codec library accepts: it raises then.
std::string oversized_bmp() {
  // Writes the lowest `bytes` bytes of a number, lowest first, as BMP stores them: le(24, 2) gives
  // 0x18 0x00.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::uint32_t width = 2000000;
  // BMP rows are padded to a multiple of 4 bytes. Here 2000000 * 3 is 6000000, already such a
  // multiple, and the rounding leaves it as it is.
  const std::uint32_t row = (width * 3 + 3) / 4 * 4;
  // The two headers take 14 and 40 bytes, hence the 54 as the offset of the pixels. The sizes are
  // consistent with the claimed width, 54 + 6000000 in all, though just 64 bytes of pixels follow.
  return "BM" + le(54 + row, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(width, 4) + le(1, 4) + le(1, 2) + le(24, 2) +
         le(0, 4) + le(row, 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) + std::string(64, '\0');
}

// A folder the job cannot create files in; root writes through permissions, but not into /proc.
fs::path read_only_folder(const testsupport::TempDir& dir) {
  if (::geteuid() == 0) return "/proc";
  const fs::path folder = dir.mkdir("read-only");
  // Reading and entering stay allowed, so the folder can still be listed and, being empty, removed
  // when the temporary folder is cleaned up.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  return folder;
}

TEST_F(ImageJob, CodecAndWriteFailuresGiveTheJobsOwnMessages) {
  ASSERT_TRUE(cv::imwrite((dir_ / "photo.png").string(), picture()));
  const fs::path big = dir_.write("big.bmp", oversized_bmp());
  // A folder stands where the output file should go, so putting a file in its place has to fail.
  const fs::path taken = dir_.mkdir("taken.png");
  const struct {
    fs::path input;
    fs::path output;
    std::string message;
  } cases[] = {
      {dir_ / "photo.png", dir_ / "out.nosuchformat", "Failed to write output image: "},
      {dir_ / "photo.png", taken, "Failed to write output image: "},
      {dir_ / "photo.png", read_only_folder(dir_) / "photo_blurred.png", "Failed to write output image: "},
      {big, dir_ / "big_blurred.png", "Failed to read image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const Json request = {{"operation", "redact_image"}, {"input_path", c.input.string()}, {"output_path", c.output.string()}};
    const auto lines = run_worker(job_line("w", request));
    // A read failure names the input and a write failure the output. Nothing may follow the path,
    // since the whole message is compared.
    const fs::path named = c.message.starts_with("Failed to read") ? c.input : c.output;
    EXPECT_EQ(result_of(lines, "w")["message"], c.message + named.string());
  }
  // Apart from the three entries made above there may be just "read-only", which exists when the
  // test does not run as root. An output or temporary file left by one of the failures would show
  // up as a stranger.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
  const std::set<std::string> expected = {"photo.png", "big.bmp", "taken.png"};
  for (const auto& name : names) EXPECT_TRUE(expected.count(name) || name == "read-only") << name;
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_TRUE(fs::is_empty(taken));
}

TEST_F(ImageJob, OneShotBuildsItsOwnEngineAndTheGivenSettingsAreUsed) {
  ASSERT_TRUE(cv::imwrite((dir_ / "photo.png").string(), picture()));
  ProtocolCapture capture;
  const Json request = {{"operation", "redact_image"}, {"input_path", (dir_ / "photo.png").string()}};
  // Called directly, without the worker loop and with no engine passed in, so the job has to build
  // one for itself.
  const Json result = veilcore::process_image(request);
  EXPECT_EQ(result["status"], "complete");
  EXPECT_EQ(engines_.script->engines_made, 1);
  EXPECT_EQ(engines_.script->calls.front(), "1 initialize standard");

  // A given configuration is used as it is (here with debug boxes), its manual regions replaced.
  BlurConfig config{.draw_debug_boxes = true, .manual_blur_regions = {Json{{"type", "rect"}}}};
  Json with_output = request;
  with_output["output_path"] = (dir_ / "boxes.png").string();
  veilcore::process_image(with_output, nullptr, config);
  const cv::Mat boxed = cv::imread((dir_ / "boxes.png").string());
  // Pixel access takes the row first, hence y before x. A plain redaction would leave this corner
  // black; the light grey shows that draw_debug_boxes from the given configuration was honoured.
  EXPECT_EQ(boxed.at<cv::Vec3b>(kSquare.y, kSquare.x), cv::Vec3b(220, 220, 220));  // the dashed box's corner
}

namespace {

// Pictures with colour profiles, made and read by PIL, a reader of the formats apart from ours,
// whose colour management is the colour library's.
// "make <picture> <kind> <profile>": the 64x48 picture with the yellow (200,190,30) of the
// complaint and a white square, saved with a profile of its kind, which is also written out
// alone: "rgb" (an RGB display profile), "large" (one that takes two JPEG segments), "huge" (one
// over 1 MiB) or "grey" (a grey picture's); "given" reads the profile from that file instead.
// "check <source> <output>": what the output's profile holds, as one JSON object.
constexpr const char* kProfiledPictures = R"(
import io, json, struct, sys
import numpy as np
from PIL import Image, ImageCms
def tags(profile):
    count = struct.unpack('>I', profile[128:132])[0]
    found = {}
    for i in range(count):
        sig, at, size = struct.unpack('>4sII', profile[132 + 12 * i:144 + 12 * i])
        found[sig.decode('latin-1')] = profile[at:at + size]
    return found
if sys.argv[1] == 'make':
    path, kind, profile_path = sys.argv[2:5]
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
    if kind in ('large', 'huge'):
        profile = profile + bytes((100000 if kind == 'large' else 2 << 20) - len(profile))
        profile = struct.pack('>I', len(profile)) + profile[4:]
    if kind == 'given':
        profile = open(profile_path, 'rb').read()
    pixels = np.zeros((48, 64, 3), np.uint8)
    pixels[:] = (200, 190, 30)
    pixels[8:24, 8:24] = 255
    image = Image.fromarray(pixels)
    if kind == 'grey':
        profile = profile[:16] + b'GRAY' + profile[20:]
        image = image.convert('L')
    image.save(path, icc_profile=profile, quality=95)
    open(profile_path, 'wb').write(profile)
else:
    output = Image.open(sys.argv[3])
    carried = output.info.get('icc_profile')
    if not carried:
        print(json.dumps({'profile': False}))
        sys.exit(0)
    source = Image.open(sys.argv[2]).info['icc_profile']
    srgb = ImageCms.createProfile('sRGB')
    shown = [ImageCms.profileToProfile(output.convert('RGB'), ImageCms.ImageCmsProfile(io.BytesIO(p)), srgb).tobytes()
             for p in (source, carried)]
    kept = tags(carried)
    print(json.dumps({'profile': True,
                      'description': ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(carried))).strip(),
                      'tags': sorted(kept),
                      'colour_tags_as_stored': all(kept[t] == tags(source).get(t) for t in kept if t not in ('desc', 'cprt')),
                      'same_colours': shown[0] == shown[1],
                      'tracking': b'TRACKING-ID' in open(sys.argv[3], 'rb').read()}))
)";

// With -c, Python puts "-c" itself in sys.argv[0], so the first of `args` is the sys.argv[1] the
// script looks at: "make" or "check".
std::string python_pictures(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kProfiledPictures};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = vsys::run_capture(argv, std::chrono::seconds(60));
  // A function that returns a value cannot use ASSERT, so a failed script is recorded with its
  // error text and the caller carries on with whatever was printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

}  // namespace

TEST_F(ImageJob, APhotoKeepsTheColoursOfItsProfileAndItsPixelsButNothingElseOfIt) {
  const fs::path tracked = dir_.write("tracked.icc", testsupport::display_p3_profile(true));
  const struct {
    const char* name;
    // Passed to the script as its profile kind. For "given" the profile is an input to the script;
    // for the others it is made there.
    const char* kind;
    bool kept;  // false: the output has no profile
  } cases[] = {
      {"phone.jpg", "rgb", true},
      {"print.jpeg", "large", true},
      {"screen.png", "rgb", true},
      {"web.webp", "rgb", true},
      // Display P3 with a long description, a maker and a private tag naming the download.
      {"downloaded.jpg", "given", true},
      {"poster.png", "huge", false},
      // The output is a colour picture, which a grey profile does not describe.
      {"scan.jpg", "grey", false},
  };
  // The tags an output profile may carry besides "desc" and "cprt". These are compared with the
  // source byte for byte, while the other two are left out of that comparison because their text
  // is replaced.
  const std::set<std::string> colour_tags = {"wtpt", "bkpt", "chad", "chrm", "rXYZ", "gXYZ", "bXYZ", "rTRC",
                                             "gTRC", "bTRC", "A2B0", "A2B1", "A2B2", "B2A0", "B2A1", "B2A2"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir_ / c.name;
    // For "given" the script reads tracked.icc and writes the same bytes back. The other kinds get
    // a file named after the picture, such as phone.jpg.icc, so the cases do not overwrite one
    // another's profile.
    const fs::path profile = std::string(c.kind) == "given" ? tracked : dir_ / (std::string(c.name) + ".icc");
    python_pictures({"make", input.string(), c.kind, profile.string()});
    const auto lines = run_worker(job_line("p", {{"operation", "redact_image"}, {"input_path", input.string()}}));
    ASSERT_EQ(result_of(lines, "p")["status"], "complete") << result_of(lines, "p").dump();
    const fs::path output = veilcore::output_path_for(Json::object(), input, "redact_image");

    const Json carried = Json::parse(python_pictures({"check", input.string(), output.string()}));
    // For an output without a profile the script prints this one key, so the others may be read
    // only when c.kept is true.
    EXPECT_EQ(carried["profile"], c.kept);
    if (c.kept) {
      // The same description is expected whatever the source was called, so the source's own text
      // does not reach the output.
      EXPECT_EQ(carried["description"], "RGB colour profile");
      for (const auto& tag : carried["tags"]) {
        EXPECT_TRUE(colour_tags.count(tag.get<std::string>()) || tag == "desc" || tag == "cprt") << tag;
      }
      EXPECT_EQ(carried["colour_tags_as_stored"], true);
      // Both profiles are applied to the same output pixels and converted to sRGB. Equal results
      // mean the reduced profile displays like the full one.
      EXPECT_EQ(carried["same_colours"], true) << "a viewer shows other colours through the carried profile";
      // Searched for in the whole output file and not just in its profile, so a copy kept in other
      // metadata would be found too.
      EXPECT_EQ(carried["tracking"], false);
    }
    // The very pixels the picture has without its profile: read, redacted and encoded as ever.
    cv::Mat expected = cv::imread(input.string());
    cv::rectangle(expected, kSquare, cv::Scalar(0, 0, 0), cv::FILLED);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(output.extension().string(), expected, bytes,
                             veilcore::image_write_params(output, veilcore::DEFAULT_IMAGE_OUTPUT_QUALITY)));
    // The files themselves differ because the output also holds a profile, so decoded pixels are
    // compared. The norm is the largest difference of any channel, and 0.0 allows none. The
    // request sets no quality, which is why the default is used for the expected picture.
    EXPECT_EQ(cv::norm(cv::imread(output.string()), cv::imdecode(bytes, cv::IMREAD_COLOR), cv::NORM_INF), 0.0);
  }
}

TEST(DetectionRequested, AnyDetectorSwitchedOn) {
  // Face detection is on in a default configuration and the other detectors are off, so the next
  // check needs to switch off just that one to leave none.
  EXPECT_TRUE(veilcore::_detection_requested(BlurConfig{}));
  EXPECT_FALSE(veilcore::_detection_requested(BlurConfig{.enable_face_detection = false}));
  EXPECT_TRUE(veilcore::_detection_requested(BlurConfig{.enable_face_detection = false, .enable_head_detection = true}));
  EXPECT_TRUE(veilcore::_detection_requested(BlurConfig{.enable_face_detection = false, .enable_plate_detection = true}));
  // Face detection is still on here, so manual_only has to override the detector switches.
  EXPECT_FALSE(veilcore::_detection_requested(BlurConfig{.manual_only = true}));
}

namespace {

// Every path the processor's system calls created, moved or linked something at, from a trace
// of `strace -f` (its first path argument).
std::vector<std::string> created_paths(const std::string& trace) {
  std::vector<std::string> paths;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // Parts of names cover whole families: "link" also finds linkat, symlink and symlinkat, and
    // "rename" its variants. An open counts only with O_CREAT, so files merely read are left out.
    const bool creates = line.find("O_CREAT") != std::string::npos || line.find("mkdir") != std::string::npos ||
                         line.find("rename") != std::string::npos || line.find("link") != std::string::npos ||
                         line.find("creat(") != std::string::npos;
    const auto open_quote = line.find('"');
    // A call that returned -1 created nothing, so its path is not collected.
    if (!creates || open_quote == std::string::npos || line.find("= -1") != std::string::npos) continue;
    // In openat(AT_FDCWD, "/a/b", ...) the quotes stand at 17 and 22, so 22 - 17 - 1 = 4
    // characters are taken from 18 on, which is /a/b.
    paths.push_back(line.substr(open_quote + 1, line.find('"', open_quote + 1) - open_quote - 1));
  }
  return paths;
}

}  // namespace

// The contents a file named party.jpg may hold, each redacted or refused by the real processor
// while every file it makes is traced: nothing of a picture lands outside the output folder and
// the private runtime folder, where another user of the machine could read or redirect it.
TEST(ImageJobFiles, APictureOfAnyContentIsRedactedOrRefusedWithoutACopyOutsideTheRuntimeFolder) {
  const auto strace = vsys::find_program("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  testsupport::TempDir dir;
  // The runtime and output folders are siblings inside `dir`, and the inputs lie in `dir` itself,
  // so a file made next to an input counts as being outside.
  const fs::path runtime = dir.mkdir("runtime");
  const fs::path out = dir.mkdir("out");
  const cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(30, 190, 200));
  cv::Mat samples;
  // Scales the 8-bit values to floats from 0 to 1, so 190 becomes about 0.745, for the formats
  // below that are written from float samples.
  picture.convertTo(samples, CV_32FC3, 1 / 255.0);
  const struct {
    const char* format;  // the extension the content is written with
    const char* refusal;  // none: redacted
  } cases[] = {
      {".jpg", nullptr}, {".png", nullptr}, {".webp", nullptr}, {".bmp", nullptr}, {".tiff", nullptr},
      {".hdr", "It is in the Radiance HDR format, which is not read."},
      {".pfm", "It is in the portable float map format, which is not read."},
      {".ras", "It is in the Sun Raster format, which is not read."},
      {".exr", "It is in the OpenEXR format, which is not read."},
  };
  std::string jobs;
  for (const auto& c : cases) {
    const std::string format = c.format;
    std::vector<unsigned char> bytes;
    const bool floats = format == ".hdr" || format == ".pfm" || format == ".exr";
    ASSERT_TRUE(cv::imencode(format, floats ? samples : picture, bytes)) << format;
    // The content's format goes into the stem and the extension is .jpg throughout, for example
    // partypng.jpg, so the processor can tell the formats apart only by what the file holds.
    const fs::path input = dir.write("party" + format.substr(1) + ".jpg", std::string(bytes.begin(), bytes.end()));
    jobs += job_line(format, {{"operation", "redact_image"},
                              {"input_path", input.string()},
                              {"output_path", (out / input.filename()).string()}});
  }
  const fs::path trace = dir / "trace";
  vsys::ProcessOptions options;
  options.env_overrides = {{"XDG_RUNTIME_DIR", runtime.string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}};
  // -f takes in the processor's threads and child processes, whose files count too. -o sends the
  // trace to a file, which keeps it out of the protocol lines read from the output below.
  const auto run = vsys::run_capture({strace->string(), "-f", "-qq", "-o", trace.string(), "-e",
                                      "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,"
                                      "symlink,symlinkat",
                                      (testsupport::binary_dir() / "processor" / "VellumoProcessor").string(),
                                      "--worker"},
                                     std::chrono::seconds(300), jobs, options);
  // Where tracing is not permitted, strace fails with its own prefix and the test is skipped. Any
  // other failure is the processor's and fails the test.
  if (run.exit_code != 0 && run.err.starts_with("strace: ")) GTEST_SKIP() << "strace cannot trace here: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::map<std::string, Json> results;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const Json parsed = Json::parse(line);
    // Results have no "type", so events are dropped here. The job ids are the formats, which the
    // loop below uses as keys.
    if (!parsed.contains("type") && parsed.contains("job_id")) results[parsed["job_id"]] = parsed;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const Json& result = results[c.format];
    const fs::path input = dir / ("party" + std::string(c.format).substr(1) + ".jpg");
    if (c.refusal) {
      EXPECT_EQ(result["message"], "Failed to read image: " + input.string() + ". " + c.refusal);
    } else {
      EXPECT_EQ(result["status"], "complete") << result.dump();
      EXPECT_EQ(cv::imread((out / input.filename()).string()).size(), cv::Size(64, 48));
    }
  }
  const std::vector<std::string> created = created_paths(testsupport::read_file(trace));
  // With an empty list the loop below would pass without having checked anything.
  EXPECT_FALSE(created.empty()) << "the trace saw nothing, not even the outputs";
  for (const auto& path : created) {
    // The slash added to each folder stops a sibling whose name merely begins the same, such as
    // "outside" next to "out", from passing.
    EXPECT_TRUE(path.starts_with(runtime.string() + "/") || path.starts_with(out.string() + "/")) << path;
  }
}

namespace {

// A grey PNG of one bit a pixel, `side` pixels square, all black: its rows deflate to almost
// nothing, so a few hundred kilobytes declare and hold gigabytes of colour pixels.
std::string black_png(std::uint32_t side) {
  // PNG stores its numbers highest byte first, the reverse of the BMP helper above.
  const auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A chunk's length counts its data alone, while its checksum also covers the four letters of the
  // type.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be(static_cast<std::uint32_t>(data.size())) + body +
           be(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  // The bytes after the two sides are bit depth 1, colour type 0 for grey, and zeros for
  // compression, filter and interlace. The explicit length of 5 is needed because the text
  // contains NULs.
  const std::string header = be(side) + be(side) + std::string("\x01\x00\x00\x00\x00", 5);
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  // For a side of 30000 this is 1 + 30007 / 8 = 3751 bytes. One row serves for the whole picture,
  // since its rows are identical.
  const std::string row(1 + (side + 7) / 8, '\0');  // filter byte, then the bits
  std::string compressed;
  char buffer[1 << 16];
  // Runs one round more than there are rows: the round where y equals side feeds no input and
  // finishes the stream.
  for (std::uint32_t y = 0; y <= side; ++y) {
    const bool last = y == side;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room. Only then has the row been consumed and may the next one be set.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", compressed) + chunk("IEND", "");
}

}  // namespace

// Read whole or decoded, either would take gigabytes; both are refused before, naming the size.
TEST(ImageJobFiles, APictureFilePastItsBoundOrDeclaringTooManyPixelsIsRefusedWithLittleMemory) {
  // The declared picture has 900 million pixels. If the limit were raised past that, this case
  // would no longer test a refusal, so the test stops here.
  ASSERT_LT(veilcore::MOST_PICTURE_PIXELS, 30000ull * 30000ull);
  testsupport::TempDir dir;
  const fs::path runtime = dir.mkdir("runtime");
  // A real picture and then a hole: no disk taken, but its size is the descriptor's word.
  cv::Mat small(64, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  ASSERT_TRUE(cv::imwrite((dir / "sparse.jpg").string(), small));
  const std::uint64_t sparse_size = 3 * veilcore::MOST_PICTURE_FILE_BYTES;
  fs::resize_file(dir / "sparse.jpg", sparse_size);
  const fs::path declared = dir.write("declared.png", black_png(30000));
  // The file is small on disk, so what makes it too large is the pixels it declares.
  ASSERT_LT(fs::file_size(declared), 512u * 1024u);

  // A process of its own, so that the peak measured at the end belongs to the worker and not to
  // the test program, which built these pictures.
  job_test_support::WorkerProcess worker({{"XDG_RUNTIME_DIR", runtime.string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  const struct {
    fs::path input;
    std::string reason;
  } cases[] = {
      {dir / "sparse.jpg", "The file is " + std::to_string(sparse_size) + " bytes (" + std::to_string(sparse_size >> 20) +
                               " MiB), more than the " + std::to_string(veilcore::MOST_PICTURE_FILE_BYTES) + " bytes (" +
                               std::to_string(veilcore::MOST_PICTURE_FILE_BYTES >> 20) + " MiB) a picture may have."},
      {declared, "It declares 30000x30000 pixels, more than the " +
                     std::to_string(veilcore::MOST_PICTURE_PIXELS / 1000000) + " megapixels a picture may have."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The result is the last line of a job. The same worker takes both pictures, so one reading of
    // its peak afterwards covers the two.
    const Json result = worker.run("big", {{"operation", "redact_image"}, {"input_path", c.input.string()}}).back();
    EXPECT_EQ(result["message"], "Failed to read image: " + c.input.string() + ". " + c.reason);
  }
  // The worker with its models loaded and warmed takes about 200 MB; either picture would take
  // over a gigabyte.
  EXPECT_LT(worker.peak_resident_bytes(), 512ull << 20);
}

// A full disk is named as the reason, after the message the job always gives.
TEST(ImageJobFiles, AFullOutputFolderIsNamedAsTheReasonTheOutputWasNotWritten) {
  testsupport::TempDir dir;
  ASSERT_TRUE(cv::imwrite((dir / "photo.png").string(), picture()));
  const fs::path full = dir.mkdir("full");
  const fs::path output = full / "photo_blurred.png";
  // The input and the runtime folder lie outside the full folder, so the output is what runs out
  // of space.
  const auto run = job_test_support::run_in_full_folder(
      full, {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--worker"},
      job_line("full", {{"operation", "redact_image"},
                        {"input_path", (dir / "photo.png").string()},
                        {"output_path", output.string()}}),
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  // Without an output the full folder could not be set up here, and the helper's own reason is
  // given for skipping.
  if (!run.out) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(job_test_support::result_message(*run.out, "full"),
            "Failed to write output image: " + output.string() + ". There is not enough space in " + full.string() +
                ".");
}
