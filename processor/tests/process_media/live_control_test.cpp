/*
 * Checks how read_live_recording_control turns a control file into a LiveRecordingControl, or into
 * an empty optional when the file can't be used. The two outcomes differ: a readable object with
 * no usable field yields a control at its defaults, while unusable text, a missing path or
 * anything but a regular file yields no value. Each test works in its own temporary folder and
 * hands the reader a path, so both the opening of the file and the parsing are exercised.
 */
#include "process_media/live_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "testsupport.h"

namespace fs = std::filesystem;
using namespace veilcore;

namespace {

// A control with the fields `set` chooses; the rest at their defaults.
LiveRecordingControl control(const std::function<void(LiveRecordingControl&)>& set = {}) {
  LiveRecordingControl c;
  // An empty std::function throws when called, and the default argument is one.
  if (set) set(c);
  return c;
}

// Every call reuses the name control.json, so a document must be read before the next is written.
std::optional<LiveRecordingControl> read_text(const testsupport::TempDir& dir, const std::string& text) {
  return read_live_recording_control(dir.write("control.json", text).string());
}

}  // namespace

TEST(LiveControlReader, FieldsAndTheirCoercions) {
  testsupport::TempDir dir;
  struct Case {
    const char* document;
    LiveRecordingControl expected;
  };
  const Json s = Json::parse(R"({"blur": {"blurType": "pixelated"}})");
  // The flags go by truthiness: the string "false" switches recording on, the number 0 leaves it
  // off. A blank output_dir counts as unset. An empty string or empty enterprise_payload under the
  // snake_case key lets the camelCase key supply the value, but a null virtual_camera_revision
  // does not: it hides "9-9" and the field stays at its default. An empty settings object is kept,
  // unlike an empty enterprise_payload.
  const Case cases[] = {
      {R"({"recording":false,"virtual_camera":true,"virtual_camera_revision":"17-0"})",
       control([&](auto& c) { c.virtual_camera_enabled = true; c.virtual_camera_revision = Json("17-0"); })},
      {R"({"recording":true})", control([&](auto& c) { c.enabled = true; })},
      {R"({"recording":"false"})", control([&](auto& c) { c.enabled = true; })},
      {R"({"recording":0})", control()},
      {R"({"recording":true,"output_dir":"  /rec/here  "})", control([&](auto& c) { c.enabled = true; c.output_dir = "/rec/here"; })},
      {R"({"output_dir":"   "})", control()},
      {R"({"output_dir":"","outputDir":"/other"})", control([&](auto& c) { c.output_dir = "/other"; })},
      {R"({"output_dir":null})", control()},
      {R"({"settings":{}})", control([&](auto& c) { c.settings = Json::object(); })},
      {R"({"settings":[1]})", control()},
      {R"({"settings":{"blur": {"blurType": "pixelated"}}})", control([&](auto& c) { c.settings = s; })},
      {R"({"enterprise_payload":{},"enterprisePayload":{"a":1}})", control([&](auto& c) { c.enterprise_payload = Json{{"a", 1}}; })},
      {R"({"enterprise_payload":{}})", control()},
      {R"({"settings_revision":"","settingsRevision":"5-1"})", control([&](auto& c) { c.settings_revision = Json("5-1"); })},
      {R"({"settings_revision":7})", control([&](auto& c) { c.settings_revision = Json(7); })},
      {R"({"virtual_camera_revision":null,"virtualCameraRevision":"9-9"})", control()},
      {R"({"virtualCameraRevision":"9-9","virtualCamera":1})",
       control([&](auto& c) { c.virtual_camera_enabled = true; c.virtual_camera_revision = Json("9-9"); })},
      {R"({"recording":true,"unknown":"kept by the app, ignored here"})", control([&](auto& c) { c.enabled = true; })},
  };
  for (const auto& c : cases) {
    const auto read = read_text(dir, c.document);
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(read) << c.document;
    EXPECT_EQ(*read, c.expected) << c.document;
  }
}

TEST(LiveControlReader, NoChangeForEveryUnusableFile) {
  testsupport::TempDir dir;
  // Half of these 36 bytes is {"recording":true, so a parser that tolerated a cut-off document
  // would switch recording on.
  const std::string whole = R"({"recording":true,"output_dir":"/x"})";
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"empty", ""},
      {"half a document", whole.substr(0, whole.size() / 2)},
      {"byte-order mark", "\xEF\xBB\xBF" + whole},
      {"top-level array", "[1,2]"},
      {"not UTF-8", "{\"output_dir\":\"\xFF\"}"},
      {"two documents", whole + whole},
  };
  for (const auto& [name, text] : texts) EXPECT_FALSE(read_text(dir, text)) << name;
  EXPECT_FALSE(read_live_recording_control(std::nullopt));
  EXPECT_FALSE(read_live_recording_control(std::string()));
  EXPECT_FALSE(read_live_recording_control((dir / "missing.json").string()));
  EXPECT_FALSE(read_live_recording_control(dir.mkdir("folder.json").string()));

  // A planted link is never followed, whatever it points at.
  const fs::path real = dir.write("real.json", whole);
  fs::create_symlink(real, dir / "link.json");
  EXPECT_FALSE(read_live_recording_control((dir / "link.json").string()));
  // Read directly, the same file is accepted, so the refusal above is due to the link and not to
  // the content.
  EXPECT_TRUE(read_live_recording_control(real.string()));

  // A rewrite renamed into place is read whole.
  const fs::path control = dir.write("control.json", R"({"recording":false})");
  const fs::path next = dir.write("next.json", whole);
  // Within one folder, rename swaps the file in a single step, so a reader meets either the old
  // document or the new one.
  fs::rename(next, control);
  EXPECT_EQ(read_live_recording_control(control.string())->output_dir, "/x");
}

TEST(LiveControlReader, OnlyARegularFileIsRead) {
  testsupport::TempDir dir;
  // A FIFO holding a whole document whose writer is done: read, it would steer the session.
  const fs::path fifo = dir / "control.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end has to be opened first and without blocking: opening a FIFO for writing waits
  // until a reader exists. Kept open, it also preserves the written bytes after the writer closes.
  const int keeper = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string whole = R"({"recording":true,"output_dir":"/x"})";
  ASSERT_EQ(::write(writer, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  ::close(writer);
  // The keeper is still open here, so the document is waiting in the pipe and the refusal can't
  // come from an empty read.
  EXPECT_FALSE(read_live_recording_control(fifo.string()));
  ::close(keeper);

  EXPECT_FALSE(read_live_recording_control(std::string("/dev/null")));
}
