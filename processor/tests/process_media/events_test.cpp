/*
 * Checks the JSON lines a worker writes while it processes media and the requests it acts on.
 * Events, progress reports and final results are mostly compared as exact text, so member order,
 * spacing and number format all belong to the contract. ProtocolCapture hands back what was
 * written, while protocol_json gives the same text form for a single value. The active job id
 * persists from one call to the next, so where it is set among the events decides what they carry.
 * Cancel checks and request reading run against real entries in a temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "job_test_support.h"
#include "process_media/events.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using job_test_support::ProtocolCapture;
using veilcore::Json;

namespace {

struct SerialiserCase {
  const char* name;
  Json value;
  const char* expected;
};

}  // namespace

TEST(ProtocolJson, WritesTheProtocolTextForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Floats keep a decimal point, so 5.0 stays distinct from an integer. Plain notation holds at
  // 0.0001 and 1e15, while 0.00001 and 1e16 take an exponent of at least two digits. NaN and the
  // infinities become null because JSON has no number for them. For the emoji, U+1F600 less
  // 0x10000 is 0xF600, whose upper ten bits give d83d and lower ten de00. The ill-formed row
  // splits its literal after \xFF, since the hex escape would otherwise swallow the b.
  const SerialiserCase cases[] = {
      {"separators and order", Json{{"type", "event"}, {"event", "progress"}, {"progress", 50.0}},
       R"({"type": "event", "event": "progress", "progress": 50.0})"},
      {"insertion order kept", Json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
      {"nesting", Json{{"a", Json::array({1, Json{{"b", nullptr}}})}, {"c", true}, {"d", Json::array()}, {"e", Json::object()}},
       R"({"a": [1, {"b": null}], "c": true, "d": [], "e": {}})"},
      {"latin letter", "caf\xC3\xA9", R"("caf\u00e9")"},
      {"emoji as surrogate pair", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"quote, backslash, slash", "\"\\/", R"("\"\\/")"},
      {"ill-formed UTF-8", "a\xFF" "b", R"("a\ufffdb")"},
      {"integer", -3, "-3"},
      {"large unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"whole float", 5.0, "5.0"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"fraction", 37.5, "37.5"},
      {"shortest round trip", 0.1, "0.1"},
      {"long fraction", 16.666666666666668, "16.666666666666668"},
      {"smallest plain", 0.0001, "0.0001"},
      {"exponent below 1e-4", 0.00001, "1e-05"},
      {"exponent with digits", 1.2345e-7, "1.2345e-07"},
      {"largest plain", 1e15, "1000000000000000.0"},
      {"exponent from 1e16", 1e16, "1e+16"},
      {"three-digit exponent", -1.5e300, "-1.5e+300"},
      {"NaN as null", nan, "null"},
      {"infinity as null", inf, "null"},
      {"minus infinity as null", Json::array({-inf}), "[null]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veilcore::protocol_json(c.value), c.expected) << c.name;
  }
  // Sorting reaches into nested objects: b moves before y inside z, just as a moves before z
  // outside.
  EXPECT_EQ(veilcore::protocol_json(Json{{"z", Json{{"y", 1}, {"b", 2}}}, {"a", 0}}, /*sort_keys=*/true),
            R"({"a": 0, "z": {"b": 2, "y": 1}})");
}

TEST(ProtocolStream, EachLineEndsWithOneLineFeed) {
  ProtocolCapture capture;
  veilcore::write_protocol_line(Json{{"ok", true}});
  // A line feed inside a value is written as a backslash and an n, so a reader can split the
  // stream at line feeds and get one whole message each time.
  veilcore::write_protocol_line(Json{{"text", "line\nbreak"}});
  EXPECT_EQ(capture.text(), "{\"ok\": true}\n{\"text\": \"line\\nbreak\"}\n");
}

TEST(EmitEvent, AddsTheActiveJobIdLastUnlessThePayloadHasOne) {
  ProtocolCapture capture;
  veilcore::_emit_event("worker_ready", Json{{"status", "ready"}});
  veilcore::_set_active_job_id("j1");
  veilcore::_emit_event("started", Json{{"operation", "redact_image"}});
  // A job_id in the payload wins over the active j1 and keeps its own place before fps; it is
  // neither overwritten nor written twice.
  veilcore::_emit_event("live_frame", Json{{"job_id", "own"}, {"fps", 30.0}});
  // Clearing the id stops the addition, so the last event ends with its own payload.
  veilcore::_set_active_job_id(std::string());
  veilcore::_emit_event("started", Json{{"operation", ""}});
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 R"({"type": "event", "event": "worker_ready", "status": "ready"})",
                                 R"({"type": "event", "event": "started", "operation": "redact_image", "job_id": "j1"})",
                                 R"({"type": "event", "event": "live_frame", "job_id": "own", "fps": 30.0})",
                                 R"({"type": "event", "event": "started", "operation": ""})",
                             }));
}

TEST(EmitProgress, MapsIntoTheBatchRangeAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Json plain = Json::object();
  // Places a batch item within the whole batch's progress: the result is base + span * progress /
  // 100. With base 25, span 25 and progress 50 that gives 37.5. The thirds are written as the
  // nearest doubles, so the last item at 100 lands on exactly 100.0.
  const auto item = [](double base, double span) { return Json{{"_progress_base", base}, {"_progress_span", span}}; };
  struct Case {
    const char* name;
    // Both keys are needed for the mapping: a base of 25 without a span leaves 50 at 50.0.
    Json request;
    // Held as Json because callers may pass integers, floats or numeric text, even with spaces
    // around it. NaN must come out as 100.0 and minus infinity as 0.0, so the line still holds a
    // number, not null.
    Json progress;
    const char* expected;
  } cases[] = {
      {"above 100", plain, 150, "100.0"},
      {"below 0", plain, -5, "0.0"},
      {"integer", plain, 20, "20.0"},
      {"numeric text", plain, " 12.5 ", "12.5"},
      {"NaN", plain, nan, "100.0"},
      {"minus infinity", plain, -std::numeric_limits<double>::infinity(), "0.0"},
      {"base without span", Json{{"_progress_base", 25.0}}, 50, "50.0"},
      {"first of three at 100", item(0.0, 33.333333333333336), 100, "33.333333333333336"},
      {"second of three at 0", item(33.33333333333333, 33.333333333333336), 0, "33.33333333333333"},
      {"second of three at 50", item(33.33333333333333, 33.333333333333336), 50, "50.0"},
      {"third of three at 100", item(66.66666666666666, 33.333333333333336), 100, "100.0"},
      {"numeric text base", Json{{"_progress_base", "25"}, {"_progress_span", 25}}, 50, "37.5"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps its text to a single line; parsing two JSON documents at
    // once would fail.
    ProtocolCapture capture;
    veilcore::_emit_progress(c.request, "redact_video", c.progress);
    const Json line = Json::parse(capture.text());
    EXPECT_EQ(veilcore::protocol_json(line["progress"]), c.expected) << c.name;
  }
}

TEST(EmitProgress, CarriesTheEventContextBeforeProgressAndTheCallerMembersAfter) {
  ProtocolCapture capture;
  veilcore::_set_active_job_id("job-7");
  const Json item = {{"_batch_operation", "redact_batch"}, {"_batch_index", 1},       {"_batch_total", 4},
                     {"_batch_media_id", nullptr},         {"_batch_media_name", "a.mp4"}, {"_job_id", "job-7"},
                     {"_progress_base", 25.0},             {"_progress_span", 25.0}};
  // The caller's batch_total of 9 replaces the request's 4 but stays in the position the context
  // gave it, while message, a new member, goes after progress. The null media id is written as
  // null, not dropped.
  veilcore::_emit_progress(item, "redact_video", 50, Json{{"message", "Halfway"}, {"batch_total", 9}});
  const Json plain = {{"_job_id", ""}};
  // This request's context yields no job_id, so the active id is appended last, after message. The
  // batch item above has its id before progress.
  veilcore::_emit_progress(plain, "redact_image", 5, Json{{"message", "Reading image"}});
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                R"({"type": "event", "event": "progress", "operation": "redact_batch", "item_operation": "redact_video", )"
                R"("batch_index": 1, "batch_total": 9, "batch_media_id": null, "batch_media_name": "a.mp4", )"
                R"("job_id": "job-7", "progress": 37.5, "message": "Halfway"})",
                R"({"type": "event", "event": "progress", "operation": "redact_image", "item_operation": "redact_image", )"
                R"("progress": 5.0, "message": "Reading image", "job_id": "job-7"})",
            }));
}

TEST(EmitProgress, UnreadableNumbersFailWithoutWriting) {
  ProtocolCapture capture;
  EXPECT_THROW(veilcore::_emit_progress(Json::object(), "redact_image", nullptr), vsys::ValueError);
  EXPECT_THROW(veilcore::_emit_progress(Json::object(), "redact_image", "half"), vsys::ValueError);
  // A null base with a span present is an error and does not count as a missing base.
  EXPECT_THROW(veilcore::_emit_progress(Json{{"_progress_base", nullptr}, {"_progress_span", 1}}, "redact_image", 1),
               vsys::ValueError);
  // The numbers have to be converted before any output starts, or a reader would be left with a
  // partial line.
  EXPECT_EQ(capture.text(), "");
}

TEST(OneShotLines, FailedAndCancelledLinesAndTheirExitCodes) {
  ProtocolCapture capture;
  // Each call both writes the final line and returns the process's exit code, so a cancelled run
  // can be told from a failed one by either.
  EXPECT_EQ(veilcore::_json_cancelled(), 130);
  EXPECT_EQ(veilcore::_json_error("Disk full."), 1);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 R"({"ok": false, "status": "cancelled", "message": "Processing cancelled."})",
                                 R"({"ok": false, "status": "failed", "message": "Disk full."})",
                             }));
}

TEST(CheckCancelled, AnyEntryAtThePathCancelsAndNothingElseDoes) {
  testsupport::TempDir dir;
  // The file's presence is the signal; its content plays no part.
  const auto empty_file = dir.write("cancel-empty", "");
  const auto folder = dir.mkdir("cancel-folder");
  const auto regular = dir.write("regular", "cancel");
  // Existence is judged by following links, so a link whose target is missing does not cancel.
  fs::create_symlink(dir / "missing-target", dir / "dangling");
  struct Case {
    const char* name;
    // Held as Json so that null, false and 0 can stand in for a path; they mean that no cancel
    // file was named.
    Json cancel_file;
    bool cancelled;
  } cases[] = {
      {"empty file", empty_file.string(), true},
      {"folder", folder.string(), true},
      {"dangling link", (dir / "dangling").string(), false},
      {"missing", (dir / "absent").string(), false},
      {"below a regular file", (regular / "child").string(), false},
      {"empty text", "", false},
      {"null", nullptr, false},
      {"false", false, false},
      {"zero", 0, false},
  };
  for (const auto& c : cases) {
    const Json request = {{"operation", "redact_video"}, {"cancel_file", c.cancel_file}};
    if (c.cancelled) {
      EXPECT_THROW(veilcore::_check_cancelled(request), veilcore::ProcessingCancelled) << c.name;
    } else {
      EXPECT_NO_THROW(veilcore::_check_cancelled(request)) << c.name;
    }
  }
  EXPECT_NO_THROW(veilcore::_check_cancelled(Json{{"operation", "redact_video"}}));
}

TEST(CheckCancelled, AnUncheckablePathIsAnErrorNotACancellation) {
  // A name longer than any file system's limit of 255 bytes cannot be looked up, by root either.
  testsupport::TempDir dir;
  const Json request = {{"cancel_file", (dir / std::string(256, 'c')).string()}};
  // A path that cannot be looked up must not pass for an absent file, as the path below a regular
  // file does, because a cancel request could then go unnoticed.
  const std::string error = testsupport::error_of([&] { veilcore::_check_cancelled(request); });
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(error.rfind("OSError: Could not check the cancel file ", 0), 0U) << error;
  EXPECT_NE(error.find(std::strerror(ENAMETOOLONG)), std::string::npos) << error;
}

TEST(ReadRequest, ReadsAnObjectAndReportsEverythingElse) {
  testsupport::TempDir dir;
  // The three leading bytes are a UTF-8 byte order mark, which some editors put before the text;
  // the reader has to skip it before parsing.
  const auto with_bom = dir.write("bom.json", "\xEF\xBB\xBF{\"operation\": \"redact_image\"}");
  EXPECT_EQ(veilcore::_read_request(with_bom), (Json{{"operation", "redact_image"}}));

  const auto array = dir.write("array.json", "[]");
  testsupport::expect_error<vsys::ValueError>([&] { veilcore::_read_request(array); }, "Request JSON must be an object.");

  const auto broken = dir.write("broken.json", "{\"operation\": ");
  try {
    veilcore::_read_request(broken);
    FAIL() << "broken JSON was accepted";
  } catch (const vsys::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    // The message keeps the parser's description but drops the JSON library's bracketed exception
    // tag.
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }

  try {
    veilcore::_read_request(dir / "absent.json");
    FAIL() << "a missing file was read";
  } catch (const vsys::OSError& e) {
    // A missing file is reported as OSError and names the path, which separates it from the
    // ValueError given for bad content.
    EXPECT_NE(std::string(e.what()).find("absent.json"), std::string::npos) << e.what();
  }
}

TEST(RequestEventContext, NamesTheOuterOperationForBatchItems) {
  const Json plain = {{"operation", "redact_image"}};
  EXPECT_EQ(veilcore::protocol_json(veilcore::_request_event_context(plain, "redact_image")),
            R"({"operation": "redact_image", "item_operation": "redact_image"})");
  // Only the batch keys that are present are carried over, without their leading underscore: no
  // index is given here, so no batch_index appears. Outside a batch, operation and item_operation
  // are the same.
  const Json item = {{"_batch_operation", "redact_batch"}, {"_batch_total", 2}, {"_job_id", "j"}};
  EXPECT_EQ(veilcore::protocol_json(veilcore::_request_event_context(item, "redact_video")),
            R"({"operation": "redact_batch", "item_operation": "redact_video", "batch_total": 2, "job_id": "j"})");
}
