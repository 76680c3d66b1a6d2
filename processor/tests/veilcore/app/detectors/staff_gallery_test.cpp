// Staff galleries: which photos a folder gives and under which labels, in what order, the
// process-wide cache of loaded folders as they are on disk, matching, and photos that cannot be
// used (FIFOs and devices among them); on scripted analysers and embedders, then on the shipped
// models with fixture people.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>

#include "identity_doubles.h"
#include "system/paths.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/insightface_detector.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;
using identity_doubles::one_face;
using identity_doubles::one_hot;
using identity_doubles::ScriptedAnalyser;
using identity_doubles::ScriptedBodyEmbedder;
using identity_doubles::write_photo;

// The code whose one-hot vector each gallery row is, in row order.
std::vector<int> row_codes(const EmbeddingGallery& gallery) {
  // Reads the codes back from the matrix, so a test can tell which photo each row came from and
  // not just how many rows there are.
  std::vector<int> codes;
  // A gallery that was not loaded, or that found no usable photo, has no matrix, and it gives an
  // empty list here.
  if (!gallery._embeddings) return codes;
  for (int r = 0; r < gallery._embeddings->rows; ++r) {
    cv::Point at;
    // In a one-hot row the column of the maximum is the code. Scaling the row to unit length does
    // not move that maximum.
    cv::minMaxLoc(gallery._embeddings->row(r), nullptr, nullptr, nullptr, &at);
    codes.push_back(at.x);
  }
  return codes;
}

// GoogleTest builds this fixture anew for each test, so the staff folder and the analyser's call
// count start over, while the cache of loaded folders lives on through the process. The folder
// itself does not exist until a test writes its first photo or creates it.
class StaffGalleryTest : public ::testing::Test {
 protected:
  std::string root() const { return (dir / "staff").string(); }
  void photo(const std::string& rel, int code) const { write_photo(dir / "staff" / rel, code); }

  testsupport::TempDir dir;
  ScriptedAnalyser analyser{one_face};
};

// A photo is labelled by the folder it lies in directly, so Alice/2023/a.jpg is "2023", and a
// photo at the top by its name without the extension. Order compares paths component by component.
// Plain text order would differ, because both a space and a dot sort before the slash: "a b/x.jpg"
// would come before "a/x.jpg", and "Alice.Smith.jpg" before "Alice/1.jpg".
TEST_F(StaffGalleryTest, TheWalkGivesLabelsByFolderInComponentOrderAndSkipsWhatIsNoPhoto) {
  photo("Alice/1.jpg", 1);
  photo("Alice/2.png", 2);
  photo("Bob.jpeg", 3);
  photo("Alice.Smith.jpg", 4);
  photo("Alice/2023/a.jpg", 5);
  photo(".x/a.jpg", 6);
  photo("photo.JPG", 7);
  photo("photo.Jpeg", 8);
  photo("a/x.jpg", 9);
  photo("a b/x.jpg", 10);
  // Code 20 is used for nothing else, so a row of 20 would show that one of these was read. The
  // name ".jpg" is refused because a leading dot starts a hidden name and not an extension.
  for (const char* refused : {"photo.tif", "photo.heic", "photo.jpg.bak", ".jpg", "noext"}) photo(refused, 20);
  // The extension is right but the content cannot be decoded, so this one passes the name filter
  // and drops out only when it is read.
  dir.write("staff/damaged.jpg", "not a picture");
  fs::create_directories(dir / "staff/folder.jpg");
  photo("elsewhere/kept.png", 21);
  fs::create_directory_symlink(dir / "staff/elsewhere", dir / "staff/link");
  // Removing the target leaves "link" dangling, and the walk has to get past it without failing.
  fs::remove_all(dir / "staff/elsewhere");
  photo("outside/inside.png", 22);
  // The target stays in the gallery under its own name. If the walk entered the link too, code 22
  // would appear a second time, labelled "zlink".
  fs::create_directory_symlink(dir / "staff/outside", dir / "staff/zlink");
  // Neither is read: a FIFO without a writer would hold the load for good, and the device never ends.
  ASSERT_EQ(::mkfifo((dir / "staff/pipe.jpg").c_str(), 0600), 0);
  // The link has a photo's name but leads to a device, so the file type has to be judged on the
  // target before anything is opened.
  fs::create_symlink("/dev/zero", dir / "staff/zero.png");

  StaffGallery gallery(root());
  const std::string log = testsupport::stderr_of([&] { gallery.load(analyser); });
  for (const char* skipped : {"pipe.jpg", "zero.png", "folder.jpg"}) {
    EXPECT_NE(log.find("warning veilcore.app.detectors.insightface_detector: Staff gallery: skipped " +
                       (dir / "staff" / skipped).string() + ", which is not a regular file"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("damaged.jpg"), std::string::npos) << "a damaged photo is skipped silently";
  // Within Alice, "2.png" comes before "2023" because the dot sorts before the digit 0.
  // "photo.JPG" comes before "photo.Jpeg" because capitals sort before small letters.
  EXPECT_EQ(gallery._labels, (std::vector<std::string>{".x", "Alice", "Alice", "2023", "Alice.Smith", "Bob", "a", "a b",
                                                        "outside", "photo", "photo"}));
  EXPECT_EQ(row_codes(gallery), (std::vector<int>{6, 1, 2, 5, 4, 3, 9, 10, 22, 7, 8}))
      << "a linked folder is listed, not entered";
  EXPECT_FALSE(gallery.loaded_from_cache);
  // Rows are kept at unit length, which lets a product with a unit query serve directly as the
  // cosine.
  for (int r = 0; r < gallery._embeddings->rows; ++r) EXPECT_NEAR(cv::norm(gallery._embeddings->row(r)), 1.0, 1e-6);
}

// The cache has to recognise one folder under several spellings, and the threshold belongs to the
// gallery object and not to the cached rows. The analyser's call count proves that nothing was
// read twice.
TEST_F(StaffGalleryTest, AnUnchangedFolderIsWalkedOnceWhateverTheThresholdOrSpelling) {
  photo("Alice/1.png", 1);
  photo("Bob/1.png", 2);
  StaffGallery first(root());
  first.load(analyser);
  ASSERT_EQ(first._labels.size(), 2u);
  fs::create_directory_symlink(dir / "staff", dir / "linked");
  // Adding a file changes the folder's own modification time, yet the gallery must still count as
  // unchanged, since only photos matter.
  dir.write("staff/notes.txt", "no photo: not part of the gallery");

  for (const std::string& spelling : {root(), (dir / "linked").string(), (dir / "staff/../staff/").string()}) {
    StaffGallery again(spelling, 0.99);
    const std::string log = testsupport::stderr_of([&] { again.load(analyser); });
    // The log names the folder as this gallery was given it, not the spelling that filled the
    // cache.
    EXPECT_NE(log.find("Staff gallery reused: 2 embeddings from " + *again.root_dir), std::string::npos) << log;
    EXPECT_TRUE(again.loaded_from_cache) << spelling;
    // The two are compared as pointers, so equal numbers in a second copy of the matrix would not
    // pass.
    EXPECT_EQ(again._embeddings, first._embeddings) << "one shared matrix";
    EXPECT_EQ(again._labels, first._labels);
    EXPECT_EQ(again.match(one_hot(1)), (std::pair<std::optional<std::string>, double>{"Alice", 1.0}));
    // Its own threshold: 0.7 reaches 0.35 but not 0.99.
    std::vector<float> query(32, 0.0f);
    // The query has unit length, since 0.7 squared plus 0.51 is 1. Column 5 is zero in both rows,
    // so Alice scores 0.7 and Bob 0.
    query[1] = 0.7f, query[5] = std::sqrt(0.51f);
    EXPECT_FALSE(again.match(query).first);
    EXPECT_EQ(first.match(query).first, "Alice");
  }
  EXPECT_EQ(analyser.calls, 2) << "only the first load read photos";
  EXPECT_FALSE(first.changed_on_disk());

  // The body cache is its own: the same folder is walked once more, for bodies.
  ScriptedBodyEmbedder embedder;
  // If bodies shared the cache with faces, this load would report a hit and hand out face rows as
  // body rows.
  BodyStaffGallery bodies(root());
  bodies.load(embedder);
  EXPECT_EQ(bodies._labels, (std::vector<std::string>{"Alice", "Bob"}));
  EXPECT_FALSE(bodies.loaded_from_cache);
}

// Whatever the user changes in the folder, the next load reads it: the cache holds a folder
// only as it was.
TEST_F(StaffGalleryTest, AChangedFolderIsReadAgainByTheNextLoad) {
  // Bob's photo is a bitmap, whose size is the same whatever its pixels.
  const fs::path bob = dir / "staff/Bob/1.bmp";
  const auto write_bob = [&](int code) { cv::imwrite(bob.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(code, 0, 0))); };
  // Neither the size nor, in general, the whole second of the modification time gives this rewrite
  // away. Only the added nanosecond does, so the stamp has to be compared at full precision.
  const auto same_size_rewrite = [&](int code) {
    const auto size = fs::file_size(bob);
    const auto modified = fs::last_write_time(bob);
    write_bob(code);
    ASSERT_EQ(fs::file_size(bob), size);
    fs::last_write_time(bob, modified + std::chrono::nanoseconds(1));  // and the second
  };
  // Each case holds one change to the starting folder of Alice (code 1) and Bob (code 2), with the
  // labels and codes the next load must then give.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> labels;
    std::vector<int> codes;
  };
  const std::vector<Case> cases = {
      {"a photo removed", [&] { fs::remove(dir / "staff/Alice/1.png"); }, {"Bob"}, {2}},
      {"a photo added", [&] { photo("Carol/1.png", 3); }, {"Alice", "Bob", "Carol"}, {1, 2, 3}},
      {"a folder renamed", [&] { fs::rename(dir / "staff/Bob", dir / "staff/Robert"); }, {"Alice", "Robert"}, {1, 2}},
      {"a photo replaced within the second", [&] { same_size_rewrite(4); }, {"Alice", "Bob"}, {1, 4}},
      {"a photo swapped for a copy with its size and modification time",
       [&] {
         // As a restored backup or an unpacked archive lands: another file, the old stamps.
         const auto size = fs::file_size(bob);
         const auto modified = fs::last_write_time(bob);
         const fs::path copy = dir / "restored.bmp";
         cv::imwrite(copy.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(5, 0, 0)));
         // With size and modification time both equal, what still tells the copy apart is its
         // identity as a file: it existed beside the old one, so its inode differs.
         fs::last_write_time(copy, modified);
         fs::rename(copy, bob);
         ASSERT_EQ(fs::file_size(bob), size);
         ASSERT_EQ(fs::last_write_time(bob), modified);
       },
       {"Alice", "Bob"},
       {1, 5}},
      {"a photo turned into a FIFO",
       [&] {
         // The name stays a photo's name while the type changes. Bob must disappear from the
         // gallery, and the load must not open the pipe, which would block.
         fs::remove(bob);
         ASSERT_EQ(::mkfifo(bob.c_str(), 0600), 0);
       },
       {"Alice"}, {1}},
  };
  // All cases use the same path, so the cache still holds the folder as the previous case left it
  // when the next one starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty folder keeps one case's change, such as the renamed folder or the
    // FIFO, from leaking into the next.
    fs::remove_all(dir / "staff");
    photo("Alice/1.png", 1);
    fs::create_directories(bob.parent_path());
    write_bob(2);
    StaffGallery before(root());
    before.load(analyser);  // fresh or from the cache: the folder as it is now
    ASSERT_EQ(before._labels, (std::vector<std::string>{"Alice", "Bob"}));
    c.change();
    // A gallery notices the change by itself, before any new load, by comparing the folder with
    // what it saw when it loaded.
    EXPECT_TRUE(before.changed_on_disk());

    StaffGallery after(root());
    const std::string log = testsupport::stderr_of([&] { after.load(analyser); });
    EXPECT_FALSE(after.loaded_from_cache) << log;
    EXPECT_EQ(after._labels, c.labels);
    EXPECT_EQ(row_codes(after), c.codes);
    // The comparison must settle again after the reload; otherwise an unchanged folder would be
    // read anew each time.
    EXPECT_FALSE(after.changed_on_disk());
    StaffGallery again(root());
    again.load(analyser);
    EXPECT_TRUE(again.loaded_from_cache) << "unchanged since: the cache serves it";
    EXPECT_EQ(again._labels, c.labels);
  }
}

// A change costs the photos it touched: the others keep the rows their last load gave, and the
// gallery is row for row the one a full load of the folder gives.
TEST_F(StaffGalleryTest, AChangedFolderReadsOnlyThePhotosThatChanged) {
  // Spreads the photos over 40 folders. As 500 is 12 times 40 plus 20, folders P0 to P19 hold 13
  // photos and P20 to P39 hold 12.
  const auto name = [](int i) { return "P" + std::to_string(i % 40) + "/" + std::to_string(i) + ".png"; };
  // Codes run from 1 to 30, which leaves 31 free to mark the rewritten photo.
  for (int i = 0; i < 500; ++i) photo(name(i), 1 + i % 30);
  StaffGallery first(root());
  first.load(analyser);
  ASSERT_EQ(first._labels.size(), 500u);
  ASSERT_EQ(analyser.calls, 500);
  // Saved beside and moved over, as editors save: another file under the old name.
  const auto replace = [&](const std::string& rel, int code) {
    write_photo(dir / "saving.png", code);
    fs::rename(dir / "saving.png", dir / "staff" / rel);
  };

  const struct {
    const char* name;
    std::function<void()> change;
    // How many photos the analyser should see during the reload. The renamed folder costs 12, one
    // for each photo in P39, because kept rows go by path. An undecodable photo costs 0, because
    // decoding fails before the analyser is called.
    int read;
  } cases[] = {
      {"one photo rewritten", [&] { replace(name(250), 31); }, 1},
      {"one photo removed", [&] { fs::remove(dir / "staff" / name(7)); }, 0},
      {"one photo added", [&] { photo("P3/new.png", 2); }, 1},
      {"one folder renamed", [&] { fs::rename(dir / "staff/P39", dir / "staff/Q39"); }, 12},
      {"one photo turned undecodable", [&] { dir.write("staff/" + name(100), "no picture"); }, 0},
      {"the undecodable photo mended", [&] { replace(name(100), 9); }, 1},
  };
  int copies = 0;
  // The changes add up: each case starts from the folder and the cached rows that the case before
  // it left. The order therefore matters, and the last case mends what the one before it broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken anew in each round, because the full load further down also raises the count.
    const int before = analyser.calls;
    StaffGallery changed(root());
    changed.load(analyser);
    EXPECT_EQ(analyser.calls - before, c.read) << "photos read again";
    EXPECT_FALSE(changed.loaded_from_cache);

    // The same folder under a name never loaded: read whole.
    const fs::path whole = dir / ("whole" + std::to_string(++copies));
    // The copy holds the same photos under the same relative paths, so labels and row order must
    // agree, while its new root finds no cached rows to reuse.
    fs::copy(dir / "staff", whole, fs::copy_options::recursive);
    StaffGallery full(whole.string());
    full.load(analyser);
    EXPECT_EQ(changed._labels, full._labels);
    ASSERT_TRUE(changed._embeddings && full._embeddings);
    ASSERT_EQ(changed._embeddings->size(), full._embeddings->size());
    // A largest difference of zero means each value is the same. Comparing whole matrices also
    // catches rows that kept their old place: new.png lands in the middle, and P39's rows move to
    // the end once it is named Q39.
    EXPECT_EQ(cv::norm(*changed._embeddings, *full._embeddings, cv::NORM_INF), 0.0);
  }
}

// A missing folder must not be remembered as an empty one, or photos that arrive later would go
// unseen. An empty folder is cached like any other, with zero rows, until a photo appears in it.
TEST_F(StaffGalleryTest, MissingFoldersAreLookedForAgainAndEmptyOnesAreRememberedWhileEmpty) {
  StaffGallery missing(root());
  const std::string log = testsupport::stderr_of([&] { missing.load(analyser); });
  EXPECT_NE(log.find("warning veilcore.app.detectors.insightface_detector: Staff gallery path not found: " + root()),
            std::string::npos)
      << log;
  EXPECT_EQ(missing.match(one_hot(1)), (std::pair<std::optional<std::string>, double>{std::nullopt, 0.0}));
  // Missing at load and missing now counts as no change. The folder's appearance is what turns
  // this true.
  EXPECT_FALSE(missing.changed_on_disk()) << "still missing";
  photo("Alice/1.png", 1);
  EXPECT_TRUE(missing.changed_on_disk());
  StaffGallery found(root());
  found.load(analyser);
  EXPECT_EQ(found._labels, (std::vector<std::string>{"Alice"}));

  const std::string empty = (dir / "empty").string();
  fs::create_directories(empty);
  StaffGallery nothing(empty);
  EXPECT_NE(testsupport::stderr_of([&] { nothing.load(analyser); }).find("Staff gallery empty: " + empty),
            std::string::npos);
  EXPECT_FALSE(nothing._embeddings);
  StaffGallery still(empty);
  // "Reused" instead of "empty" in the log shows that the empty result came from the cache.
  EXPECT_NE(testsupport::stderr_of([&] { still.load(analyser); }).find("Staff gallery reused: 0 embeddings from " + empty),
            std::string::npos);
  EXPECT_EQ(still.match(one_hot(2)), (std::pair<std::optional<std::string>, double>{std::nullopt, 0.0}));
  write_photo(fs::path(empty) / "Bob.png", 2);
  EXPECT_TRUE(still.changed_on_disk());
  StaffGallery filled(empty);
  const std::string loaded = testsupport::stderr_of([&] { filled.load(analyser); });
  EXPECT_NE(loaded.find("Staff gallery loaded: 1 embeddings from " + empty), std::string::npos) << loaded;
  EXPECT_EQ(filled.match(one_hot(2)).first, "Bob") << "a photo added to an empty folder counts at once";

  // A regular file is no folder: it exists, so it is walked, gives nothing and is remembered.
  const std::string file = dir.write("file.png", "x").string();
  StaffGallery regular(file);
  EXPECT_NE(testsupport::stderr_of([&] { regular.load(analyser); }).find("Staff gallery empty: " + file),
            std::string::npos);

  // No folder configured, whether absent or blank, is not an error: loading logs nothing and
  // matching finds nobody.
  StaffGallery none(std::nullopt);
  StaffGallery blank("");
  EXPECT_EQ(testsupport::stderr_of([&] {
              none.load(analyser);
              blank.load(analyser);
            }),
            "");
  EXPECT_EQ(blank.match(one_hot(1)).first, std::nullopt);
}

// One photo that cannot be used costs only its own row. A failing analysis must not end the load,
// which is why P6 is still expected after the failures before it.
TEST_F(StaffGalleryTest, EachPhotoGivesItsBestFaceAndUnusablePhotosAreSkipped) {
  // 1: three faces, the best (second) embedded; 2: the best face has no embedding though another
  // has; 3: no face; 4: the analysis fails; 5: an embedding of another width; 6: a plain face.
  ScriptedAnalyser faces([](int code) {
    std::vector<Face_> found(3);
    // The faces carry codes 10, 11 and 12, so the row that comes out tells which face was taken.
    for (int i = 0; i < 3; ++i) found[i].embedding = one_hot(static_cast<std::size_t>(10 + i));
    // The second and third faces tie at 0.9 and the earlier wins, so P1 gives code 11.
    found[0].det_score = 0.5, found[1].det_score = 0.9, found[2].det_score = 0.9;
    // The best face is chosen first and only then checked for an embedding. The photo is dropped,
    // without falling back to code 12.
    if (code == 2) found[1].embedding.reset();
    if (code == 3) found.clear();
    if (code == 4) throw vsys::RuntimeError("Malformed SCRFD output at stride 8");
    // P1 has already set the width to 32, so 7 values cannot become a row beside it.
    if (code == 5) found[1].embedding = std::vector<float>(7, 1.0f);
    if (code == 6) return one_face(6);
    return found;
  });
  for (int code = 1; code <= 6; ++code) photo("P" + std::to_string(code) + ".png", code);
  StaffGallery gallery(root());
  gallery.load(faces);
  EXPECT_EQ(gallery._labels, (std::vector<std::string>{"P1", "P6"}));
  EXPECT_EQ(row_codes(gallery), (std::vector<int>{11, 6}));
  EXPECT_EQ(gallery._embeddings->cols, 32) << "the first usable photo fixes the width";

  ScriptedBodyEmbedder bodies;
  // Bodies are judged apart from faces: photos 3, 4 and 5 give no face row, yet here only photo 2
  // drops out.
  bodies.failing = {2};
  BodyStaffGallery body_gallery(root());
  body_gallery.load(bodies);
  EXPECT_EQ(body_gallery._labels, (std::vector<std::string>{"P1", "P3", "P4", "P5", "P6"}));
}

TEST_F(StaffGalleryTest, MatchTakesTheEarliestBestRowAndReportsTheBestScoreEvenWithoutALabel) {
  photo("Ann/1.png", 1);
  photo("Ben/1.png", 1);
  photo("Cid/1.png", 2);
  StaffGallery gallery(root());
  // Matching before any load is allowed and gives the same answer as an empty gallery.
  EXPECT_EQ(gallery.match(one_hot(1)), (std::pair<std::optional<std::string>, double>{std::nullopt, 0.0}));
  gallery.load(analyser);
  EXPECT_EQ(gallery.match(one_hot(1)).first, "Ann") << "equal rows: the earliest";
  std::vector<float> query(32, 0.0f);
  // A unit vector whose only overlap with the rows is 0.35 on Cid's column, as no row uses column
  // 5.
  query[2] = 0.35f, query[5] = std::sqrt(1 - 0.35f * 0.35f);
  const auto [label, score] = gallery.match(query);
  // The threshold is set to the score as computed, because 0.35 as a float and 0.35 as a double
  // are not the same number.
  gallery.match_threshold = score;
  EXPECT_EQ(gallery.match(query).first, "Cid") << "a score equal to the threshold matches";
  // This is the next double above the score, the smallest step that must turn the match down. The
  // score is still reported, so a caller can see how near it was.
  gallery.match_threshold = std::nextafter(score, 1.0);
  EXPECT_EQ(gallery.match(query), (std::pair<std::optional<std::string>, double>{std::nullopt, score}));
  // A query without length has no direction to compare, and the result is a plain 0.0 rather than
  // NaN.
  EXPECT_EQ(gallery.match(std::vector<float>(32, 0.0f)),
            (std::pair<std::optional<std::string>, double>{std::nullopt, 0.0}));
  testsupport::expect_error<vsys::ValueError>([&] { gallery.match(std::vector<float>(8, 1.0f)); },
                                              "An embedding of 8 values cannot be compared with gallery rows of 32 values");
}

// The tilde becomes the home folder, while doubled slashes, "." steps and a trailing slash go. A
// ".." stays, because after a symbolic link it leads to the parent of the link's target, and
// removing it as text could name another folder.
TEST_F(StaffGalleryTest, FolderTextIsExpandedAndNormalisedButKeepsParentSteps) {
  EXPECT_EQ(StaffGallery("~/staff//faces/./").root_dir, (vsys::home_dir() / "staff/faces").string());
  EXPECT_EQ(BodyStaffGallery("people/../staff/")._gallery_dir, "people/../staff");
  // Blank text stays blank instead of turning into ".", which would make the working directory the
  // gallery.
  EXPECT_EQ(StaffGallery("").root_dir, "");
  EXPECT_EQ(StaffGallery(std::nullopt).root_dir, std::nullopt);
}

// ----- On the shipped models -----

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  // Runs over the length of the first vector, so the second must be at least as long. A vector of
  // zeros would give NaN.
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i], na += a[i] * a[i], nb += b[i] * b[i];
  return dot / std::sqrt(na * nb);
}

cv::Mat dark(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar(25, 20, 30)); }

TEST_F(StaffGalleryTest, FixtureFacesAreRecognisedThroughTheShippedModels) {
  using testsupport::FixtureFace;
  const auto picture = [](FixtureFace face, cv::Point at, double scale) {
    cv::Mat frame = dark({640, 480});
    testsupport::draw_fixture_face(frame, face, at, scale);
    return frame;
  };
  // The folders are made by hand because imwrite does not create them.
  fs::create_directories(dir / "staff/Alice");
  fs::create_directories(dir / "staff/Cyan");
  cv::imwrite((dir / "staff/Alice/1.png").string(), picture(FixtureFace::red_head, {300, 220}, 1.0));
  cv::imwrite((dir / "staff/Cyan/1.png").string(), picture(FixtureFace::cyan_head, {330, 250}, 1.2));
  LightFaceAnalysis analysis(STANDARD_SCRFD_MODEL(), MODELS_ONNX_DIR() / "aux2.enc");
  analysis.prepare();
  StaffGallery gallery(root());
  gallery.load(analysis);
  ASSERT_EQ(gallery._labels, (std::vector<std::string>{"Alice", "Cyan"}));

  const auto embedding = [&](FixtureFace face, cv::Point at, double scale) {
    // Both at(0) and value() throw when no face or no embedding was found, so a missed detection
    // ends the test instead of comparing nothing.
    return analysis.get(picture(face, at, scale)).at(0).embedding.value();
  };
  // Place and scale differ from the gallery photo (0.8 here, 1.0 there), so the match cannot rest
  // on identical pixels.
  const auto alice = embedding(FixtureFace::red_head, {200, 260}, 0.8);
  const auto [label, score] = gallery.match(alice);
  EXPECT_EQ(label, "Alice");
  EXPECT_GE(score, 0.9);
  EXPECT_EQ(gallery.match(embedding(FixtureFace::cyan_head, {420, 200}, 0.9)).first, "Cyan");
  const auto bare = embedding(FixtureFace::bare, {320, 240}, 1.0);
  // Checks that the fixture faces lie well apart for the model, so that the refusal of the bare
  // face below is not a narrow miss.
  EXPECT_LE(cosine(alice, bare), 0.2);
  EXPECT_LE(cosine(alice, embedding(FixtureFace::cyan_head, {320, 240}, 1.0)), 0.2);
  EXPECT_FALSE(gallery.match(bare).first);
}

TEST_F(StaffGalleryTest, FixtureBodiesAreRecognisedThroughTheShippedModel) {
  using testsupport::FixtureBody;
  // A padded body crop as the engine cuts it: the figure with a margin of background.
  const auto crop = [](FixtureBody body, cv::Size size, cv::Point offset) {
    cv::Mat frame = dark(size);
    // The figure takes four fifths of the width and nine tenths of the height. A 100x220 crop
    // holds one of 80x198 at (10, 11), leaving background on all sides.
    const cv::Size figure(size.width * 4 / 5, size.height * 9 / 10);
    testsupport::draw_fixture_body(frame, body, cv::Rect(cv::Point(size.width / 10, size.height / 20) + offset, figure));
    return frame;
  };
  fs::create_directories(dir / "staff/Hat");
  fs::create_directories(dir / "staff/Legs");
  cv::imwrite((dir / "staff/Hat/1.png").string(), crop(FixtureBody::red_head, {100, 220}, {0, 0}));
  cv::imwrite((dir / "staff/Legs/1.png").string(), crop(FixtureBody::blue_legs, {120, 260}, {0, 0}));
  FastReIDEmbedder embedder(BODY_REID_MODEL());
  BodyStaffGallery gallery(root());
  gallery.load(embedder);
  ASSERT_EQ(gallery._labels, (std::vector<std::string>{"Hat", "Legs"}));

  for (const auto body : {FixtureBody::red_head, FixtureBody::blue_legs, FixtureBody::red_belt}) {
    // Another size and a shifted figure: 90x200 gives a figure of 72x180 at (12, 12), still inside
    // the crop.
    const auto seen = embedder.get_embedding(crop(body, {90, 200}, {3, 2}));
    const auto [label, score] = gallery.match(seen);
    // The belt figure has no photo in the gallery, so its best score must stay low and no label
    // may come back.
    if (body == FixtureBody::red_belt) {
      EXPECT_FALSE(label) << "nobody's layout";
      EXPECT_LE(score, 0.2);
    } else {
      EXPECT_EQ(label, body == FixtureBody::red_head ? "Hat" : "Legs");
      EXPECT_GE(score, 0.9);
    }
  }
}

}  // namespace
}  // namespace veilcore
