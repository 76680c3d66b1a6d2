/*
 * Follows a detection report from the user's choices to the server's receipt. The choices and the
 * receipt are first checked as plain data, then the opening of a picked image is tested against
 * files that changed after the pick, and last whole submissions run against loopback servers. The
 * approvals object ties these together: a path must be approved before it can be opened or sent,
 * an accepted receipt removes the approval, and a failed upload keeps it so that the user can
 * retry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_network/api_network.h"
#include "dialogs/approved_media_paths.h"
#include "host/app_config.h"
#include "loopback_http.h"
#include "loopback_website.h"
#include "system/env.h"
#include "system/rfc3339.h"
#include "system/sha256.h"
#include "testsupport.h"
#include "web_api/web_api.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellumo::web_api::Refusal;
using vellumo::web_api::DetectionFeedbackReceipt;

constexpr const char* kChanged =
    "The selected original image changed after it was chosen. Choose it again before uploading.";
constexpr const char* kNotPicked = "Choose the original image through Vellumo before sending a report.";
constexpr const char* kGone = "The selected original image is no longer available.";
constexpr const char* kSize = "The original image must be between 1 byte and 10 MiB.";

// The lengths of these samples are passed explicitly because the PNG and WebP bytes contain zeros,
// where a plain C string would end. Changing a literal means recounting: the PNG sample is 8 + 4 +
// 4 + 2 + 7 = 25 bytes.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00 pixels", 25);

const std::string kJpeg("\xFF\xD8\xFF\xE0 jpeg bytes", 15);
const std::string kWebp("RIFF\x04\0\0\0WEBPVP8 ", 16);

// The picker's approval, as a pick through the open dialog makes it.
void approve(vellumo::ApprovedMediaPaths& approved, const std::string& picked) {
  vellumo::update_media_approval(approved, picked);
  // A failed ASSERT leaves this helper but not the calling test, which then goes on with an
  // unapproved path.
  ASSERT_TRUE(approved.paths.lock().value()->contains(picked)) << picked;
}

// A report that passes the choice checks, with an empty note, so a test case needs to change just
// the field it is about.
vellumo::DetectionFeedbackRequest report_of(std::string path) {
  return {std::move(path), "false_negative", "face", "", true, "detection-feedback-original-v1"};
}

// Flattens both alternatives to one string, so refusals and successes fit in the same table. An
// opened 25-byte PNG reads "25 bytes image/png", and a refusal gives its message.
std::string outcome(const std::variant<std::pair<std::string, std::string>, vellumo::DetectionFeedbackImageError>& opened) {
  if (const auto* refusal = std::get_if<vellumo::DetectionFeedbackImageError>(&opened)) return refusal->message;
  return std::to_string(std::get<0>(opened).first.size()) + " bytes " + std::get<0>(opened).second;
}

TEST(DetectionReports, TheChoicesAreCheckedInOrder) {
  struct Case {
    const char* what;
    vellumo::DetectionFeedbackRequest request;
    std::string result;  // the refusal, or the checked note
  };
  // Each case starts from a fresh valid report and applies its change to that copy, so no case can
  // affect another.
  auto with = [](auto change) {
    auto request = report_of("/a.png");
    change(request);
    return request;
  };
  // The letter takes two bytes in UTF-8, so this note is 4,000 bytes but 2,000 characters. A limit
  // that counted bytes would refuse it.
  std::string two_thousand;
  for (int i = 0; i < 2'000; ++i) two_thousand += "\u00e9";
  // The first case breaks two rules at once and expects the consent message, which fixes that
  // check ahead of the version check. The padded note has 2,003 characters as given and passes, so
  // blanks, including the ideographic space, are trimmed before counting. One more real character
  // is refused.
  const std::vector<Case> cases = {
      {"no consent, old version", with([](auto& r) { r.consent = false, r.consent_version = "v0"; }),
       "Confirm consent before uploading the original image."},
      {"old version", with([](auto& r) { r.consent_version = "detection-feedback-original-v0"; }),
       "Review and accept the current image-upload consent text."},
      {"issue in other letter case", with([](auto& r) { r.issue_type = "False_positive"; }),
       "Choose whether Vellumo missed a target or blurred the wrong area."},
      {"unknown target", with([](auto& r) { r.target_type = "car"; }),
       "Choose the detection target involved in the report."},
      {"2,000 characters inside blanks", with([&](auto& r) { r.note = "\u3000 " + two_thousand + "\n"; }),
       "note: " + two_thousand},
      {"2,001 characters", with([&](auto& r) { r.note = two_thousand + "x"; }),
       "Keep the optional note to 2,000 characters or fewer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = vellumo::web_api::validate_detection_feedback_metadata(c.request);
    if (const auto* refusal = std::get_if<Refusal>(&checked)) {
      EXPECT_EQ(refusal->message, c.result);
    } else {
      EXPECT_EQ("note: " + std::get<vellumo::web_api::DetectionFeedbackMetadata>(checked).note, c.result);
    }
  }
}

TEST(DetectionReports, TheReceiptsDeadlineLiesWithinAYearAndFiveMinutes) {
  // The clock is passed in, so the limits can be tested to the second. From noon on 1 March 2026,
  // 365 days and five minutes end at 12:05:00 on 1 March 2027.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  const std::string later = "The upload may have been received; wait before retrying.";
  struct Case {
    nlohmann::json body;
    std::string result;
  };
  // A deadline that is not a string, one that cannot be parsed and one out of range have separate
  // messages. The range excludes its start, as a deadline equal to now is refused, and includes
  // its end: 12:05:00 passes and 12:05:01 does not. A blank report id counts as no id.
  const std::vector<Case> cases = {
      {{{"expires_at", "2026-03-02T12:00:00Z"}}, "Vellumo did not return a valid report receipt. " + later},
      {{{"report_id", " "}, {"expires_at", "2026-03-02T12:00:00Z"}},
       "Vellumo did not return a valid report receipt. " + later},
      {{{"report_id", "r-1"}, {"expires_at", 5}}, "Vellumo did not confirm the image deletion deadline. " + later},
      {{{"report_id", "r-1"}, {"expires_at", "2026-03-02 noon"}},
       "Vellumo returned an invalid image deletion deadline. " + later},
      {{{"report_id", "r-1"}, {"expires_at", "2026-03-01T12:00:00Z"}},
       "Vellumo returned an unacceptable image deletion deadline. " + later},
      {{{"report_id", " r-1 "}, {"expires_at", "2027-03-01T12:05:00Z"}}, "r-1 2027-03-01T12:05:00Z"},
      {{{"report_id", "r-1"}, {"expires_at", "2027-03-01T12:05:01Z"}},
       "Vellumo returned an unacceptable image deletion deadline. " + later},
      // An offset is compared as the instant it names and kept as written.
      {{{"report_id", "r-1"}, {"expires_at", " 2027-03-01T14:05:00+02:00\n"}}, "r-1 2027-03-01T14:05:00+02:00"},
      {{{"report_id", "r-1"}, {"expires_at", "2027-03-01T14:05:01+02:00"}},
       "Vellumo returned an unacceptable image deletion deadline. " + later},
  };
  // An accepted receipt is compared as its id and deadline joined by a space, which also shows
  // that blanks around both were trimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto receipt = vellumo::web_api::validate_detection_feedback_receipt(c.body, now);
    if (const auto* refusal = std::get_if<Refusal>(&receipt)) {
      EXPECT_EQ(refusal->message, c.result);
    } else {
      const auto& r = std::get<DetectionFeedbackReceipt>(receipt);
      EXPECT_EQ(r.report_id + " " + r.expires_at, c.result);
    }
  }
}

TEST(DetectionReports, OnlyTheUnchangedPickCanBeOpened) {
  testsupport::TempDir dir;
  vellumo::ApprovedMediaPaths approved;
  const auto picked = dir.write("picked.png", kPng).string();
  // It has the length of the approved PNG but other content, so the size cannot give away the link
  // that is later pointed here.
  const auto other = dir.write("other.png", std::string(kPng.size(), 'o')).string();
  const auto deleted = dir.write("deleted.jpg", kJpeg).string();
  const auto replaced = dir.write("replaced.webp", kWebp).string();
  const auto grown = dir.write("grown.png", kPng).string();
  const auto link = (dir / "link.png").string();
  fs::create_symlink(picked, link);
  // Approval has to come before the changes below, since opening compares the file with what was
  // picked. The file named other is left out on purpose.
  for (const auto& path : {picked, deleted, replaced, grown, link}) approve(approved, path);

  fs::remove(deleted);
  // Swapping three bytes at offset 12 keeps the file at 16 bytes, so a comparison of lengths would
  // miss the change.
  dir.write("replaced.webp", std::string(kWebp).replace(12, 3, "VP9"));
  fs::resize_file(grown, vellumo::kMaxDetectionFeedbackImageBytes + 1);  // sparse, never written
  // The link keeps its approved name but now leads to a different file. Approval of the name alone
  // is therefore not enough to open it.
  fs::remove(link);
  fs::create_symlink(other, link);

  // The doubled slash shows that another spelling of an approved path still finds its approval.
  // The grown file differs from its pick too, yet the size message is expected, so the limit is
  // reported ahead of the change.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {picked, std::to_string(kPng.size()) + " bytes image/png"},
      {dir.path().string() + "//picked.png", std::to_string(kPng.size()) + " bytes image/png"},
      {other, kNotPicked},
      {deleted, kGone},
      {replaced, kChanged},
      {grown, kSize},
      {link, kChanged},
  };
  for (const auto& [path, result] : cases) EXPECT_EQ(outcome(approved.open_detection_feedback_image(path)), result) << path;

  const auto empty = dir.write("empty.png", "");
  // The bounded reader takes a path without any approval, so it must itself refuse a directory, an
  // empty file and a file one byte over the limit.
  for (const auto& [path, result] : std::vector<std::pair<fs::path, std::string>>{
           {dir.path(), "The selected upload must be a regular image file."}, {empty, kSize}, {grown, kSize}}) {
    const auto read = vellumo::read_bounded_detection_feedback_image(path);
    ASSERT_TRUE(std::holds_alternative<vellumo::DetectionFeedbackImageError>(read)) << path;
    EXPECT_EQ(std::get<vellumo::DetectionFeedbackImageError>(read).message, result) << path;
  }

  // Revoking through the other spelling must remove the same approval, or the picked path would
  // still open below.
  approved.revoke_detection_feedback_image(dir.path().string() + "//picked.png");
  EXPECT_EQ(outcome(approved.open_detection_feedback_image(picked)), kNotPicked);

  // A writer that failed while holding the lock leaves the approvals unusable, and nothing is removed.
  try {
    // The guard is still held when the exception leaves the block, so it is released during
    // unwinding, and that marks the lock as failed.
    auto guard = approved.paths.lock();
    throw std::runtime_error("picker failed");
  } catch (const std::runtime_error&) {
  }
  // This path gave the changed-image message earlier. The permissions message now takes its place,
  // because the approvals are consulted before the file.
  EXPECT_EQ(outcome(approved.open_detection_feedback_image(replaced)), "Selected-media permissions are unavailable.");
  // An exception escaping from this call would fail the test, so revoking has to tolerate the
  // failed lock.
  approved.revoke_detection_feedback_image(replaced);
}

// The report endpoint; its forms are read by cpp-httplib's own multipart reader.
struct ReportService : webtest::LoopbackWebsite {
  ReportService() : LoopbackWebsite("/api/v1/detection-feedback/") {}
};

// Builds a success answer whose deadline is counted from the real clock, because submitting takes
// no time argument. It is cut to whole seconds before formatting, and the id carries blanks so
// that trimming is exercised.
std::string receipt_body(std::chrono::system_clock::duration from_now) {
  const auto deadline = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() + from_now);
  return nlohmann::json{{"ok", true}, {"report_id", " rep-7 "}, {"expires_at", vsys::format_rfc3339_utc(deadline)}}.dump();
}

TEST(DetectionReports, APickIsUploadedOnceAsItsVerifiedBytesWithTheChoices) {
  ReportService service;
  vellumo::ApprovedMediaPaths approved;
  const auto picked = service.dir().write("shot.PNG", kPng).string();
  approve(approved, picked);

  // The path is wrapped in blanks and a newline, and the upload succeeds only if these are removed
  // before the approval is looked up.
  auto request = report_of("  " + picked + "\n");
  request.issue_type = "false_positive";
  request.target_type = "plate";
  request.note = "  the sign, not a plate \n";
  // The answer has to be set before submitting, as the server replies during that call.
  service.answer({201, receipt_body(24h)});
  const auto sent = vellumo::web_api::submit_detection_feedback(approved, request);
  EXPECT_EQ(sent.status, "sent");
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(sent.message, "Your detection report was sent.");
  ASSERT_TRUE(sent.receipt);
  EXPECT_EQ(sent.receipt->report_id, "rep-7");
  // A position of 0 means the JSON starts with this text, which fixes the order of the keys too.
  // The deadline depends on the clock, so the comparison stops just before its value.
  EXPECT_EQ(vellumo::web_api::to_json(sent).dump().find(R"({"ok":true,"status":"sent","message":"Your detection )"
                                                        R"(report was sent.","reportId":"rep-7","expiresAt":")"),
            0u);
  // Taking the requests also empties the list, so the later check sees just what the second
  // submission sent.
  const auto seen = service.take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/detection-feedback/");
  EXPECT_EQ(seen[0].agent, "Vellumo-Desktop/2");
  // The parts are compared in order. The image goes out under a fixed name instead of the picked
  // shot.PNG, and the note arrives trimmed.
  EXPECT_EQ(seen[0].parts,
            (std::vector<testsupport::ReceivedPart>{
                {"image", "vellumo-detection-feedback.png", "image/png", kPng},
                {"issue_type", "", "", "false_positive"},
                {"target_type", "", "", "plate"},
                {"note", "", "", "the sign, not a plate"},
                {"consent", "", "", "true"},
                {"consent_version", "", "", "detection-feedback-original-v1"},
                {"app_version", "", "", std::string(vellumo::kAppVersion)},
            }));

  // The approval went with the receipt: the same pick cannot be reported twice.
  const auto again = vellumo::web_api::submit_detection_feedback(approved, request);
  // The refusal comes from the missing approval and is reported as invalid, with null for the
  // receipt fields. No request reaches the server.
  EXPECT_EQ(vellumo::web_api::to_json(again).dump(),
            std::string(R"({"ok":false,"status":"invalid","message":")") + kNotPicked +
                R"(","reportId":null,"expiresAt":null})");
  EXPECT_TRUE(service.take_seen().empty());
  // Reports keep no diagnostics record.
  EXPECT_FALSE(fs::exists(service.dir() / ".veilcore" / "api-network.log"));
}

TEST(DetectionReports, AnswersThatAreNoReceiptLeaveThePickApproved) {
  ReportService service;
  vellumo::ApprovedMediaPaths approved;
  const auto picked = service.dir().write("shot.jpeg", kJpeg).string();
  approve(approved, picked);
  // If the code has no message, the word none makes the comparison below fail instead of throwing
  // here.
  const std::string invalid_response = vellumo::api_network::message("invalid_server_response").value_or("none");
  struct Case {
    ReportService::Answer answer;
    std::string message;
  };
  // A good receipt does not rescue a status such as 202 or 307, while a 200 can still carry an
  // error code that picks the sentence. The last case has a well-formed receipt, but 400 days lie
  // beyond the limit of 365 days and five minutes.
  const std::vector<Case> cases = {
      {{202, receipt_body(24h)}, "Vellumo server error: detection_feedback_rejected"},
      {{200, R"({"ok":false,"error":"rate_limited"})"}, "Too many reports were sent recently. Try again later."},
      {{413, R"({"ok":false,"error":"image_too_large"})"}, "The original image must be 10 MiB or smaller."},
      {{200, "<html>busy</html>"}, invalid_response},
      {{307, receipt_body(24h)}, "Vellumo server error: detection_feedback_rejected"},
      {{200, receipt_body(400 * 24h)},
       "Vellumo returned an unacceptable image deletion deadline. The upload may have been received; wait before "
       "retrying."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    service.answer(c.answer);
    const auto result = vellumo::web_api::submit_detection_feedback(approved, report_of(picked));
    EXPECT_EQ(result.status, "rejected");
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.receipt);
    // Only the report endpoint was asked, never the place a redirect names.
    const auto seen = service.take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/detection-feedback/");
    // The note is empty in these reports and its part is still sent, which keeps the count at
    // seven: the image, five choices and the app version.
    EXPECT_EQ(seen[0].parts.size(), 7u);
  }
  // The same pick is accepted now, so none of the six failures above used up its approval.
  service.answer({200, receipt_body(1h)});
  EXPECT_EQ(vellumo::web_api::submit_detection_feedback(approved, report_of(picked)).status, "sent");
}

TEST(DetectionReports, AnAnswerThatNeverComesOrBreaksOff) {
  testsupport::TempDir dir;
  vellumo::ApprovedMediaPaths approved;
  const auto picked = dir.write("shot.webp", kWebp).string();
  approve(approved, picked);
  // Listening once and closing at once yields a port number on which nothing answers, so the
  // connection is refused without waiting for a timeout.
  int closed_port = 0;
  ::close(testsupport::listen_on_loopback(closed_port, 1));
  // The header promises 100 bytes but the body has 11, so the client sees the connection end in
  // mid-answer. The automatic length is turned off to keep the server from replacing the false
  // header.
  testsupport::HttpResponse cut{200, {{"Content-Length", "100"}}, R"({"ok":true,)"};
  cut.automatic_content_length = false;
  // Declared before the server whose handler writes to it, so it is destroyed after that server.
  std::vector<std::string> types;
  testsupport::LoopbackHttpServer cut_short([&](const testsupport::HttpRequest& request) {
    // The first 30 characters end right after the boundary's equals sign, which leaves out the
    // boundary value itself.
    types.push_back(request.headers.at("content-type").substr(0, 30));
    return cut;
  });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.0.0.1:" + std::to_string(closed_port), "server_unreachable"},
      {cut_short.url(""), "invalid_server_response"},
  };
  for (const auto& [origin, code] : cases) {
    SCOPED_TRACE(origin);
    // The settings last for one pass of the loop, so each submission goes to the origin of its own
    // case.
    vellumo::ScopedWebsiteSettings website({.origin = origin, .download_host = "d.example"});
    const auto message = vellumo::api_network::message(code).value_or("none");
    const auto result = vellumo::web_api::submit_detection_feedback(approved, report_of(picked));
    // With no connection the result is unavailable; once the server has been reached, a broken
    // answer counts as rejected. The second pass also relies on the approval having survived the
    // first.
    EXPECT_EQ(result.status, origin == cases[0].first ? "unavailable" : "rejected");
    EXPECT_EQ(result.message, message);
  }
  // One entry means that the broken answer did not lead to a second upload and that the closed
  // port received nothing.
  EXPECT_EQ(types, std::vector<std::string>{"multipart/form-data; boundary="});
}

TEST(DetectionReports, TheServicesCodesHaveTheReportsOwnSentences) {
  // Several codes may share a sentence, as the two image codes and the two consent codes do. A
  // code without its own sentence, such as gone, falls back to the general server error with the
  // code appended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unsupported_image", "Detection reports accept valid JPEG, PNG, or WebP images only."},
      {"invalid_image", "Detection reports accept valid JPEG, PNG, or WebP images only."},
      {"consent_required", "Confirm consent before uploading the original image."},
      {"invalid_consent", "Confirm consent before uploading the original image."},
      {"message_required", "Enter a feedback message before sending."},
      {"gone", "Vellumo server error: gone"},
  };
  for (const auto& [code, sentence] : cases) EXPECT_EQ(vellumo::web_api::detection_feedback_user_error(code), sentence);
}

}  // namespace
