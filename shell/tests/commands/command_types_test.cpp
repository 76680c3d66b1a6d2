/*
 * Checks how JSON text from the page becomes request records and how reply records become JSON
 * text again. In the first half, a table pairs a reader with an input text; the input is parsed
 * into a document, read into a record, and flattened back to JSON, so fields and errors can be
 * compared the same way. A second test looks at the document itself, which remembers repeated keys
 * that the parsed value no longer shows. The last test goes the other way and compares written
 * replies, mostly character by character, so a changed key name, key order or null shows up as a
 * failure.
 */
#include "commands/command_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using vellumo::Json;
using vellumo::JsonDocument;

// An empty optional turns into JSON null, so a row can write null for it. A key that was left out
// and a key sent as null therefore look the same in the result, which is what the two mediaId rows
// for the job request rely on.
Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Each reader's result in one comparable form: the fields it read as JSON, or its error.
using Reader = std::function<Json(const JsonDocument&)>;

// The document is passed along with its root because the parsed value keeps just the last of two
// equal keys; whether a key came twice has to be asked of the document. settings and payload go in
// unconverted, as they are JSON values already and show as null when the request had none.
const Reader job = [](const JsonDocument& d) {
  const auto r = vellumo::read_processing_job_request(d, d.root());
  return Json{{"operation", r.operation}, {"mediaId", or_null(r.media_id)}, {"settings", r.settings}, {"payload", r.payload}};
};
const Reader source = [](const JsonDocument& d) {
  const auto r = vellumo::read_live_source_request(d, d.root());
  return Json{{"sourceType", r.source_type}, {"url", or_null(r.url)}};
};
// virtualCameraEnabled is a plain boolean here, not an optional, so a request without it is
// indistinguishable from one that sent false.
const Reader session = [](const JsonDocument& d) {
  const auto r = vellumo::read_live_session_request(d, d.root());
  return Json{{"sourceType", r.source_type}, {"url", or_null(r.url)}, {"settings", r.settings},
              {"payload", r.payload}, {"recordingFolder", or_null(r.recording_folder)},
              {"virtualCameraEnabled", r.virtual_camera_enabled}};
};
// settings has to be present but may be null: {"sessionId":"local-1"} ends in a missing field
// error, while the same object with "settings":null is read. payload may be left out and then
// shows as null.
const Reader live_settings = [](const JsonDocument& d) {
  const auto r = vellumo::read_live_settings_request(d, d.root());
  return Json{{"sessionId", r.session_id}, {"settings", r.settings}, {"payload", r.payload}};
};
const Reader save_as = [](const JsonDocument& d) {
  const auto r = vellumo::read_save_output_as_request(d, d.root());
  return Json{{"sourcePath", r.source_path}, {"suggestedName", or_null(r.suggested_name)}};
};
const Reader feedback = [](const JsonDocument& d) {
  const auto r = vellumo::read_feedback_request(d, d.root());
  return Json{{"email", or_null(r.email)}, {"message", r.message}};
};
// note goes in without or_null because it is text even when the request lacks it: absent gives "",
// whereas an explicit null is refused as a wrong type.
const Reader report = [](const JsonDocument& d) {
  const auto r = vellumo::read_detection_feedback_request(d, d.root());
  return Json{{"sourcePath", r.source_path}, {"issueType", r.issue_type}, {"targetType", r.target_type},
              {"note", r.note}, {"consent", r.consent}, {"consentVersion", r.consent_version}};
};
// checksum follows the same rule as note in a report: leaving it out gives an empty string, and
// null is an error.
const Reader download = [](const JsonDocument& d) {
  const auto r = vellumo::read_update_download_request(d, d.root());
  return Json{{"downloadUrl", r.download_url}, {"checksum", r.checksum}};
};

// Turns a refused record into a value, so that rows for good and bad input share one comparison.
// No reader above produces a key called "error", so a failure cannot be mistaken for a record that
// was read. Exceptions other than InvalidRecord are not turned into a row's result; they leave the
// test body and the remaining rows do not run.
Json outcome(const Reader& read, const std::string& text) {
  try {
    // The temporary document lives until the reader has returned, and the Json handed back holds
    // its own values, so nothing refers to the document afterwards.
    return read(JsonDocument(text));
  } catch (const vellumo::InvalidRecord& error) {
    return Json{{"error", error.what()}};
  }
}

}  // namespace

// A record may arrive as an object with named fields or as an array with its fields by position.
// The rows cover both forms for the same rules: what may be absent, what may be null, which types
// fit, and the exact error text otherwise.
TEST(CommandTypes, RequestRecordsReadAsObjectsOrOneElementPerField) {
  struct Case {
    const char* what;
    // A reference is enough because the readers are constants at namespace scope and outlive the
    // table.
    const Reader& read;
    const char* text;
    const char* expected;  // the fields read, or {"error": ...}
  };
  // Arrays are checked by length first of all by example: a job takes exactly 4 elements, so 1 and
  // 5 are refused, and optional fields are filled with null instead of being dropped. A report
  // needs all 6 even though its object form may omit note. A download takes 1 to 2, because its
  // last field, checksum, may be left off. Repeated keys are an error for a known field, are
  // ignored for an unknown one, and inside settings the last value wins, so {"a":1,"a":2} reads as
  // {"a":2}.
  const std::vector<Case> cases = {
      {"operation only", job, R"({"operation":"redact_image"})",
       R"({"operation":"redact_image","mediaId":null,"settings":null,"payload":null})"},
      {"mediaId null is absent", job, R"({"operation":"redact_image","mediaId":null})",
       R"({"operation":"redact_image","mediaId":null,"settings":null,"payload":null})"},
      {"every field", job, R"({"payload":{"input_path":"/a.jpg"},"settings":[1],"mediaId":"m","operation":"redact_image"})",
       R"({"operation":"redact_image","mediaId":"m","settings":[1],"payload":{"input_path":"/a.jpg"}})"},
      {"operation missing", job, R"({"mediaId":"a"})", R"({"error":"missing field `operation`"})"},
      {"a string where the record goes", job, R"("redact_image")",
       R"({"error":"invalid type: string, expected ProcessingJobRequest as an object or an array"})"},
      {"an unknown key is ignored", source, R"({"sourceType":"rtsp","url":"rtsp://h/s","token":{"a":1}})",
       R"({"sourceType":"rtsp","url":"rtsp://h/s"})"},
      {"settings required", live_settings, R"({"sessionId":"local-1"})", R"({"error":"missing field `settings`"})"},
      {"settings null allowed", live_settings, R"({"sessionId":"local-1","settings":null})",
       R"({"sessionId":"local-1","settings":null,"payload":null})"},
      {"array of 1 of 4", job, R"(["redact_image"])",
       R"({"error":"invalid length 1, expected ProcessingJobRequest as an array of 4 elements"})"},
      {"array of 4", job, R"(["redact_image",null,{"a":1},null])",
       R"({"operation":"redact_image","mediaId":null,"settings":{"a":1},"payload":null})"},
      {"array of 5 of 4", job, R"(["redact_image",null,null,null,null])",
       R"({"error":"invalid length 5, expected ProcessingJobRequest as an array of 4 elements"})"},
      {"null for a required element", job, R"([null,null,null,null])",
       R"({"error":"invalid type: null for field `operation`, expected a string"})"},
      {"a number as sourcePath", save_as, R"({"sourcePath":5})",
       R"({"error":"invalid type: number for field `sourcePath`, expected a string"})"},
      {"a duplicated field", job, R"({"operation":"redact_image","mediaId":"a","mediaId":"b"})",
       R"({"error":"duplicate field `mediaId`"})"},
      {"a duplicated unknown key is ignored", save_as, R"({"sourcePath":"/o.mp4","x":1,"x":2})",
       R"({"sourcePath":"/o.mp4","suggestedName":null})"},
      {"inside an any value the last duplicate wins", job, R"({"operation":"o","settings":{"a":1,"a":2}})",
       R"({"operation":"o","mediaId":null,"settings":{"a":2},"payload":null})"},
      {"virtual camera absent is off", session, R"({"sourceType":"webcam","url":"0"})",
       R"({"sourceType":"webcam","url":"0","settings":null,"payload":null,"recordingFolder":null,"virtualCameraEnabled":false})"},
      {"every session field", session, R"(["rtsp","rtsp://h/s",{"s":1},{"p":2},"/rec",true])",
       R"({"sourceType":"rtsp","url":"rtsp://h/s","settings":{"s":1},"payload":{"p":2},"recordingFolder":"/rec","virtualCameraEnabled":true})"},
      {"a text flag", session, R"({"sourceType":"webcam","virtualCameraEnabled":"true"})",
       R"({"error":"invalid type: string for field `virtualCameraEnabled`, expected a boolean"})"},
      {"feedback without an address", feedback, R"({"message":"hi","email":null})", R"({"email":null,"message":"hi"})"},
      {"feedback as a pair", feedback, R"(["a@b.example","hi"])", R"({"email":"a@b.example","message":"hi"})"},
      {"feedback without its message", feedback, R"({"email":"a@b.example"})", R"({"error":"missing field `message`"})"},
      {"feedback as text", feedback, R"("hi")",
       R"({"error":"invalid type: string, expected struct FeedbackRequest as an object or an array"})"},
      {"a report without a note", report,
       R"({"sourcePath":"/a.png","issueType":"false_positive","targetType":"face","consent":true,"consentVersion":"v"})",
       R"({"sourcePath":"/a.png","issueType":"false_positive","targetType":"face","note":"","consent":true,"consentVersion":"v"})"},
      {"a report whose note is null", report,
       R"({"sourcePath":"/a.png","issueType":"x","targetType":"face","note":null,"consent":true,"consentVersion":"v"})",
       R"({"error":"invalid type: null for field `note`, expected a string"})"},
      {"a report as six values", report, R"(["/a.png","false_negative","plate","n",false,"v"])",
       R"({"sourcePath":"/a.png","issueType":"false_negative","targetType":"plate","note":"n","consent":false,"consentVersion":"v"})"},
      {"a report of five values", report, R"(["/a.png","false_negative","plate",false,"v"])",
       R"({"error":"invalid length 5, expected struct DetectionFeedbackRequest as an array of 6 elements"})"},
      {"a download without checksum", download, R"({"downloadUrl":"x"})", R"({"downloadUrl":"x","checksum":""})"},
      {"a download as one value", download, R"(["x"])", R"({"downloadUrl":"x","checksum":""})"},
      {"a download as two values", download, R"(["x","sha"])", R"({"downloadUrl":"x","checksum":"sha"})"},
      {"a download of three values", download, R"(["x","sha","more"])",
       R"({"error":"invalid length 3, expected struct UpdateDownloadRequest as an array of 1 to 2 elements"})"},
      {"a download whose checksum is null", download, R"({"downloadUrl":"x","checksum":null})",
       R"({"error":"invalid type: null for field `checksum`, expected a string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected text is parsed before comparing, so its spacing does not matter but its types
    // do: null, "" and false are three different results.
    EXPECT_EQ(outcome(c.read, c.text), Json::parse(c.expected));
  }
}

// Repeats are recorded per object and not per key name, and they describe the objects that are
// still in the parsed tree.
TEST(CommandTypes, ADocumentKnowsTheKeysEachObjectRepeated) {
  // Three repeats are in this text: "a" in the root, "x" inside the first "a", and "k" in the
  // second list element. The second "a" replaces the first, so the object that held the two "x"
  // keys is gone from the tree.
  const JsonDocument document(R"({"a":{"x":1,"x":2},"list":[{"k":1},{"k":2,"k":3}],"a":{"y":1}})");
  const Json& root = document.root();
  EXPECT_TRUE(document.key_repeated(root, "a"));
  EXPECT_FALSE(document.key_repeated(root, "list"));
  EXPECT_EQ(root["a"], Json::parse(R"({"y":1})"));
  EXPECT_FALSE(document.key_repeated(root["a"], "x")) << "the replaced object left no note behind";
  // Both list elements use the key "k", but just the second has it twice. Asking each in turn
  // shows that one object's repeat does not leak into its neighbour.
  EXPECT_FALSE(document.key_repeated(root["list"][0], "k"));
  EXPECT_TRUE(document.key_repeated(root["list"][1], "k"));
  EXPECT_EQ(root["list"][1]["k"], 3);
  // Text that ends too early is refused by the constructor itself, so a document that exists has
  // been parsed completely.
  EXPECT_THROW(JsonDocument(R"({"a":)"), vsys::ValueError);
}

TEST(CommandTypes, RepliesAreCompactWithEveryKeyInOrder) {
  // Just three texts are set, so the expected reply also pins the defaults: ok is false, progress
  // is written as 0.0, and everything unset appears as null instead of being left out.
  vellumo::ProcessingJob empty;
  empty.job_id = "local-1";
  empty.operation = "redact_image";
  empty.status = "running";
  EXPECT_EQ(vellumo::write_reply(empty),
            R"({"ok":false,"jobId":"local-1","operation":"redact_image","status":"running","progress":0.0,)"
            R"("mediaId":null,"settings":null,"payload":null,"message":null,"framesProcessed":null,)"
            R"("framesWritten":null,"totalFrames":null,"processingFps":null,"elapsedSeconds":null,)"
            R"("remainingSeconds":null,"regionsProcessed":null,"batchIndex":null,"batchTotal":null,)"
            R"("currentMediaId":null,"currentItemName":null,"itemOperation":null})");

  vellumo::ProcessingJob full = empty;
  full.ok = true;
  full.progress = 0.5;
  full.settings = Json::parse(R"({"b":1,"a":2})");
  // The largest 64-bit count, 18446744073709551615, fits neither a signed 64-bit integer nor a
  // double exactly, so it comes back unchanged only if the writer keeps it as an unsigned integer.
  full.frames_processed = std::numeric_limits<std::uint64_t>::max();
  // JSON has no way to write NaN, so the reply must carry null here for the text to remain
  // parseable.
  full.processing_fps = std::nan("");
  full.batch_index = 2;
  // The byte c3 opens a two-byte UTF-8 character whose second byte is missing. The writer must
  // neither throw nor emit it raw; the check below expects the replacement character U+FFFD, bytes
  // ef bf bd, in its place.
  full.current_item_name = "caf\xc3";  // cut in the middle of a character
  const Json written = Json::parse(vellumo::write_reply(full));
  EXPECT_EQ(written["framesProcessed"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(written["processingFps"].is_null());
  EXPECT_EQ(written["batchIndex"], 2);
  EXPECT_EQ(written["settings"], full.settings);
  EXPECT_EQ(written["currentItemName"], "caf\xef\xbf\xbd");
  // The 21 keys are the same ones listed in the empty reply above, so setting values neither adds
  // nor removes a key.
  EXPECT_EQ(written.size(), 21u);

  EXPECT_EQ(vellumo::write_reply(vellumo::SelectedMediaFile{"/m/clip.mp4", "clip.mp4", "video", 1234, std::nullopt}),
            R"({"path":"/m/clip.mp4","name":"clip.mp4","kind":"video","size":1234,"mimeType":null})");
  EXPECT_EQ(vellumo::write_reply(vellumo::BackendStatus{true, "ready", std::nullopt}),
            R"({"ok":true,"status":"ready","message":null})");
  EXPECT_EQ(vellumo::write_reply(vellumo::OutputFileActionResult{false, "missing", "/o.mp4", "Gone."}),
            R"({"ok":false,"status":"missing","path":"/o.mp4","message":"Gone."})");

  // runtime and selfUpdateMode are not set here, yet both appear in the reply as "webshell". The
  // order of the keys is the writer's own and does not follow the assignments below.
  vellumo::RuntimeSnapshot snapshot;
  snapshot.platform = "linux";
  snapshot.app_version = "2.1.11";
  snapshot.backend_mode = "native";
  snapshot.can_use_native_processing = true;
  snapshot.processing_device = vellumo::ProcessingDevice{"cpu", "CPU", "CPUExecutionProvider"};
  snapshot.virtual_camera_available = true;
  EXPECT_EQ(vellumo::write_reply(snapshot),
            R"({"runtime":"webshell","platform":"linux","appVersion":"2.1.11","canUseNativeProcessing":true,)"
            R"("backendMode":"native","processingDevice":{"kind":"cpu","name":"CPU","provider":"CPUExecutionProvider"},)"
            R"("virtualCameraAvailable":true,"selfUpdateMode":"webshell"})");
}
