/*
 * Checks how detection records are cleaned, split and stored, first through the helper functions
 * and then through whole archives. An archive test works in its own temporary folder: it appends
 * frames, and then compares what lookup returns with the raw text of the file. Identities are
 * taken out of the written lines and joined to the records again on lookup, so both sides are
 * looked at. Finishing gives the file a new name, so the path has to be asked for again after
 * finish.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "system/errors.h"
#include "testsupport.h"
#include "video_detection_cache.h"

namespace {

namespace fs = std::filesystem;
namespace detail = veilcore::video_detection_cache_detail;
using testsupport::expect_error;
using veilcore::Json;
using veilcore::VideoDetectionArchive;

// JSON has no form for a non-finite number: inside a record it becomes null, while as a frame
// number it is a type error.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// A record shaped like the frame engine's, with the identity in identity_id and policy_key.
Json record(Json track_id, const std::string& identity, Json staff_label = nullptr) {
  veilcore::FaceResultRecord face;
  face.bbox = veilcore::RecordBox::integers(10, 10, 50, 60);
  face.raw_bbox = {11.5, 12.0, 49.0, 58.5};
  face.confidence = 0.9;
  face.class_name = "face";
  face.identity_id = identity;
  face.policy_key = identity;
  face.blurred = true;
  face.policy = "blur";
  Json out = face;
  // Set on the JSON and not on the struct, so a test can pass a number, a text or null as the
  // track.
  out["track_id"] = std::move(track_id);
  out["staff_label"] = std::move(staff_label);
  return out;
}

// A final newline yields no empty last line, so the number of entries equals the number of records
// written. A file that cannot be opened gives an empty vector.
std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DetectionRecords, JsonSafeMakesStrictJsonAndRefusesWhatHasNoJsonForm) {
  // Puts the non-finite numbers at two depths, in an array and in an inner object, because the
  // replacement has to reach nested values too.
  const Json nested = {{"box", {1.5, NaN, -Inf}}, {"inner", {{"x", Inf}, {"y", 2}}}, {"name", "Zoë"}};
  EXPECT_EQ(detail::json_safe(nested).dump(), R"({"box":[1.5,null,null],"inner":{"x":null,"y":2},"name":"Zoë"})");
  // A binary value raises and is not turned into null like the numbers above, so its content
  // cannot vanish silently.
  expect_error<vsys::TypeError>([] { detail::json_safe(Json::binary({1, 2})); },
                                "Value of type binary is not JSON serializable.");

  // The object is empty, yet it is still refused: the kind of container counts, not its length.
  expect_error<vsys::TypeError>([] { detail::normalized_detections(Json::object()); },
                                "detections must be a sequence of objects.");
  // One bad element fails the whole list, even though the element before it is valid.
  expect_error<vsys::TypeError>([] { detail::normalized_detections(Json::array({Json::object(), 3})); },
                                "detections must contain only objects.");
  EXPECT_TRUE(detail::normalized_detections(Json::array()).empty());
}

TEST(DetectionRecords, FrameNumberAcceptsOnlyWholeNumbers) {
  EXPECT_EQ(detail::frame_number(12, "frame_index"), 12);
  EXPECT_EQ(detail::frame_number(12.0, "frame_index"), 12);
  EXPECT_EQ(detail::frame_number(" 12 \n", "frame_index"), 12);
  // A negative number passes here, since this helper only settles whether the value is whole. The
  // range check shows up in append.
  EXPECT_EQ(detail::frame_number(-3, "frame_index"), -3);
  // A fractional number is a value error, while the text "1.5" below is a type error; callers can
  // tell the two apart.
  expect_error<vsys::ValueError>([] { detail::frame_number(12.5, "frame_index"); }, "frame_index must be an integer.");
  // The boolean must not slip through as 1. The last value, the largest unsigned 64-bit number,
  // has no signed 64-bit counterpart and must be refused, not wrapped to -1.
  const Json type_errors[] = {true, nullptr, "1.5", "twelve", Inf, NaN, Json::array({1}), Json::object(),
                              std::numeric_limits<std::uint64_t>::max()};
  for (const auto& value : type_errors) {
    // Infinity and NaN are dumped as null, so a failure labelled null can belong to any of three
    // values.
    SCOPED_TRACE(value.dump());
    expect_error<vsys::TypeError>([&] { detail::frame_number(value, "frame_index"); },
                                  "frame_index must be an integer.");
  }
}

TEST(DetectionRecords, TrackKeysTellKindsApartAndIdentitiesSkipFallbackKeys) {
  // The kind goes into the key, so 7, "7" and 7.0 are three different tracks. Null means untracked
  // and gets no key at all.
  EXPECT_EQ(detail::track_key(nullptr), std::nullopt);
  EXPECT_EQ(detail::track_key(7), "int:7");
  EXPECT_EQ(detail::track_key("7"), "str:\"7\"");
  EXPECT_EQ(detail::track_key(7.0), "float:7.0");
  // The object is built with b first and comes out with a first, and é is escaped, so the order of
  // members does not make two tracks out of one.
  EXPECT_EQ(detail::track_key(Json{{"b", 1}, {"a", "é"}}), R"(dict:{"a":"\u00e9","b":1})");

  EXPECT_EQ(detail::stable_identity("  person_3 "), "person_3");
  // The prefix test is case-sensitive: "Face:1" is an identity, while "face:0" below is a fallback
  // key.
  EXPECT_EQ(detail::stable_identity("Face:1"), "Face:1");
  EXPECT_EQ(detail::stable_identity("staff:Ann"), "staff:Ann");
  for (const Json& value : {Json(nullptr), Json(""), Json("  "), Json("track:1"), Json("face:0"), Json("plate:2")}) {
    EXPECT_EQ(detail::stable_identity(value), std::nullopt) << value.dump();
  }
}

TEST(DetectionRecords, IdentitiesAreSplitOffAndFallbackPolicyKeysStay) {
  // Covers a real identity with a label, a tracked fallback key, and an untracked record whose
  // label is null.
  const std::vector<Json> records = {record(1, "person_1", "Ann"), record(2, "track:2"),
                                     record(nullptr, "face:0", nullptr)};
  const auto persisted = detail::persisted_detections(records);
  for (const auto& r : persisted) {
    // These two fields go from each record whatever they hold, even when identity_id is only a
    // fallback such as "track:2".
    EXPECT_FALSE(r.contains("identity_id"));
    EXPECT_FALSE(r.contains("staff_label"));
    EXPECT_TRUE(r.contains("blurred"));
    EXPECT_TRUE(r.contains("track_id"));
  }
  EXPECT_FALSE(persisted[0].contains("policy_key"));  // an identity: kept in memory only
  // A fallback key names nobody, so it may be written to disk.
  EXPECT_EQ(persisted[1]["policy_key"], "track:2");
  EXPECT_EQ(persisted[2]["policy_key"], "face:0");

  // Holds, per record, the fields that the persisted form lacks. The first record loses three,
  // policy_key among them.
  const auto metadata = detail::sensitive_detection_metadata(records);
  // An assertion that ends the test, because the indexing below needs three entries to be there.
  ASSERT_EQ(metadata[0].size(), 3u);
  EXPECT_EQ(metadata[0][0].key, "identity_id");
  EXPECT_EQ(metadata[0][1].key, "policy_key");
  EXPECT_EQ(metadata[0][2].key, "staff_label");
  // Its policy_key "face:0" stayed in the persisted record, which leaves two entries. The null
  // label is still listed, so the record can get the key back with its null.
  ASSERT_EQ(metadata[2].size(), 2u);
  EXPECT_EQ(metadata[2][1].key, "staff_label");
  EXPECT_TRUE(metadata[2][1].value.is_null());
}

TEST(VideoDetectionArchive, IsWrittenUnderAPartialNameUntilFinished) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("input", "detection", dir.path());
  EXPECT_EQ(archive.sampled_frames(), 0);
  EXPECT_FALSE(archive.finished());
  EXPECT_FALSE(archive.deleted());
  EXPECT_EQ(archive.key(), VideoDetectionArchive::Key("input", "detection"));
  EXPECT_EQ(archive.lookup(0), std::nullopt);
  // Copied before finish, since path() names a different file afterwards.
  const fs::path partial = archive.path();
  EXPECT_EQ(fs::file_size(partial), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(partial.c_str(), &st), 0);
  // Only the owner may read or write the file, already while it is being filled.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  archive.append(0, Json::array());
  EXPECT_EQ(archive.lookup(3)->frame_index, 0);  // an open archive reads its own fresh lines
  archive.finish();
  const fs::path final_path = archive.path();
  EXPECT_FALSE(fs::exists(partial));
  const std::string name = final_path.filename().string();
  EXPECT_TRUE(name.starts_with("vellumo-video-detections-") && name.ends_with(".jsonl")) << name;
  EXPECT_EQ(name.find("partial"), std::string::npos);
  // Pins the exact line format: the order of the keys, no spaces, and one newline at the end.
  EXPECT_EQ(testsupport::read_file(final_path), "{\"frame_index\":0,\"detections\":[],\"total_faces\":0}\n");
  EXPECT_EQ(archive.lookup(0)->frame_index, 0);
}

TEST(VideoDetectionArchive, LookupFindsTheLatestSampledFrameAtOrBeforeTheRequest) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  // Frames arrive out of order on purpose, as 10, 5, 20; lookup has to go by frame number and not
  // by file position.
  archive.append(10, Json::array({record(1, "track:1")}));
  archive.append(5, Json::array({record(1, "track:1"), record(2, "track:2")}));
  archive.append(20, Json::array());
  EXPECT_EQ(archive.sampled_frames(), 3);
  // The sampled frames are 5, 10 and 20. A request between two of them takes the earlier one, so
  // 19 gives 10. Before 5 there is nothing earlier, so 4, 0 and even -1 give the first sampled
  // frame.
  const std::pair<int, int> cases[] = {{-1, 5}, {0, 5}, {4, 5}, {7, 5}, {9, 5}, {10, 10}, {19, 10}, {20, 20}, {1000, 20}};
  for (const auto& [requested, sampled] : cases) {
    const auto frame = archive.lookup(requested);
    ASSERT_TRUE(frame) << requested;
    EXPECT_EQ(frame->frame_index, sampled) << requested;
  }
  // Frame 5 was stored with two records and frame 10 with one, so the count proves that the right
  // line was read.
  EXPECT_EQ(archive.lookup(7)->detections.size(), 2u);
  archive.finish();
  // The file keeps the order of the appends; frame 10 is still its first line.
  EXPECT_TRUE(file_lines(archive.path())[0].starts_with("{\"frame_index\":10,"));
}

TEST(VideoDetectionArchive, LinesAreCompactUtf8AndTotalsDefaultToTheRecordCount) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  Json noisy = record(1, "track:1");
  noisy["class_name"] = "Zoë";
  noisy["confidence"] = NaN;
  const Json three = Json::array({noisy, noisy, noisy});
  archive.append(1, three);
  // An explicit total of 0 is kept as it is. It must not be taken for a missing total, which would
  // give 3.
  archive.append(2, three, 0);
  archive.append(3, three);
  archive.append(3, Json::array({noisy}), 9);  // the latest line of a frame wins
  // Frame 3 was appended twice but counts once, while the file below holds all four lines.
  EXPECT_EQ(archive.sampled_frames(), 3);
  EXPECT_EQ(archive.lookup(1)->total_faces, 3);
  EXPECT_EQ(archive.lookup(2)->total_faces, 0);
  const auto repeated = archive.lookup(3);
  EXPECT_EQ(repeated->total_faces, 9);
  EXPECT_EQ(repeated->detections.size(), 1u);
  archive.finish();
  const auto lines = file_lines(archive.path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"class_name\":\"Zoë\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"confidence\":null"), std::string::npos);
  EXPECT_EQ(lines[0].find(' '), std::string::npos);
  // The replacement shows on lookup as well: the record comes back with null, not with the number
  // that was appended.
  EXPECT_TRUE(repeated->detections[0]["confidence"].is_null());
}

TEST(VideoDetectionArchive, BadAppendsAndStateErrorsWriteNothing) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  archive.append(0, Json::array());
  expect_error<vsys::ValueError>([&] { archive.append(-1, Json::array()); }, "frame_index must be non-negative.");
  expect_error<vsys::ValueError>([&] { archive.append(1, Json::array(), -1); }, "total_faces must be non-negative.");
  expect_error<vsys::TypeError>([&] { archive.append(true, Json::array()); }, "frame_index must be an integer.");
  expect_error<vsys::TypeError>([&] { archive.append(1, Json::object()); }, "detections must be a sequence of objects.");
  // The byte 0xff cannot occur in UTF-8 text, so this record could not be written as a valid line.
  expect_error<vsys::ValueError>([&] { archive.append(1, Json::array({{{"name", "\xff"}}})); },
                                 "Detection records must hold valid UTF-8 text.");
  // None of the five refused appends above was counted; only frame 0 is there.
  EXPECT_EQ(archive.sampled_frames(), 1);

  archive.finish();
  // A second finish changes nothing and does not throw.
  archive.finish();
  const std::string content = testsupport::read_file(archive.path());
  expect_error<vsys::RuntimeError>([&] { archive.append(1, Json::array()); },
                                   "Cannot append to a finished video detection archive.");
  EXPECT_EQ(testsupport::read_file(archive.path()), content);

  const fs::path path = archive.path();
  archive.delete_archive();
  // A deleted archive also reports itself as finished, but append names the deletion as its reason
  // below.
  EXPECT_TRUE(archive.deleted() && archive.finished());
  EXPECT_FALSE(fs::exists(path));
  expect_error<vsys::RuntimeError>([&] { archive.append(1, Json::array()); },
                                   "Cannot append to a deleted video detection archive.");
  EXPECT_EQ(archive.lookup(0), std::nullopt);
  // Neither finish nor a repeated deletion may throw here, so cleanup code can call them in any
  // state.
  archive.finish();
  EXPECT_NO_THROW(archive.delete_archive());
}

TEST(VideoDetectionArchive, AFileRemovedFromOutsideOrDamagedByHand) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  archive.append(0, Json::array({record(1, "track:1")}));
  archive.append(5, Json::array({record(1, "track:1")}));
  archive.finish();
  const auto lines = file_lines(archive.path());
  {
    // Same length, so the other line keeps its offset.
    std::fstream file(archive.path(), std::ios::in | std::ios::out | std::ios::binary);
    // The second line starts after the first line and its newline, hence the added 1.
    file.seekp(static_cast<std::streamoff>(lines[0].size() + 1));
    // A row of # is not JSON. The stream is closed at the end of the block, so the bytes are in
    // the file before lookup reads it.
    file << std::string(lines[1].size(), '#');
  }
  // Only the damaged line fails; the frame before it is still readable.
  EXPECT_THROW(archive.lookup(5), vsys::ValueError);
  EXPECT_EQ(archive.lookup(0)->frame_index, 0);

  fs::remove(archive.path());
  // A missing file is answered like an empty archive, whereas damaged content throws.
  EXPECT_EQ(archive.lookup(0), std::nullopt);
  EXPECT_NO_THROW(archive.delete_archive());
}

TEST(VideoDetectionArchive, IdentitiesNeverReachTheDiskAndComeBackOnLookup) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  // The name stands in identity_id, policy_key and staff_label, so one search of the file for
  // "Ann" covers all three.
  const Json known = record(1, "staff:Ann", "Ann");
  const Json plate = record(nullptr, "plate:0");
  archive.append(0, Json::array({known, plate}));
  archive.finish();
  const std::string on_disk = testsupport::read_file(archive.path());
  EXPECT_EQ(on_disk.find("Ann"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find("identity_id"), std::string::npos);
  EXPECT_EQ(on_disk.find("staff_label"), std::string::npos);
  EXPECT_NE(on_disk.find("\"policy_key\":\"plate:0\""), std::string::npos);
  // The records come back exactly as appended, key order included.
  EXPECT_EQ(archive.lookup(0)->detections, (std::vector<Json>{known, plate}));
}

TEST(VideoDetectionArchive, TracksLearnTheirLatestStableIdentityAcrossFrames) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  // Frame 0 holds the starting records; the later frames teach their tracks an identity. Lookup of
  // frame 0 then has to show the latest knowledge, not the state at the time of the append.
  archive.append(0, Json::array({record(1, "track:1"), record(2, "track:2"), record(3, "person_9"),
                                 record(nullptr, "face:3"), record("7", "track:7"), record(4, "track:4")}));
  archive.append(10, Json::array({record(1, "person_1", "Ann"), record(2, "person_2"), record(3, "person_3"),
                                  record(7, "person_7")}));
  archive.append(20, Json::array({record(1, "person_1"), record(2, "track:2", "Bob"), record(4, "person_4", "Cy")}));
  // Gives track 4 a new identity without a label. The label "Cy" belonged to person_4 and must not
  // move on to person_5.
  archive.append(30, Json::array({record(4, "person_5")}));
  archive.finish();
  const std::string before = testsupport::read_file(archive.path());

  const auto first = archive.lookup(0)->detections;
  EXPECT_EQ(first[0]["identity_id"], "person_1");  // learnt on frame 10, staff label kept on frame 20
  EXPECT_EQ(first[0]["staff_label"], "Ann");
  // Only the identity and the label are filled in; the policy key stays as appended.
  EXPECT_EQ(first[0]["policy_key"], "track:1");
  EXPECT_EQ(first[1]["identity_id"], "person_2");  // a fallback record with a label adds it
  EXPECT_EQ(first[1]["staff_label"], "Bob");
  EXPECT_EQ(first[2]["identity_id"], "person_9");  // its own identity is never replaced
  EXPECT_EQ(first[3]["identity_id"], "face:3");    // untracked records are never filled
  EXPECT_EQ(first[4]["identity_id"], "track:7");   // the text "7" is not the track 7
  EXPECT_EQ(first[5]["identity_id"], "person_5");  // a new identity drops the old label
  EXPECT_TRUE(first[5]["staff_label"].is_null());
  // What was learnt is joined in memory at lookup and never written back to the file.
  EXPECT_EQ(testsupport::read_file(archive.path()), before);
}

TEST(VideoDetectionArchive, TakesTheFrameEnginesRecordsDirectly) {
  testsupport::TempDir dir;
  VideoDetectionArchive archive("in", "det", dir.path());
  veilcore::FaceResultRecord face;
  face.bbox = veilcore::RecordBox::reals(1.5, 2.5, 3.5, 4.5);
  face.raw_bbox = {1.5, 2.5, 3.5, 4.5};
  face.class_name = "body";
  face.track_id = 4;
  face.identity_id = face.policy_key = "body_person_2";
  // The explicit total of 1 wins over the two records that are passed.
  archive.append(3, std::vector<veilcore::FaceResultRecord>{face, face}, 1);
  const auto frame = archive.lookup(3);
  EXPECT_EQ(frame->total_faces, 1);
  // The typed records must come back equal to their own JSON conversion, so both ways of appending
  // agree.
  EXPECT_EQ(frame->detections, (std::vector<Json>{Json(face), Json(face)}));
}

}  // namespace
