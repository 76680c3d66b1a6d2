// The frame engine's result step, configuration changes and warm-ups, on scripted models.
#include <gtest/gtest.h>

#include <limits>

#include <array>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "face_blur_doubles.h"
#include "system/errors.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/core/config.h"
#include "veilcore/app/services/face_blur_results.h"
#include "veilcore/app/services/face_blur_service_lite.h"

using face_blur_doubles::FakeBodyEmbedder;
using face_blur_doubles::FakeFaceEmbedder;
using face_blur_doubles::FakeModels;
using veilcore::BlurRegion;
using veilcore::DetectionRecord;
using veilcore::DetectionRecordList;
using veilcore::FaceBlurServiceLite;
using veilcore::FaceKeypoints;
using veilcore::FaceResultRecord;
using veilcore::IdentityPolicy;
using veilcore::Json;
using veilcore::STrack;
using veilcore::STrackList;
using veilcore::TrackState;

namespace {

// Class ids put on the scripted tracks. The matrix test expects 3 to come out as "face", 1 as
// "head" and 0 as "body", so these numbers have to agree with the engine's own mapping from id to
// name.
constexpr int kFace = 3;
constexpr int kHead = 1;
constexpr int kBody = 0;

// An engine wired to scripted models and already initialized, so a test starts with one head
// detector built. Tests reach into both halves: they set up failures and read recorded calls
// through models, and inspect the engine's state through engine.
struct Engine {
  explicit Engine(bool with_tracker = false) {
    // Has to come before initialize(), which builds the first detector; tests that ask for a
    // tracker use head().tracker() straight after construction.
    models->head_with_tracker = with_tracker;
    engine.initialize();
  }
  // The detector built last, which is not always the one the engine uses: a detector whose load
  // failed is also added to heads, while the engine keeps the earlier one.
  face_blur_doubles::FakeHeadDetector& head() { return *models->heads.back(); }
  // Declared before engine because members are initialized in declaration order and engine's
  // initializer reads this pointer. Swapping the two lines would hand the engine a pointer that is
  // not constructed yet.
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  FaceBlurServiceLite engine{models};
};

// Makes a track without running the tracker: id, state and activation are set by hand, so a lost
// or unconfirmed track needs no frame history. The box is given as corners and converted, since
// STrack is built from left, top, width and height. The score is 0.8 unless a test overwrites it.
std::shared_ptr<STrack> track(std::int64_t id, std::array<double, 4> tlbr, int class_id,
                              TrackState state = TrackState::Tracked, bool activated = true) {
  auto t = std::make_shared<STrack>(STrack::tlbr_to_tlwh(tlbr), 0.8, class_id);
  t->track_id = id;
  t->state = state;
  t->is_activated = activated;
  return t;
}

std::shared_ptr<DetectionRecord> detection(std::array<double, 4> box, std::optional<std::string> class_name,
                                           double confidence = 0.7) {
  auto r = std::make_shared<DetectionRecord>();
  r->bbox = box;
  // Makes the record print its box as integers, [5,60,45,75] rather than [5.0,60.0,45.0,75.0]. The
  // plate test clears it on one detection to get the float form.
  r->integer_bbox = true;
  r->confidence = confidence;
  r->class_name = std::move(class_name);
  return r;
}

// Five landmarks laid out from the first one at (x, y). With (14, 26) they are (14,26), (22,26),
// (18,31), (15,35) and (21,35), the values the JSON expectation for track 7 spells out.
FaceKeypoints face_points(float x, float y) {
  return {{{x, y}, {x + 8, y}, {x + 4, y + 5}, {x + 1, y + 9}, {x + 7, y + 9}}};
}

// The settings of one collect() call. A test changes just the fields it is about; the defaults
// describe tracked video with selective blur on faces, staff kept visible, the grace for new
// tracks on, ellipses and no padding.
struct Collect {
  bool tracking = true;
  bool selective = true;
  std::optional<std::string> target = "face";
  const char* staff_policy = "keep_visible";
  IdentityPolicy policy;
  bool grace = true;
  bool use_rect = false;
  double padding = 0.0;
};

using Collected = std::pair<std::vector<FaceResultRecord>, std::vector<BlurRegion>>;

// Passes the options in the engine's argument order. The default frame is 100 rows by 120 columns,
// hence the 120 x 100 limit in the expected boxes. Its pixels are left uninitialised, so an
// expectation may depend on its size but not on its content.
Collected collect(FaceBlurServiceLite& engine, const STrackList& tracks, const DetectionRecordList& records,
                  const Collect& o, const cv::Mat& frame = cv::Mat(100, 120, CV_8UC3)) {
  return engine._collect_detection_blur_candidates(frame, tracks, records, o.padding, o.selective, o.staff_policy,
                                                   o.policy, o.use_rect, o.tracking, o.target, o.grace);
}

// Entry k of the regions belongs to the k-th blurred record: its box and its shape. A face's region
// is its whole padded box, which the record shows clamped to the 120 x 100 frame.
void expect_regions_follow_blurred_records(const Collected& collected) {
  const auto& [records, regions] = collected;
  std::size_t k = 0;
  for (const FaceResultRecord& record : records) {
    if (!record.blurred) continue;
    // Stops the helper before regions[k] would be read past the end. The assertion returns from
    // this helper alone; the calling test goes on.
    ASSERT_LT(k, regions.size()) << "record " << record.face_id << " is blurred without a region";
    std::array<double, 4> shown = regions[k].box;
    if (record.class_name != "body" && record.class_name != "plate") {
      // Brings the region to the form the record shows. The head at {90,80,130,120} keeps that box
      // as its region, while its record reads [90,80,120,100]. Bodies and plates skip this step,
      // as their records hold the same unclamped box as the region.
      shown = {std::max(0.0, shown[0]), std::max(0.0, shown[1]), std::min(120.0, shown[2]), std::min(100.0, shown[3])};
    }
    EXPECT_EQ(shown, record.bbox.values) << "region " << k;
    // Holds only for collections made with use_rect off; with it on, faces become rectangles too
    // and this check would fail.
    EXPECT_EQ(regions[k].rect, record.class_name == "body" || record.class_name == "plate") << "region " << k;
    ++k;
  }
  // Catches the opposite mismatch, a region left over with no blurred record to explain it.
  EXPECT_EQ(k, regions.size());
}

// The largest difference in any channel of any pixel inside the area, so 0 means identical pixels
// there. The area must lie within both images, or OpenCV throws.
double max_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
  return cv::norm(a(area), b(area), cv::NORM_INF);
}

}  // namespace

// ----- Blur decisions and records -----

TEST(FaceBlurCandidates, BlurDecisionMatrix) {
  // Each row sends one candidate through the decision. Together the rows fix the order of the
  // rules: selective blur off blurs; a class outside the target is blurred; then an entry for the
  // identity wins, then one for the track, then the grace for a track still being identified, and
  // last the staff policy.
  const std::optional<std::string> none;
  const struct Row {
    const char* what;
    bool tracking;
    bool selective;
    std::optional<std::string> target;
    int class_id;  // image rows: the record's class from the same ids
    std::optional<std::string> identity;
    std::optional<std::string> staff_label;
    bool cached;  // tracks: identity and label come from the identity cache, else from the track
    // Identification attempts already made on the track. With 0 the grace still hides an
    // unidentified track; with 3 it is over and the staff policy decides.
    int attempts;
    bool grace;
    const char* staff_policy;
    IdentityPolicy policy;
    bool blurred;
    // The policy string the record reports, kept apart from blurred because they can disagree.
    // With selective blur off and the entry "track:7" set to "unblur", the record says "unblur"
    // and is blurred all the same.
    const char* shown;
  } rows[] = {
      {"selective blur off blurs", true, false, "face", kFace, none, none, true, 0, true, "blur_staff", {}, true, "blur"},
      {"selective blur off still shows the entry", true, false, "face", kFace, none, none, true, 0, true,
       "keep_visible", {{"track:7", "unblur"}}, true, "unblur"},
      {"identity entry unblurs", true, true, "face", kFace, "person_1", none, true, 0, true, "keep_visible",
       {{"person_1", "unblur"}}, false, "unblur"},
      {"identity entry before track entry", true, true, "face", kFace, "person_1", none, true, 0, true,
       "blur_staff", {{"person_1", "blur"}, {"track:7", "unblur"}}, true, "blur"},
      {"track entry when the identity has none", true, true, "face", kFace, "person_1", none, true, 0, true,
       "keep_visible", {{"track:7", "unblur"}}, false, "unblur"},
      {"staff kept visible", true, true, "face", kFace, "staff:Alice", "Alice", true, 0, true, "keep_visible", {},
       false, "unblur"},
      {"staff blurred", true, true, "face", kFace, "staff:Alice", "Alice", true, 0, true, "blur_staff", {}, true,
       "blur"},
      {"other people blurred while staff stay", true, true, "face", kFace, "person_1", none, true, 0, true,
       "keep_visible", {}, true, "blur"},
      {"other people visible while staff are blurred", true, true, "face", kFace, "person_1", none, true, 0, true,
       "blur_staff", {}, false, "unblur"},
      {"fresh track blurred by the grace", true, true, "face", kFace, none, none, false, 0, true, "blur_staff", {},
       true, "blur"},
      {"without the grace the staff rule applies", true, true, "face", kFace, none, none, false, 0, false,
       "blur_staff", {}, false, "unblur"},
      {"attempts used up end the grace", true, true, "face", kFace, none, none, false, 3, true, "blur_staff", {},
       false, "unblur"},
      {"resolved without identity ends the grace", true, true, "face", kFace, none, none, true, 0, true,
       "blur_staff", {}, false, "unblur"},
      {"track entry overrides the grace", true, true, "face", kFace, none, none, false, 0, true, "keep_visible",
       {{"track:7", "unblur"}}, false, "unblur"},
      {"identity on the track ends the grace", true, true, "face", kFace, "person_2", none, false, 0, true,
       "blur_staff", {}, false, "unblur"},
      {"another class is always blurred", true, true, "face", kBody, none, none, true, 0, true, "blur_staff",
       {{"track:7", "unblur"}}, true, "unblur"},
      {"heads follow the face target", true, true, "face", kHead, "person_1", none, true, 0, true, "keep_visible",
       {{"person_1", "unblur"}}, false, "unblur"},
      {"without a target every class decides", true, true, none, kBody, none, none, true, 0, true, "keep_visible",
       {{"track:7", "unblur"}}, false, "unblur"},
      {"image record by identity", false, true, "face", kFace, "staff:Bob", "Bob", false, 0, true, "keep_visible",
       {}, false, "unblur"},
      {"no grace in image mode", false, true, "face", kFace, none, none, false, 0, true, "blur_staff", {}, false,
       "unblur"},
      {"image record by face key", false, true, "face", kFace, none, none, false, 0, true, "keep_visible",
       {{"face:0", "unblur"}}, false, "unblur"},
  };
  for (const Row& row : rows) {
    // A new engine for each row, since a cache entry for track 7 left by one row would count as a
    // resolved identity in the next.
    Engine f;
    STrackList tracks;
    DetectionRecordList records;
    const char* class_name = row.class_id == kFace ? "face" : row.class_id == kHead ? "head" : "body";
    if (row.tracking) {
      auto t = track(7, {10, 10, 40, 40}, row.class_id);
      t->_embedding_attempts = row.attempts;
      if (row.cached) {
        // The presence of the entry matters, not just its content. An entry without an identity
        // means the track was looked up and nobody was found, which ends the grace; no entry at
        // all leaves the grace running.
        f.engine._track_cache.insert_or_assign(7, {row.identity, row.staff_label});
      } else {
        t->identity_id = row.identity;
        t->staff_label = row.staff_label;
      }
      tracks.push_back(t);
    } else {
      auto r = detection({10, 10, 40, 40}, class_name);
      // Image records have no track and so no cache; identity and label are read from the
      // detection itself.
      r->identity_id = row.identity;
      r->staff_label = row.staff_label;
      records.push_back(r);
    }
    Collect o;
    o.tracking = row.tracking;
    o.selective = row.selective;
    o.target = row.target;
    o.staff_policy = row.staff_policy;
    o.policy = row.policy;
    o.grace = row.grace;
    const Collected out = collect(f.engine, tracks, records, o);
    ASSERT_EQ(out.first.size(), 1u) << row.what;
    const FaceResultRecord& got = out.first.front();
    EXPECT_EQ(got.blurred, row.blurred) << row.what;
    EXPECT_EQ(got.policy, row.shown) << row.what;
    EXPECT_EQ(got.class_name, class_name) << row.what;
    // The key follows the candidate, not the entry that decided. For person_1 on track 7 with a
    // policy entry under "track:7" alone, the record still shows "person_1" in both fields; the
    // track or face key appears when there is no identity.
    const std::string key = row.identity.value_or(row.tracking ? "track:7" : "face:0");
    EXPECT_EQ(got.identity_id, key) << row.what;
    EXPECT_EQ(got.policy_key, key) << row.what;
    EXPECT_EQ(got.staff_label, row.staff_label) << row.what;
    EXPECT_EQ(out.second.size(), row.blurred ? 1u : 0u) << row.what;
  }
}

TEST(FaceBlurCandidates, RecordsOfTracksKeepTheirKeysInOrder) {
  Engine f;
  auto face = track(7, {10.5, 20.25, 30.75, 40.5}, kFace);
  face->score = 0.75;
  face->_scrfd_kps = face_points(14, 26);
  auto lost = track(8, {50, 20, 70, 40}, kFace, TrackState::Lost);
  lost->_scrfd_kps = face_points(54, 26);
  auto fresh = track(9, {90, 80, 130, 120}, kHead, TrackState::New, /*activated=*/false);
  auto body = track(10, {0.5, 10.25, 60.5, 99.75}, kBody);
  Collect o;
  // With selective blur off all four tracks are blurred, so region i belongs to record i and the
  // checks below can index both lists alike.
  o.selective = false;
  const Collected out = collect(f.engine, {face, lost, fresh, body}, {}, o);
  ASSERT_EQ(out.first.size(), 4u);

  // Compares the serialized text, so key order and number format count as well. The box is
  // truncated towards zero, 30.75 to 30, while raw_bbox keeps the tracker's floats.
  // suppressed_by_person_policy is missing because it is written only when set.
  EXPECT_EQ(Json(out.first[0]).dump(),
            R"({"face_id":0,"bbox":[10,20,30,40],"raw_bbox":[10.5,20.25,30.75,40.5],"confidence":0.75,"track_id":7,)"
            R"("track_active":true,"track_lost":false,"track_confirmed":true,"class_name":"face","landmarks_count":5,)"
            R"("identity_id":"track:7","policy_key":"track:7","staff_label":null,"blurred":true,"policy":"blur",)"
            R"("landmarks":[[14.0,26.0],[22.0,26.0],[18.0,31.0],[15.0,35.0],[21.0,35.0]]})");
  // A lost track carries no landmarks and is not active.
  EXPECT_TRUE(out.first[1].track_lost);
  // Track 8 was given landmarks above, so their absence here comes from its lost state and not
  // from missing input.
  EXPECT_FALSE(out.first[1].track_active);
  EXPECT_EQ(out.first[1].landmarks_count, 0);
  EXPECT_FALSE(out.first[1].landmarks);
  EXPECT_TRUE(out.first[1].blurred);
  // Not yet confirmed, still active; its padded box is clamped to the 120 x 100 frame.
  EXPECT_FALSE(out.first[2].track_confirmed);
  EXPECT_TRUE(out.first[2].track_active);
  EXPECT_EQ(Json(out.first[2])["bbox"], Json::parse("[90,80,120,100]"));
  // A body keeps the tracker's box, floats and beyond the frame alike, and is drawn as a rectangle.
  EXPECT_EQ(Json(out.first[3])["bbox"], Json::parse("[0.5,10.25,60.5,99.75]"));
  EXPECT_EQ(out.second[3].box, (std::array<double, 4>{0.5, 10.25, 60.5, 99.75}));
  EXPECT_TRUE(out.second[3].rect);
  EXPECT_FALSE(out.second[0].rect);
  expect_regions_follow_blurred_records(out);
}

TEST(FaceBlurCandidates, RecordsOfImageDetections) {
  Engine f;
  auto face = detection({10, 10, 30, 34}, "face", 0.6);
  face->scrfd_kps = face_points(14, 16);
  auto unnamed = detection({50, 10, 70, 30}, std::nullopt);
  auto body = detection({0, 0, 60, 90}, "body");
  Collect o;
  o.tracking = false;
  o.selective = false;
  // Grows each side by a tenth of the box's size. The face {10,10,30,34} is 20 wide and 24 high,
  // so it grows by 2 and 2.4 to {8, 7.6, 32, 36.4}, which truncates to [8,7,32,36].
  o.padding = 0.1;
  o.use_rect = false;
  const Collected out = collect(f.engine, {}, {face, unnamed, body}, o);
  ASSERT_EQ(out.first.size(), 3u);
  const Json first = out.first[0];
  EXPECT_EQ(first["bbox"], Json::parse("[8,7,32,36]"));  // padded by 10 %, truncated
  EXPECT_EQ(first["track_id"], nullptr);
  EXPECT_EQ(first["track_active"], false);
  EXPECT_EQ(first["track_confirmed"], false);
  EXPECT_EQ(first["identity_id"], "face:0");
  EXPECT_EQ(first["confidence"], 0.6);
  EXPECT_EQ(first["landmarks_count"], 5);
  // A detection without a class name is kept under "unknown" and hidden like a face. Its key
  // "face:1" comes from its position in the list.
  EXPECT_EQ(out.first[1].class_name, "unknown");
  EXPECT_EQ(out.first[1].identity_id, "face:1");
  EXPECT_FALSE(out.second[1].rect);  // unknown classes are ellipses
  // Bodies are not padded. A tenth more would reach 66 and 99, both still inside the frame, so
  // clamping could not hide padding applied by mistake.
  EXPECT_EQ(Json(out.first[2])["bbox"], Json::parse("[0,0,60,90]"));
  EXPECT_TRUE(out.second[2].rect);

  // Forces rectangles for faces and unknown classes too. The loop binds to a member of the
  // returned pair, which keeps the whole temporary alive until the loop ends.
  o.use_rect = true;
  for (const BlurRegion& region : collect(f.engine, {}, {face, unnamed, body}, o).second) EXPECT_TRUE(region.rect);
  EXPECT_TRUE(collect(f.engine, {}, {}, o).first.empty());
}

TEST(FaceBlurCandidates, AVisiblePartOfAPersonRevealsTheOtherPart) {
  // Face target: the visible face (unblurred by the user) inside body 1 reveals it; the face
  // outside body 3 changes nothing.
  {
    Engine f;
    Collect o;
    o.tracking = false;
    // Only the first record gets an entry. With staff kept visible, the others count as other
    // people and would be blurred, so a body that comes out visible must have been revealed by its
    // face.
    o.policy = {{"face:0", "unblur"}};
    const Collected out = collect(f.engine, {},
                                  {detection({30, 20, 50, 40}, "face"), detection({20, 10, 60, 95}, "body"),
                                   detection({80, 10, 100, 30}, "face"), detection({0, 50, 15, 95}, "body")},
                                  o);
    EXPECT_FALSE(out.first[0].blurred);
    EXPECT_FALSE(out.first[1].blurred);
    EXPECT_EQ(out.first[1].policy, "unblur");
    // The field marks a record that is visible because of another part of the same person. Record
    // 3 below has no such key at all, rather than a false one.
    EXPECT_EQ(Json(out.first[1])["suppressed_by_person_policy"], true);
    EXPECT_TRUE(out.first[2].blurred);
    EXPECT_TRUE(out.first[3].blurred);
    EXPECT_FALSE(Json(out.first[3]).contains("suppressed_by_person_policy"));
    // Four candidates less the visible face and the body it reveals leave two regions. Revealing
    // has to remove the body's region as well as clear its flag, and the helper then checks that
    // the remaining regions still pair with the right records.
    EXPECT_EQ(out.second.size(), 2u);
    expect_regions_follow_blurred_records(out);
  }
  // Body target: a visible body reveals the faces and heads inside it, never a plate.
  {
    Engine f;
    Collect o;
    o.tracking = false;
    o.target = "body";
    // The key is "face:0" although the first record is a body: image records without an identity
    // are numbered by their place in the list, whatever their class.
    o.policy = {{"face:0", "unblur"}};
    const Collected out = collect(f.engine, {},
                                  {detection({20, 10, 60, 95}, "body"), detection({30, 20, 50, 40}, "face"),
                                   detection({25, 12, 55, 45}, "head"), detection({30, 80, 50, 90}, "plate"),
                                   detection({80, 10, 100, 30}, "face")},
                                  o);
    EXPECT_FALSE(out.first[1].blurred);
    EXPECT_TRUE(out.first[1].suppressed_by_person_policy);
    EXPECT_FALSE(out.first[2].blurred);
    // The plate at {30,80,50,90} lies inside the visible body, so its staying blurred comes from
    // its class and not from its position.
    EXPECT_TRUE(out.first[3].blurred);
    EXPECT_TRUE(out.first[4].blurred);
    expect_regions_follow_blurred_records(out);
  }
  // A lost track never reveals: its body stays blurred.
  {
    Engine f;
    Collect o;
    o.policy = {{"track:1", "unblur"}, {"track:3", "unblur"}};
    const Collected out = collect(f.engine,
                                  {track(1, {30, 20, 50, 40}, kFace, TrackState::Lost), track(2, {20, 10, 60, 95}, kBody),
                                   track(3, {80, 10, 100, 30}, kFace), track(4, {70, 5, 110, 95}, kBody)},
                                  {}, o);
    // Track 1 is itself visible through its own entry. Being lost takes away only its effect on
    // body 2, which encloses it and stays blurred.
    EXPECT_FALSE(out.first[0].blurred);
    EXPECT_TRUE(out.first[1].blurred);
    EXPECT_FALSE(out.first[3].blurred);  // revealed by the active track 3
    expect_regions_follow_blurred_records(out);
  }
}

TEST(FaceBlurCandidates, OverlayInputsFollowTheBlurredRecords) {
  // Four records that give three entries. Each list gets one entry per blurred record, in record
  // order, so that entry k describes region k; the unblurred record is left out even though it has
  // landmarks.
  FaceResultRecord lost;
  lost.blurred = true;
  lost.track_lost = true;
  FaceResultRecord shown;
  shown.landmarks = veilcore::RecordLandmarks{};
  FaceResultRecord with_points;
  with_points.blurred = true;
  with_points.landmarks = veilcore::RecordLandmarks{{{1.5, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}};
  FaceResultRecord plate;
  plate.blurred = true;
  const auto inputs = veilcore::region_overlay_inputs({lost, shown, with_points, plate});
  ASSERT_EQ(inputs.landmarks.size(), 3u);
  EXPECT_FALSE(inputs.landmarks[0]);
  ASSERT_TRUE(inputs.landmarks[1]);
  EXPECT_EQ((*inputs.landmarks[1])[0][0], 1.5f);
  EXPECT_FALSE(inputs.landmarks[2]);
  // Set for the lost track alone. Missing landmarks are not enough: the plate has none either and
  // its entry is false.
  EXPECT_EQ(inputs.force_blur, (std::vector<bool>{true, false, false}));
}

// ----- Count, stale tracks, plates -----

TEST(FaceBlurResult, OnePersonSeenAsFaceAndBodyCountsOnce) {
  // Builds records from class names only, as the count depends on those and the configuration.
  const auto records = [](std::vector<std::string> classes) {
    std::vector<FaceResultRecord> out;
    for (auto& c : classes) {
      FaceResultRecord r;
      r.class_name = c;
      r.blurred = c != "head";  // blurred or not, every record counts
      out.push_back(r);
    }
    return out;
  };
  // With body detection on, faces and bodies are taken as two views of the same people and the
  // larger group counts; other classes are added. In the first case three bodies cover the two
  // faces and the head, plus one plate makes 4. In the second, two bodies outnumber one face, and
  // plate and cup bring it to 4. Without that setting each record counts, as in the 7 and the 3
  // below, even when bodies are the detection target.
  const Json both = {{"enable_body_detection", true}};
  const struct {
    Json config;
    std::vector<std::string> classes;
    std::int64_t count;
  } cases[] = {
      {both, {"face", "face", "head", "body", "body", "body", "plate"}, 4},
      {both, {"face", "body", "body", "plate", "cup"}, 4},
      {both, {"", "", "body"}, 2},  // no class counts as a face
      {Json::object(), {"face", "face", "head", "body", "body", "body", "plate"}, 7},
      {{{"detection_target", "body"}}, {"body", "body", "face"}, 3},
      {both, {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaceBlurServiceLite::_result_detection_count(records(c.classes), c.config), c.count) << c.config;
  }
}

TEST(FaceBlurResult, StaleTracksLeaveTheirIdentitiesToTheRecentOnes) {
  Engine f(/*with_tracker=*/true);
  veilcore::BoTSORT& tracker = *f.head().tracker();
  // One track is in the tracked list and one in the lost list. Both count as live, so the cache
  // must keep entries 1 and 2; a lost track may come back and should not have to be identified
  // again.
  tracker.tracked_stracks = {track(1, {0, 0, 10, 10}, kFace)};
  tracker.lost_stracks = {track(2, {0, 0, 10, 10}, kFace, TrackState::Lost)};
  // Fills the list of recent identities to its limit: 49 fillers plus person_3 make 50. Of the
  // three stale tracks, person_3 replaces its own entry, track 4 adds nothing and person_5 would
  // be the 51st, so person_100 goes and person_101 becomes the first.
  for (int i = 0; i < 49; ++i) f.engine._recent_identities.insert_or_assign("person_" + std::to_string(100 + i), {});
  f.engine._recent_identities.insert_or_assign("person_3", {"person_3", std::nullopt});
  f.engine._track_cache.insert_or_assign(1, {"person_1", std::nullopt});
  f.engine._track_cache.insert_or_assign(2, {"person_2", std::nullopt});
  f.engine._track_cache.insert_or_assign(3, {"person_3", "Ann"});   // known already: replaced in place
  f.engine._track_cache.insert_or_assign(4, {std::nullopt, std::nullopt});  // no identity: dropped
  f.engine._track_cache.insert_or_assign(5, {"person_5", std::nullopt});    // the 51st: evicts the earliest

  f.engine._cleanup_stale_tracks();
  std::vector<std::int64_t> kept;
  for (const auto& [id, entry] : f.engine._track_cache) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(f.engine._recent_identities.size(), 50u);
  EXPECT_FALSE(f.engine._recent_identities.contains("person_100"));
  EXPECT_EQ(f.engine._recent_identities.begin()->first, "person_101");
  const auto ann = f.engine._recent_identities.find("person_3");
  ASSERT_NE(ann, f.engine._recent_identities.end());
  // The stored entry had no label, so "Ann" shows that the newer data from the track cache
  // overwrote it.
  EXPECT_EQ(ann->second.staff_label, "Ann");
  EXPECT_EQ(std::prev(f.engine._recent_identities.end())->first, "person_5");

  // Without a tracker there is no list of live tracks to compare with. Treating that as an empty
  // list would wipe the whole cache.
  Engine untracked;  // no tracker: nothing is pruned
  untracked.engine._track_cache.insert_or_assign(9, {"person_9", std::nullopt});
  untracked.engine._cleanup_stale_tracks();
  EXPECT_EQ(untracked.engine._track_cache.size(), 1u);
}

TEST(FaceBlurCandidates, BoxesOfAnySizeConvertSafelyAndOnlyDrawnRegionsCountAsBlurred) {
  Engine f;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::array<double, 4> box;
    // Clamping moves the left edge up to 0 and the right edge down to 120, and no further. A box
    // from 130 to 150 therefore becomes [130,10,120,30], whose right edge lies before its left,
    // and nothing is drawn. NaN survives as null, and that box prints as floats.
    const char* bbox;  // as the record shows it
    bool blurred;
  } cases[] = {
      {"huge but finite", {-8e35, -8e35, 8e35, 8e35}, "[0,0,120,100]", true},
      {"infinite", {-kInf, 10, kInf, 30}, "[0,10,120,30]", true},
      {"across the right edge", {100, 40, 140, 80}, "[100,40,120,80]", true},
      {"wholly right of the frame", {130, 10, 150, 30}, "[130,10,120,30]", false},
      {"not a number", {kNaN, 10, 20, 30}, "[null,10.0,20.0,30.0]", false},
  };
  Collect o;
  o.tracking = false;
  // Makes "blur" the decision in each case, so a record with blurred false can only mean that its
  // box left nothing to draw.
  o.selective = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Collected out = collect(f.engine, {}, {detection(c.box, "face")}, o);
    ASSERT_EQ(out.first.size(), 1u);
    const Json record = out.first[0];
    EXPECT_EQ(record["bbox"].dump(), c.bbox);
    EXPECT_EQ(record["blurred"], c.blurred);
    EXPECT_EQ(record["policy"], "blur");  // what was decided, drawn or not
    ASSERT_EQ(out.second.size(), c.blurred ? 1u : 0u);
    if (c.blurred) {
      // The infinite box must have been given finite edges before it reaches the renderer. The
      // huge one is finite as a double but far outside the range of int, where a plain conversion
      // is undefined behaviour.
      for (const double edge : out.second[0].box) EXPECT_TRUE(std::isfinite(edge));
    }
  }
}

TEST(FaceBlurResult, PlatesOfTrackedFramesFollowTheTracksBlurredWhereverTheyAreInTheFrame) {
  // Three default records stand for the tracks collected earlier. Plates are appended to the same
  // list, so face_id goes on at 3, while the plate keys have their own numbering from "plate:0".
  std::vector<FaceResultRecord> records(3);
  auto first = detection({5, 60, 45, 75}, "plate", 0.66);
  auto second = detection({50.5, 60, 90, 75.5}, "plate");
  second->integer_bbox = false;
  const cv::Mat frame(100, 120, CV_8UC3);
  auto outside = detection({120, 60, 130, 75}, "plate");  // wholly right of the frame: nothing to draw
  const auto regions = FaceBlurServiceLite::_collect_plate_blur_candidates(frame, {first, second, outside}, records);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(Json(records[3]).dump(),
            R"({"face_id":3,"bbox":[5,60,45,75],"raw_bbox":[5.0,60.0,45.0,75.0],"confidence":0.66,"track_id":null,)"
            R"("track_active":false,"track_lost":false,"track_confirmed":false,"class_name":"plate",)"
            R"("landmarks_count":0,"identity_id":"plate:0","policy_key":"plate:0","staff_label":null,)"
            R"("blurred":true,"policy":"blur"})");
  EXPECT_EQ(records[4].face_id, 4);
  EXPECT_EQ(records[4].identity_id, "plate:1");
  EXPECT_EQ(Json(records[4])["bbox"], Json::parse("[50.5,60.0,90.0,75.5]"));
  // The plate outside the frame still gets a record with the decision "blur", but no region. That
  // is why three plates yield two regions below.
  EXPECT_FALSE(records[5].blurred);
  EXPECT_EQ(records[5].policy, "blur");
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_TRUE(regions[0].rect && regions[1].rect);
  // The region is the detector's box exactly, without padding or rounding.
  EXPECT_EQ(regions[1].box, second->bbox);

  std::vector<FaceResultRecord> none;
  EXPECT_TRUE(FaceBlurServiceLite::_collect_plate_blur_candidates(frame, {}, none).empty());
  EXPECT_TRUE(none.empty());
}

// ----- Overlays -----

namespace {

// The base catalogue is built in the test's own folders.
class ScriptedOverlays : public veilcore::OverlayManager {
 public:
  explicit ScriptedOverlays(const testsupport::TempDir& folders)
      : OverlayManager((folders / "presets").string(), (folders / "custom").string()) {}
  // Stands in for the catalogue lookup. The request is noted before the failure is thrown, so
  // failed lookups are recorded too.
  std::vector<veilcore::ResolvedOverlayLayer> resolve_layers(const Json& ids, const Json& id) override {
    asked.push_back({ids, id});
    if (fail) throw std::runtime_error("catalogue unavailable");
    return layers;
  }
  std::vector<veilcore::ResolvedOverlayLayer> layers;
  bool fail = false;
  std::vector<std::pair<Json, Json>> asked;
};

}  // namespace

TEST(FaceBlurOverlays, LayersKeepTheCatalogueOrderAndFailuresGiveNone) {
  testsupport::TempDir folders;
  ScriptedOverlays catalogue(folders);
  // Each image has its own pixel buffer, so the data pointers below tell the layers apart and also
  // show that the engine passes on the catalogue's pixels without copying them.
  const cv::Mat cap(4, 4, CV_8UC4, cv::Scalar::all(1));
  const cv::Mat mask(4, 4, CV_8UC4, cv::Scalar::all(2));
  const cv::Mat glasses(4, 4, CV_8UC4, cv::Scalar::all(3));
  catalogue.layers = {{"builtin_cap", cap, "cap"}, {"builtin_mask", mask, "mask"}, {"builtin_glasses", glasses, "glasses"}};
  const Json ids = {"builtin_cap", "builtin_mask", "builtin_glasses"};
  const auto layers = FaceBlurServiceLite::_resolved_overlay_layers(ids, "builtin_smiley", &catalogue);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].image.data, cap.data);
  EXPECT_EQ(layers[1].placement, "mask");
  EXPECT_EQ(layers[2].image.data, glasses.data);
  // The list of ids and the single id both reach the catalogue unchanged; choosing between them is
  // left to it.
  EXPECT_EQ(catalogue.asked.front(), (std::pair<Json, Json>{ids, "builtin_smiley"}));

  // A catalogue that throws must not stop the frame. The exception ends inside the call and the
  // result is the same empty list as for a catalogue without layers.
  catalogue.fail = true;
  EXPECT_TRUE(FaceBlurServiceLite::_resolved_overlay_layers(ids, nullptr, &catalogue).empty());
  catalogue.fail = false;
  catalogue.layers.clear();
  EXPECT_TRUE(FaceBlurServiceLite::_resolved_overlay_layers(nullptr, nullptr, &catalogue).empty());
}

// ----- The frame result -----

TEST(FaceBlurResult, RegionsAreDrawnOnACopyAndHandDrawnRegionsLast) {
  Engine f;
  const cv::Mat frame = testsupport::textured_frame({160, 120});
  // A deep copy taken before the call. A plain Mat assignment would share the pixels, and the
  // check that the frame is untouched would compare it with itself.
  const cv::Mat original = frame.clone();
  const cv::Rect face_box(20, 20, 30, 30);
  const cv::Rect manual_box(110, 70, 30, 30);
  const cv::Rect untouched(0, 80, 90, 40);  // far from both and their feather
  const Json config = {{"blur_type", "pixelated"},
                       {"manual_blur_regions", {{{"type", "rect"}, {"points", {{110, 70}, {140, 100}}}}}}};
  // The 14 is the same value handed to the renderer calls below; the pixel comparison holds only
  // while they match.
  const veilcore::RenderSettings computed{14, false};

  const auto result =
      f.engine._build_result(frame, {}, {detection({20, 20, 50, 50}, "face")}, {}, config, computed, false);
  EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0);  // the caller's frame is never drawn on
  EXPECT_GT(max_difference(result.processed_frame, original, face_box), 0.0);
  EXPECT_GT(max_difference(result.processed_frame, original, manual_box), 0.0);
  EXPECT_EQ(max_difference(result.processed_frame, original, untouched), 0.0);
  EXPECT_EQ(result.total_faces, 1);
  ASSERT_EQ(result.faces.size(), 1u);  // hand-drawn regions have no record

  // The same shape drawn straight with the renderer's masked pass: identical pixels.
  cv::Mat expected = original.clone();
  veilcore::BlurProcessor renderer;
  // The detected face is drawn first and the hand-drawn mask second, the order the engine is
  // expected to use. Were the areas to overlap, the second pass would work on pixels the first had
  // already changed.
  renderer.apply_regions(expected, std::vector<BlurRegion>{{{20, 20, 50, 50}, false}}, "pixelated", 14);
  const Json shapes = config["manual_blur_regions"];
  // The mask takes height before width, 120 by 160, while the test frame above is described by
  // width first. The shapes are kept in a named Json because the call refers into its array.
  renderer.apply_masked_blur(expected, veilcore::shapes_to_mask(120, 160, shapes.get_ref<const Json::array_t&>()),
                             "pixelated", 14);
  EXPECT_EQ(cv::norm(result.processed_frame, expected, cv::NORM_INF), 0.0);

  // Nothing to draw: a new image equal to the frame, or to the render frame when one is given.
  const auto empty = f.engine._build_result(frame, {}, {}, {}, Json::object(), computed, false);
  // A different buffer even when nothing was drawn, so the caller may change the result without
  // touching its input.
  EXPECT_NE(empty.processed_frame.data, frame.data);
  EXPECT_EQ(cv::norm(empty.processed_frame, original, cv::NORM_INF), 0.0);
  EXPECT_TRUE(empty.faces.empty());
  EXPECT_EQ(empty.total_faces, 0);
  // Five levels brighter than the detection frame, capped at 255, so the check below can tell
  // which of the two images the result was made from.
  const cv::Mat render = original + cv::Scalar(5, 5, 5);
  const auto rendered = f.engine._build_result(frame, {}, {}, {}, Json::object(), computed, false, render);
  EXPECT_NE(rendered.processed_frame.data, render.data);
  EXPECT_EQ(cv::norm(rendered.processed_frame, render, cv::NORM_INF), 0.0);
  // A render frame of another size is refused, since regions found in one frame would fall in the
  // wrong place on the other. The message gives rows, columns and channels, the given frame's
  // first.
  testsupport::expect_error<vsys::ValueError>(
      [&] { f.engine._build_result(frame, {}, {}, {}, Json::object(), computed, false, cv::Mat(10, 10, CV_8UC3)); },
      "render_frame must have the same shape as the detection frame ((10, 10, 3) != (120, 160, 3))");
}

TEST(FaceBlurResult, TrackedFramesDrawTracksAndPlatesInOnePassAndPruneStaleTracks) {
  Engine f(/*with_tracker=*/true);
  f.engine._track_cache.insert_or_assign(42, {"person_42", std::nullopt});  // a track the tracker dropped
  const cv::Mat frame = testsupport::textured_frame({160, 120});
  // The plate has an "unblur" entry as well, which must have no effect: the same wording reveals
  // track 1 and leaves plate:0 hidden.
  const Json config = {{"selective_blur", true}, {"identity_policy", {{"track:1", "unblur"}, {"plate:0", "unblur"}}}};
  const auto result = f.engine._build_result(frame, {track(1, {10, 10, 40, 40}, kFace), track(2, {60, 10, 90, 40}, kFace)},
                                             {detection({30, 10, 50, 20}, "face")},  // image-mode records are not read
                                             {detection({100, 90, 150, 110}, "plate")}, config,
                                             veilcore::RenderSettings{51, false}, true);
  ASSERT_EQ(result.faces.size(), 3u);
  EXPECT_EQ(result.faces[0].track_id, 1);
  EXPECT_FALSE(result.faces[0].blurred);
  EXPECT_TRUE(result.faces[1].blurred);
  EXPECT_EQ(result.faces[2].class_name, "plate");
  EXPECT_EQ(result.faces[2].face_id, 2);
  EXPECT_TRUE(result.faces[2].blurred);  // plates are always hidden
  EXPECT_EQ(result.faces[2].policy, "blur");
  EXPECT_EQ(result.total_faces, 3);
  // Lies two pixels inside track 1's box, 10 to 40 on both axes. The image-mode detection
  // {30,10,50,20} overlaps this area, so a difference of 0 also shows that the detection was not
  // drawn.
  EXPECT_EQ(max_difference(result.processed_frame, frame, {12, 12, 26, 26}), 0.0);
  EXPECT_GT(max_difference(result.processed_frame, frame, {62, 12, 26, 26}), 0.0);
  EXPECT_GT(max_difference(result.processed_frame, frame, {100, 90, 50, 20}), 0.0);
  // The tracker itself holds no tracks here, so entry 42 is stale. Building the result prunes it
  // without a separate cleanup call and hands its identity to the recent ones.
  EXPECT_TRUE(f.engine._track_cache.empty());
  EXPECT_TRUE(f.engine._recent_identities.contains("person_42"));
}

TEST(FaceBlurResult, HandDrawnRegions) {
  Engine f;
  const cv::Mat frame = testsupport::textured_frame({120, 90});
  // Turns corner pairs {left, top, right, bottom} into the JSON the engine reads for hand-drawn
  // rectangles.
  const auto shapes = [](std::vector<std::array<int, 4>> rects) {
    Json out = Json::array();
    for (const auto& r : rects) out.push_back({{"type", "rect"}, {"points", {{r[0], r[1]}, {r[2], r[3]}}}});
    return out;
  };
  // The engine draws in place, so each call gets its own clone and one comparison cannot influence
  // the next.
  const auto drawn = [&](const Json& regions, const char* type) {
    cv::Mat out = frame.clone();
    f.engine._apply_manual_regions(out, regions, type, 15, 8.0);
    return out;
  };
  // The reference picture: one mask for the shapes together, drawn in a single pass. The values 15
  // and 8.0 must stay equal to those in drawn().
  const auto masked = [&](const Json& regions, const char* type) {
    cv::Mat out = frame.clone();
    veilcore::BlurProcessor().apply_masked_blur(
        out, veilcore::shapes_to_mask(90, 120, regions.get_ref<const Json::array_t&>()), type, 15, cv::Mat(), 8.0);
    return out;
  };
  // The two rectangles share the area from (30,20) to (50,40). Drawn one after the other, that
  // part would be processed twice and could differ from the single masked pass.
  const Json two_overlapping = shapes({{10, 10, 50, 40}, {30, 20, 70, 60}});
  // Overlapping shapes are one area, drawn once.
  EXPECT_EQ(cv::norm(drawn(two_overlapping, "gaussian"), masked(two_overlapping, "gaussian"), cv::NORM_INF), 0.0);
  // Overlays and unknown types blur; pixelated and solid stay what they are.
  EXPECT_EQ(cv::norm(drawn(two_overlapping, "overlay"), masked(two_overlapping, "gaussian"), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(drawn(two_overlapping, "sparkle"), masked(two_overlapping, "gaussian"), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(drawn(two_overlapping, "pixelated"), masked(two_overlapping, "pixelated"), cv::NORM_INF), 0.0);
  // Guards the equalities above, which would also hold if neither side drew anything.
  EXPECT_GT(cv::norm(drawn(two_overlapping, "pixelated"), frame, cv::NORM_INF), 0.0);
  // Nothing inside the frame, or nothing at all: the frame stays as it is.
  EXPECT_EQ(cv::norm(drawn(shapes({{200, 200, 260, 260}}), "gaussian"), frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(drawn(Json::array(), "gaussian"), frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(drawn(nullptr, "gaussian"), frame, cv::NORM_INF), 0.0);
}

// ----- Configuration changes -----

namespace {

// The openings of the lines a transition can log. Each step looks for all of them, so it fails on
// a missing line and equally on an extra one from another transition.
const char* const kTransitionLines[] = {
    "Detection model changed: ",  "Detection target changed: ",      "Plate detection changed: ",
    "Selective blur disabled",    "Selective blur enabled",          "Selective blur target changed: ",
    "Staff gallery changed, reloading face", "Staff gallery changed, reloading body",
};

// State a transition may reset, seeded before each step.
void seed_state(Engine& f, const cv::Mat& frame) {
  // Needs an engine built with a tracker, because the pointer is used without a check.
  veilcore::BoTSORT& tracker = *f.engine.head_detector->tracker();
  auto t = track(5, {0, 0, 10, 10}, kFace);
  t->identity_id = "person_1";
  tracker.tracked_stracks = {t};
  f.engine._track_cache.insert_or_assign(5, {"person_1", std::nullopt});
  f.engine._recent_identities.insert_or_assign("person_0", {});
  f.engine._review_saved_track_ids = {5};
  // Stored under the same frame and empty configuration that the tests look up afterwards, so a
  // null lookup means the cache was invalidated and not that the key differed.
  f.engine._detection_cache.store_result(frame, {}, Json::object());
}

}  // namespace

TEST(FaceBlurConfiguration, EachTransitionResetsWhatItInvalidates) {
  // One engine runs through the steps in order. Each row's expectations rest on the settings
  // remembered from the row before, so adding, removing or moving a row changes what the next one
  // means.
  Engine f(/*with_tracker=*/true);
  const cv::Mat frame = testsupport::textured_frame({32, 32});
  const Json face = {{"selective_blur", true}};
  const Json body = {{"selective_blur", true}, {"selective_blur_target", "body"}, {"enable_body_detection", true}};
  const struct Step {
    const char* what;
    Json config;
    const char* logged;  // "" for no line
    bool tracker_reset;
    bool identities_cleared;
    // Whether the seeded track, still in the tracker, has lost its identity. It is checked only
    // when the tracker was not reset, so in rows with tracker_reset the value has no effect.
    bool track_identity_cleared;
    bool cache_invalidated;
  } steps[] = {
      {"first call only records", face, "", false, false, false, false},
      {"unchanged settings change nothing", face, "", false, false, false, false},
      {"plates on", {{"selective_blur", true}, {"enable_plate_detection", true}}, "Plate detection changed: False -> True",
       false, false, false, true},
      {"selective blur off", {{"selective_blur", false}, {"enable_plate_detection", true}},
       "Selective blur disabled, clearing identity data", false, true, true, false},
      {"selective blur on", {{"selective_blur", true}, {"enable_plate_detection", true}},
       "Selective blur enabled, resetting tracker", true, true, false, false},
      {"plates off", face, "Plate detection changed: True -> False", false, false, false, true},
      {"selective target", body, "Selective blur target changed: face -> body", true, true, false, false},
      {"a remembered 1 is not exactly true", {{"selective_blur", 1}}, "Selective blur target changed: body -> face",
       true, true, false, false},
      {"so switching off is not seen", {{"selective_blur", 0}}, "", false, false, false, false},
      {"nor switching on after a 0", face, "", false, false, false, false},
      {"detection target", {{"selective_blur", true}, {"detection_target", "head"}},
       "Detection target changed: face -> head", true, true, false, false},
  };
  for (const Step& step : steps) {
    seed_state(f, frame);
    // Set again before each step, so finding it false after the loop is the work of the last step,
    // the change of detection target, and not of an earlier one.
    f.engine._body_embedding_initialized = true;
    const std::string log = testsupport::stderr_of([&] { f.engine._handle_config_changes(step.config); });
    const veilcore::BoTSORT& tracker = *f.engine.head_detector->tracker();
    for (const char* line : kTransitionLines) {
      // The step's text is longer than the listed opening, hence the prefix comparison. An empty
      // text expects none of the lines.
      const bool expected = *step.logged && std::string(step.logged).starts_with(line);
      EXPECT_EQ(log.find(line) != std::string::npos, expected) << step.what << ": " << log;
    }
    if (*step.logged) {
      EXPECT_NE(log.find(step.logged), std::string::npos) << step.what << ": " << log;
    }
    EXPECT_EQ(tracker.tracked_stracks.empty(), step.tracker_reset) << step.what;
    EXPECT_EQ(f.engine._track_cache.empty(), step.identities_cleared) << step.what;
    EXPECT_EQ(f.engine._recent_identities.empty(), step.identities_cleared) << step.what;
    EXPECT_EQ(f.engine._review_saved_track_ids.empty(), step.identities_cleared) << step.what;
    if (!tracker.tracked_stracks.empty()) {
      EXPECT_EQ(!tracker.tracked_stracks.front()->identity_id, step.track_identity_cleared) << step.what;
    }
    EXPECT_EQ(f.engine._detection_cache.get_cached_result(frame, Json::object()) == nullptr, step.cache_invalidated)
        << step.what;
  }
  // The target change pointed the detector at the new target and dropped the body identity models.
  EXPECT_EQ(f.head().target_calls, std::vector<std::string>{"head"});
  EXPECT_FALSE(f.engine._body_embedding_initialized);
  EXPECT_EQ(f.engine._last_detection_target, "head");
  // Changing the target alone redirects the existing detector; only a model change builds another.
  EXPECT_EQ(f.models->heads.size(), 1u);
}

TEST(FaceBlurConfiguration, ModelChangeRebuildsTheDetectorWithTheNewTarget) {
  Engine f(/*with_tracker=*/true);
  const cv::Mat frame = testsupport::textured_frame({32, 32});
  // The first call has nothing to compare with: it records the settings and, as selective blur is
  // on, loads the SCRFD detector that the model change should later discard.
  f.engine._handle_config_changes({{"selective_blur", true}});
  ASSERT_NE(f.engine._scrfd, nullptr);
  f.engine._scrfd_warmed = true;
  // Seeded after the first call, so what is missing at the end was cleared by the model change.
  // The clear list is emptied next for the same reason.
  seed_state(f, frame);
  f.models->cache_clears.clear();

  const std::string log = testsupport::stderr_of(
      [&] { f.engine._handle_config_changes({{"detection_model", " ULTRA "}, {"detection_target", "body"}}); });
  // The configured " ULTRA " has spaces and capitals; the log and the options below show that it
  // was trimmed and lower-cased before use.
  EXPECT_NE(log.find("Detection model changed: standard -> ultra"), std::string::npos) << log;
  EXPECT_NE(log.find("Detection target changed: face -> body"), std::string::npos) << log;
  ASSERT_EQ(f.models->heads.size(), 2u);
  EXPECT_EQ(f.engine.head_detector.get(), f.models->heads.back());
  EXPECT_EQ(f.head().options.detection_model, "ultra");
  EXPECT_EQ(f.head().options.detection_target, "body");
  EXPECT_EQ(f.head().target_calls, std::vector<std::string>{"body"});
  // The new configuration does not turn selective blur on, so nothing asks for SCRFD again and the
  // pointer stays null.
  EXPECT_EQ(f.engine._scrfd, nullptr);  // built for one model; loaded again only when needed
  EXPECT_FALSE(f.engine._scrfd_warmed);
  EXPECT_TRUE(f.engine._track_cache.empty() && f.engine._recent_identities.empty());
  EXPECT_EQ(f.engine._detection_cache.get_cached_result(frame, Json::object()), nullptr);
  EXPECT_EQ(f.engine._last_detection_model, "ultra");
  using Clears = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Compares names, paths and order together, so an additional, repeated or reordered clear fails
  // as well.
  EXPECT_EQ(f.models->cache_clears, (Clears{{"yolox", {"/models/core.enc"}}, {"deimv2", {}}, {"scrfd", {}}}));
}

TEST(FaceBlurConfiguration, ATierThatDoesNotLoadKeepsTheWorkingDetectorAndIsTriedAgain) {
  Engine f;
  // Makes the engine work once with the standard model, so there is a detector and a remembered
  // model name for the failed switch to preserve.
  f.engine.process_image(testsupport::textured_frame({32, 32}), Json::object());
  veilcore::HeadDetectorModel* working = f.engine.head_detector.get();
  f.models->head_loads = false;
  f.models->head_error = std::make_exception_ptr(vsys::RuntimeError("model file is corrupt"));
  const Json ultra_super = {{"detection_model", "ultra_super"}};
  // Two tries, because the second shows what the first left behind. If a failed load were
  // remembered as the current model, the next call would see no change and carry on with the old
  // detector as if the switch had worked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    testsupport::expect_error<vsys::RuntimeError>([&] { f.engine.prepare_for_config(ultra_super); },
                                                  "ultra_super detection model failed to initialize: model file is corrupt");
    EXPECT_EQ(f.engine.head_detector.get(), working);
    EXPECT_EQ(f.engine._last_detection_model, "standard");
  }
  // The initial detector plus one per failed try. The count is taken before process_frame below,
  // which meets the same failure through another entry point.
  EXPECT_EQ(f.models->heads.size(), 3u);  // built again on each try
  testsupport::expect_error<vsys::RuntimeError>(
      [&] { f.engine.process_frame(testsupport::textured_frame({32, 32}), ultra_super); },
      "ultra_super detection model failed to initialize: model file is corrupt");

  // The same configuration now succeeds on the same engine, with no reset in between.
  f.models->head_loads = true;
  f.engine.prepare_for_config(ultra_super);
  EXPECT_TRUE(f.engine.head_detector->is_deimv2());
  EXPECT_EQ(f.engine._last_detection_model, "ultra_super");
}

TEST(FaceBlurConfiguration, StaffFolderIsComparedWithTheFolderEachKindLoaded) {
  Engine f;
  const auto step = [&](Json config) {
    return testsupport::stderr_of([&] { f.engine._handle_config_changes(config); });
  };
  const char* face_reload = "Staff gallery changed, reloading face embedding models";
  const char* body_reload = "Staff gallery changed, reloading body embedding models";
  const Json body = {{"selective_blur", true}, {"selective_blur_target", "body"}, {"enable_body_detection", true}};

  // The face models load once from A; nothing is reported as a change.
  EXPECT_EQ(step({{"selective_blur", true}, {"staff_gallery_dir", "/staff/a"}}).find(face_reload), std::string::npos);
  EXPECT_EQ(f.engine._face_staff_gallery_dir_loaded, "/staff/a");
  // B is seen while the models cannot be reloaded (selective blur off, then embeddings skipped)...
  step({{"selective_blur", false}, {"staff_gallery_dir", "/staff/b"}});
  // Folder B is by now the last one seen, but the face models still hold A. Comparing with the
  // last folder seen would find no difference on the next call and keep matching against A's
  // staff; comparing with the loaded folder finds it.
  step({{"selective_blur", true}, {"skip_embeddings", true}, {"staff_gallery_dir", "/staff/b"}});
  EXPECT_EQ(f.engine._face_staff_gallery_dir_loaded, "/staff/a");
  // ...so the next job that can use B loads it.
  EXPECT_NE(step({{"selective_blur", true}, {"staff_gallery_dir", "/staff/b"}}).find(face_reload), std::string::npos);
  EXPECT_EQ(f.engine._face_staff_gallery_dir_loaded, "/staff/b");
  EXPECT_EQ(step({{"selective_blur", true}, {"staff_gallery_dir", "/staff/b"}}), "");

  // The body models load once, from the folder of their first use.
  Json body_c = body;
  body_c["staff_gallery_dir"] = "/staff/c";
  EXPECT_EQ(step(body_c).find(body_reload), std::string::npos);
  EXPECT_EQ(f.engine._body_staff_gallery_dir_loaded, "/staff/c");
  // The same folder again: once loaded, the body models are not reloaded.
  EXPECT_EQ(step(body_c).find(body_reload), std::string::npos);
  // Back to faces with the folder changed during the body phase: the face models follow.
  EXPECT_NE(step({{"selective_blur", true}, {"staff_gallery_dir", "/staff/c"}}).find(face_reload), std::string::npos);
  // Folder C was already loaded for bodies, yet the face models still held B. Each kind keeps its
  // own record of what it loaded, so one cannot hide a change from the other.
  EXPECT_EQ(f.engine._face_staff_gallery_dir_loaded, "/staff/c");
  // A body folder change reloads the body models; the legacy plate target never reloads.
  Json body_d = body;
  body_d["staff_gallery_dir"] = "/staff/d";
  EXPECT_NE(step(body_d).find(body_reload), std::string::npos);
  EXPECT_EQ(f.engine._body_staff_gallery_dir_loaded, "/staff/d");
  step({{"selective_blur", true}, {"detection_target", "plate"}, {"enable_head_detection", true},
        {"staff_gallery_dir", "/staff/e"}});
  // The plate target saw folder E without loading it: the last folder seen moves on, while the
  // face models' record stays at C.
  EXPECT_EQ(f.engine._face_staff_gallery_dir_loaded, "/staff/c");
  EXPECT_EQ(f.engine._last_staff_gallery_dir, "/staff/e");
}

// ----- Warm-ups -----

TEST(FaceBlurWarmUps, EachModelRunsOnceOnBlackInput) {
  Engine f;
  const Json config = {{"selective_blur", true}, {"face_threshold", 0.42}};
  std::vector<std::string> models;
  const std::string log = testsupport::stderr_of([&] { models = f.engine.prepare_for_config(config); });
  EXPECT_EQ(models, (std::vector<std::string>{"scrfd", "arcface"}));
  ASSERT_NE(f.models->last_arcface, nullptr);
  const FakeFaceEmbedder* arcface = f.models->last_arcface;  // built by the identity models' load
  // A reference to the first detector's own call list. It is read only before the model change at
  // the end of the test, where the engine lets go of that detector.
  const auto& scrfd = f.models->last_scrfd->calls;
  ASSERT_EQ(scrfd.size(), 1u);
  EXPECT_EQ(scrfd[0].image_size, cv::Size(640, 640));
  EXPECT_EQ(scrfd[0].image_type, CV_8UC3);
  EXPECT_EQ(scrfd[0].image_max, 0.0);
  EXPECT_EQ(scrfd[0].input_size, (std::array<std::int64_t, 2>{640, 640}));
  // The threshold comes from face_threshold in the configuration, so the warm-up runs with the
  // job's own setting.
  EXPECT_EQ(scrfd[0].det_thresh, 0.42);
  ASSERT_EQ(arcface->calls.size(), 1u);
  EXPECT_EQ(arcface->calls[0].image_size, cv::Size(112, 112));
  EXPECT_EQ(arcface->calls[0].image_type, CV_8UC3);
  EXPECT_EQ(arcface->calls[0].image_max, 0.0);
  EXPECT_EQ(arcface->calls[0].kps, veilcore::ARCFACE_REF_LANDMARKS);
  // Pins a number of the reference table itself, the y of its fifth point. The comparison above
  // checks that the table was passed on but would not notice an altered table.
  EXPECT_EQ(arcface->calls[0].kps[4][1], 92.2041f);
  EXPECT_NE(log.find("SCRFD warm-up complete ("), std::string::npos) << log;
  EXPECT_NE(log.find("ArcFace warm-up complete ("), std::string::npos) << log;

  // Again: nothing runs and nothing is logged.
  EXPECT_EQ(testsupport::stderr_of([&] { f.engine.prepare_for_config(config); }), "");
  EXPECT_EQ(scrfd.size(), 1u);
  EXPECT_EQ(arcface->calls.size(), 1u);

  // A model change brings a new SCRFD detector, which is warmed; the embedder is not.
  Json ultra = config;
  ultra["detection_model"] = "ultra";
  f.engine.prepare_for_config(ultra);
  // last_scrfd now points to the detector built for the new model, and its single call is its own
  // warm-up. The second path below confirms that another detector was loaded, while the embedder's
  // count stays at 1.
  EXPECT_EQ(f.models->last_scrfd->calls.size(), 1u);
  EXPECT_EQ(f.models->scrfd_paths.size(), 2u);
  EXPECT_EQ(arcface->calls.size(), 1u);
}

TEST(FaceBlurWarmUps, BodyEmbedderAndThresholdClamp) {
  Engine f;
  auto fastreid = std::make_shared<FakeBodyEmbedder>();
  // Puts a scripted embedder straight into the engine's field, so that the body warm-up has a
  // model whose calls can be read.
  f.engine._fastreid = fastreid;
  EXPECT_EQ(f.engine.prepare_for_config({{"selective_blur", true}, {"detection_target", "body"}}),
            std::vector<std::string>{"fastreid"});
  ASSERT_EQ(fastreid->calls.size(), 1u);
  EXPECT_EQ(fastreid->calls[0].image_size, cv::Size(128, 256));  // 256 rows x 128 columns
  EXPECT_EQ(fastreid->calls[0].image_type, CV_8UC3);
  EXPECT_EQ(fastreid->calls[0].image_max, 0.0);

  // Loaded by hand, as the body target above did not need the face detector.
  f.engine._ensure_scrfd_detector();
  for (const auto& [threshold, used] : std::vector<std::pair<double, double>>{{1.7, 1.0}, {-0.2, 0.0}}) {
    // A warmed detector is skipped, so the flag is cleared to make each threshold run. 1.7 is cut
    // to 1.0 and -0.2 is raised to 0.0.
    f.engine._scrfd_warmed = false;
    f.engine._warm_scrfd(threshold);
    EXPECT_EQ(f.models->last_scrfd->calls.back().det_thresh, used);
  }
}

TEST(FaceBlurWarmUps, AbsentModelsAreSkippedAndAFailedPlateLoadIsRetried) {
  Engine f;
  f.models->plate_load_error =
      std::make_exception_ptr(vsys::RuntimeError("License plate model failed to initialize: /models/plate.onnx"));
  const Json config = {{"selective_blur", true}, {"enable_plate_detection", true}};
  // A plate model that fails to load is not passed over: the error reaches the caller with its own
  // message.
  testsupport::expect_error<vsys::RuntimeError>([&] { f.engine.prepare_for_config(config); },
                                                "License plate model failed to initialize: /models/plate.onnx");
  ASSERT_NE(f.models->last_arcface, nullptr);
  const FakeFaceEmbedder* arcface = f.models->last_arcface;
  EXPECT_TRUE(f.engine._scrfd_warmed);  // warmed before the plate model
  EXPECT_FALSE(f.engine._plate_warmed);
  // The order is SCRFD, plates, ArcFace. The plate error ends the preparation in between, so the
  // embedder exists but has not run, and its flag stays false for the next try.
  EXPECT_TRUE(arcface->calls.empty());
  EXPECT_FALSE(f.engine._arcface_warmed);

  f.models->last_plate->load_error = nullptr;
  // The answer names the models this configuration uses, not the ones that ran just now: "scrfd"
  // is listed although it was warmed in the failed try, and its call count below is still 1.
  EXPECT_EQ(f.engine.prepare_for_config(config), (std::vector<std::string>{"scrfd", "plate", "arcface"}));
  EXPECT_EQ(f.models->last_plate->load_calls, 2);
  EXPECT_TRUE(f.models->last_plate->thresholds.empty());  // loaded only, never run
  EXPECT_TRUE(f.engine._plate_warmed);
  EXPECT_EQ(arcface->calls.size(), 1u);
  EXPECT_EQ(f.models->last_scrfd->calls.size(), 1u);

  // Without the model objects the warm-ups do nothing and say nothing.
  Engine bare;
  // Makes the SCRFD load fail. The configuration call below does not throw for it and leaves the
  // pointer null; skip_embeddings keeps the identity models from loading.
  bare.models->scrfd_error = std::make_exception_ptr(std::runtime_error("no SCRFD here"));
  bare.engine._handle_config_changes({{"selective_blur", true}, {"skip_embeddings", true}});
  EXPECT_EQ(bare.engine._scrfd, nullptr);
  EXPECT_EQ(testsupport::stderr_of([&] {
              bare.engine._warm_scrfd(0.5);
              bare.engine._warm_arcface();
              bare.engine._warm_fastreid();
            }),
            "");
  // A skipped warm-up must not set its flag, or a model loaded later would be taken as warmed and
  // never get its first run.
  EXPECT_FALSE(bare.engine._scrfd_warmed || bare.engine._arcface_warmed || bare.engine._fastreid_warmed);
}
