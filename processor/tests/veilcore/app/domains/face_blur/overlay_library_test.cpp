// The catalogue's look-up and custom library over temporary preset and custom folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/domains/face_blur/blur_processor.h"
#include "veilcore/app/domains/face_blur/overlay_manager.h"

namespace veilcore {
namespace {

namespace fs = std::filesystem;

// A picture 8 px wide and 6 high with one value in its channels. The tests give files different
// values or channel counts, so that a loaded picture shows which file it came from.
cv::Mat flat(int channels, double value, int depth = CV_8U) {
  return cv::Mat(6, 8, CV_MAKETYPE(depth, channels), cv::Scalar::all(value));
}

// Encodes in memory. The check is EXPECT_TRUE because gtest's ASSERT macros can't be used in a
// function that returns a value.
std::string png_bytes(const cv::Mat& image, const std::string& extension = ".png") {
  std::vector<uchar> buffer;
  EXPECT_TRUE(cv::imencode(extension, image, buffer));
  return std::string(buffer.begin(), buffer.end());
}

// Creates missing parent folders first, so a test can write straight into a user's folder. A
// failed ASSERT here ends this helper but not the test that called it.
void write(const fs::path& path, const cv::Mat& image) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(cv::imwrite(path.string(), image)) << path;
}

// The bytes are handed over through a callable that owns its own copy, so they can still be read
// after the caller's string is gone.
OverlayUpload upload(std::string filename, std::string bytes) {
  return {std::move(filename), [bytes] { return bytes; }};
}

// Gives each test its own temporary tree and catalogue. The order of the members matters: both
// paths are built from the tree, and the catalogue takes both paths, so it has to come last.
class OverlayLibrary : public ::testing::Test {
 protected:
  testsupport::TempDir tree;
  fs::path presets = tree / "presets";
  fs::path custom = tree / "custom";
  OverlayManager catalogue{presets.string(), custom.string()};
};

TEST_F(OverlayLibrary, BuiltinsAreServedFromTheCacheItself) {
  const cv::Mat first = catalogue.get_overlay("builtin_anonymous");
  EXPECT_EQ(first.size(), cv::Size(128, 128));
  EXPECT_EQ(first.type(), CV_8UC4);
  // Equal data addresses mean that the caller shares the cached pixels. Drawing on a returned
  // picture would change what later look-ups get.
  EXPECT_EQ(catalogue.get_overlay("builtin_anonymous").data, first.data);
  EXPECT_TRUE(catalogue.get_overlay("").empty());
  EXPECT_TRUE(catalogue.get_overlay(std::nullopt).empty());
  // The cache holds the 14 built-ins and nothing more: the look-ups that gave an empty picture
  // left no entry behind.
  EXPECT_EQ(catalogue._overlay_cache.size(), 14u);
}

TEST_F(OverlayLibrary, PresetsAreFoundByIdListedAndCachedPerId) {
  write(presets / "dog.png", flat(4, 10));
  // Shares its stem with dog.png, so two files lead to the same id. The listing shows both, while
  // a look-up has to choose one.
  write(presets / "dog.jpg", flat(3, 200));
  write(presets / "big_dog.jpg", flat(3, 50));
  write(presets / "r2d2_bot.png", flat(1, 60));
  write(presets / "a.b.png", flat(4, 70));
  // Has "preset_" inside its own name. If the prefix were stripped wherever it occurs, the look-up
  // below would search for "old_x" and find nothing.
  write(presets / "old_preset_x.png", flat(4, 80));
  write(presets / "accessory_cap.png", flat(4, 90));
  write(presets / "accessory_cap.PNG", flat(4, 91));
  tree.write("presets/notes.txt", "not a picture");

  const Json listed = catalogue.list_presets();
  // Nine files were written but seven are listed: the text file is left out, and accessory_cap
  // appears once although it was written as both .png and .PNG.
  ASSERT_EQ(listed.size(), 14u + 7u);
  EXPECT_EQ(Json(listed.begin(), listed.begin() + 14), catalogue._builtin_meta);
  // A multiset, because preset_dog is expected twice and the order in which a folder lists its
  // files isn't fixed.
  std::multiset<std::string> presets_listed;
  for (auto record = listed.begin() + 14; record != listed.end(); ++record) {
    EXPECT_EQ(std::vector<std::string>({"id", "name", "type"}),
              (std::vector<std::string>{record->begin().key(), std::next(record->begin()).key(),
                                        std::next(record->begin(), 2).key()}));
    EXPECT_EQ((*record)["type"], "preset");
    presets_listed.insert((*record)["id"].get<std::string>() + " = " + (*record)["name"].get<std::string>());
  }
  // Display names turn underscores into spaces and capitalise a letter that follows a non-letter:
  // "r2d2_bot" becomes "R2D2 Bot" and "a.b" becomes "A.B".
  EXPECT_EQ(presets_listed,
            (std::multiset<std::string>{"preset_dog = Dog", "preset_dog = Dog", "preset_big_dog = Big Dog",
                                        "preset_r2d2_bot = R2D2 Bot", "preset_a.b = A.B",
                                        "preset_old_preset_x = Old Preset X", "preset_accessory_cap = Accessory Cap"}));

  // ".png" before ".jpg"; the bare name finds the same file and is cached on its own.
  const cv::Mat dog = catalogue.get_overlay("preset_dog");
  // Four channels identify dog.png, since dog.jpg was written with three.
  EXPECT_EQ(dog.channels(), 4);
  EXPECT_EQ(cv::norm(catalogue.get_overlay("dog"), dog, cv::NORM_INF), 0.0);
  // Same pixels at another address: "dog" and "preset_dog" each have their own cache entry.
  EXPECT_NE(catalogue.get_overlay("dog").data, dog.data);
  EXPECT_EQ(catalogue.get_overlay("preset_dog").data, dog.data);
  EXPECT_EQ(catalogue.get_overlay("r2d2_bot").channels(), 1);
  // The prefix goes once, from the start only.
  EXPECT_EQ(catalogue.get_overlay("preset_old_preset_x").at<cv::Vec4b>(0, 0), cv::Vec4b::all(80));
  EXPECT_TRUE(catalogue.get_overlay("preset_nothing").empty());
  // The 14 built-ins plus preset_dog, dog, r2d2_bot and preset_old_preset_x make 18. The failed
  // look-up of preset_nothing isn't cached.
  EXPECT_EQ(catalogue._overlay_cache.size(), 18u);
  catalogue.clear_cache();
  // Clearing drops the four presets, but the built-ins must be available straight afterwards.
  EXPECT_EQ(catalogue._overlay_cache.size(), 14u);
  for (const Json& record : catalogue._builtin_meta) {
    EXPECT_TRUE(catalogue._overlay_cache.contains(record["id"].get<std::string>()));
  }
}

TEST_F(OverlayLibrary, AnUnreadableFileIsTriedAgainAndOtherCaseExtensionsAreFound) {
  tree.write("presets/bad.png", "these bytes are no picture");
  EXPECT_TRUE(catalogue.get_overlay("preset_bad").empty());
  EXPECT_TRUE(catalogue.get_overlay("preset_bad").empty());
  // Replaces the broken file without clearing the cache. The next look-up succeeds only because
  // the two failures were not remembered.
  write(presets / "bad.png", flat(3, 33));
  EXPECT_EQ(catalogue.get_overlay("preset_bad").at<cv::Vec3b>(0, 0), cv::Vec3b::all(33));

  // Where case counts, "dog.PNG" still answers for the preset dog (after any exact name).
  write(presets / "dog.PNG", flat(3, 44));
  EXPECT_EQ(catalogue.get_overlay("preset_dog").at<cv::Vec3b>(0, 0), cv::Vec3b::all(44));
  write(presets / "cat.JPEG", flat(3, 1));
  write(presets / "cat.Png", flat(3, 2));
  // The value 2 comes from cat.Png, so PNG is preferred to JPEG even when neither extension is in
  // lower case.
  EXPECT_EQ(catalogue.get_overlay("cat").at<cv::Vec3b>(0, 0), cv::Vec3b::all(2));

  // 16-bit pictures are held as 8 bits, the fraction dropped.
  write(presets / "deep.png", flat(4, 257 * 9 + 200, CV_16U));
  const cv::Mat deep = catalogue.get_overlay("preset_deep");
  EXPECT_EQ(deep.type(), CV_8UC4);
  // The file holds 257 * 9 + 200 = 2513, which is about 9.8 on the 8-bit scale. Rounding would
  // give 10, so 9 shows that the fraction is cut off.
  EXPECT_EQ(deep.at<cv::Vec4b>(0, 0), cv::Vec4b::all(9));
}

TEST_F(OverlayLibrary, NamesThatAreNotOnePathComponentNameNoFile) {
  // A real picture just outside the preset and custom folders. Without it, the "../secret" ids
  // would come back empty simply because nothing was there.
  write(tree / "secret.png", flat(3, 1));
  write(custom / "alice" / "x.png", flat(3, 1));
  for (const char* id :
       {"preset_../secret", "../secret", "custom_../secret", "custom_alice/x", "preset_..", "custom_."}) {
    EXPECT_TRUE(catalogue.get_overlay(id).empty()) << id;
  }
  // The explicit length of 15 keeps the zero byte and the "x" after it. Built from the literal
  // alone, the string would end after "preset_secret".
  EXPECT_TRUE(catalogue.get_overlay(std::string("preset_secret\0x", 15)).empty());
  // The file exists, and its path would be right if the id were simply joined to the custom
  // folder. The slash alone has to make the deletion fail.
  EXPECT_FALSE(catalogue.delete_custom_overlay("custom_alice/x"));
  EXPECT_TRUE(fs::exists(custom / "alice" / "x.png"));
  EXPECT_TRUE(catalogue.list_custom("..").empty());
  EXPECT_TRUE(catalogue.list_custom("alice/..").empty());
  // An id that finds no picture adds no layer, and the call doesn't throw.
  EXPECT_TRUE(catalogue.resolve_layers(Json::array({"preset_../../etc/x"})).empty());
}

TEST_F(OverlayLibrary, ACustomOverlayIsSavedListedRenderedAndDeleted) {
  const cv::Mat picture(20, 20, CV_8UC4, cv::Scalar(0, 255, 0, 255));
  const std::string id = catalogue.save_custom_overlay(upload("Photo.PNG", png_bytes(picture)), "ignored", "alice");
  // Asserted because the next step cuts off the first 7 characters, the length of "custom_", and
  // uses the rest as the file's stem.
  ASSERT_TRUE(std::regex_match(id, std::regex("custom_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  const std::string stem = id.substr(7);
  EXPECT_EQ(testsupport::files_beside(custom / "alice" / "none"), std::vector<std::string>{stem + ".PNG"});

  // The name is the generated stem, not "Photo" or the name passed to the save. The URL includes
  // the user's folder and keeps the extension's upper case.
  const Json expected = Json::array({Json{{"id", id},
                                          {"name", stem},
                                          {"preview_url", "/static/overlays/custom/alice/" + stem + ".PNG"},
                                          {"type", "custom"}}});
  EXPECT_EQ(catalogue.list_custom("alice"), expected);
  // Without a user, the listing covers the folders of all users. Alice's is the only one with a
  // file, so both listings agree.
  EXPECT_EQ(catalogue.list_custom(), expected);
  EXPECT_TRUE(catalogue.list_custom("bob").empty());

  // Rendered as a full-face overlay over the region's box.
  const auto layers = catalogue.resolve_layers(Json::array({id}));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_FALSE(layers[0].placement);
  cv::Mat frame(60, 60, CV_8UC3, cv::Scalar::all(30));
  BlurProcessor().apply_regions(frame, std::vector<BlurRegion>{{{10, 10, 50, 50}, false}}, "overlay", 51,
                                layers[0].image);
  // The point (30, 30) lies inside the region and takes the overlay's opaque green, while (5, 5)
  // lies outside it and keeps the frame's grey.
  EXPECT_EQ(frame.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(frame.at<cv::Vec3b>(5, 5), cv::Vec3b::all(30));

  EXPECT_FALSE(catalogue.delete_custom_overlay("preset_" + stem));
  EXPECT_TRUE(catalogue.delete_custom_overlay(id));
  EXPECT_TRUE(fs::is_directory(custom / "alice"));
  EXPECT_TRUE(testsupport::files_beside(custom / "alice" / "none").empty());
  // The picture was already loaded through resolve_layers, so deleting the file must not leave a
  // cached copy that still answers for the id.
  EXPECT_TRUE(catalogue.get_overlay(id).empty());
  EXPECT_FALSE(catalogue.delete_custom_overlay(id));
}

// The uploaded bytes are PNG throughout, so the stored extension can only come from the file name.
// JPG, JPEG and PNG endings keep their case, and others such as ".bmp" become ".png". The name
// ".jpg" counts as a stem without an extension.
TEST_F(OverlayLibrary, SavedExtensionsFollowTheUploadsName) {
  const std::string bytes = png_bytes(flat(3, 120));
  const struct {
    std::string filename;
    std::string stored;
  } cases[] = {{"Photo.JPG", ".JPG"}, {"x.bmp", ".png"}, {"", ".png"}, {"dir/face.jpeg", ".jpeg"},
               {".jpg", ".png"},      {"dot.", ".png"}};
  for (const auto& c : cases) {
    const std::string id = catalogue.save_custom_overlay(upload(c.filename, bytes), "", "default");
    const fs::path stored = custom / "default" / (id.substr(7) + c.stored);
    EXPECT_TRUE(fs::exists(stored)) << c.filename;
    EXPECT_FALSE(catalogue.get_overlay(id).empty()) << c.filename << ": found again where case counts";
  }
}

TEST_F(OverlayLibrary, AFailedSaveLeavesNoFileAndSaysSo) {
  testsupport::expect_error<vsys::ValueError>(
      [&] { catalogue.save_custom_overlay(upload("x.png", "not an image"), "", "alice"); }, "Invalid image file");
  // The user's folder is created before the bytes are found to be unreadable, and it stays behind,
  // empty.
  EXPECT_TRUE(fs::is_directory(custom / "alice"));
  EXPECT_TRUE(testsupport::files_beside(custom / "alice" / "none").empty());

  EXPECT_THROW(catalogue.save_custom_overlay(upload("x.png", png_bytes(flat(3, 1))), "", ".."), vsys::ValueError);
  EXPECT_THROW(catalogue.save_custom_overlay(upload("x.png", png_bytes(flat(3, 1))), "", ""), vsys::ValueError);
  // Looks at the custom folder itself: the two refused user names must not have left a file there.
  EXPECT_EQ(testsupport::files_beside(custom / "alice"), std::vector<std::string>{});

  // A user folder where nothing can be written (sysfs refuses new files, for root too).
  fs::create_symlink("/sys/kernel", custom / "mallory");
  // These bytes are a valid picture, so the failure comes from writing the file. It is reported as
  // a RuntimeError, unlike the ValueError for bad input.
  testsupport::expect_error<vsys::RuntimeError>(
      [&] { catalogue.save_custom_overlay(upload("x.png", png_bytes(flat(3, 1))), "", "mallory"); },
      "Failed to save overlay image");
}

TEST_F(OverlayLibrary, AMissingCustomFolderFindsNothing) {
  fs::remove_all(custom);
  EXPECT_TRUE(catalogue.get_overlay("custom_anything").empty());
  EXPECT_FALSE(catalogue.delete_custom_overlay("custom_anything"));
  EXPECT_TRUE(catalogue.list_custom("alice").empty());
  // Listing without a user has to walk the custom folder itself, so its absence is an error. For a
  // named user, a missing folder just means an empty list.
  EXPECT_THROW(catalogue.list_custom(), vsys::OSError);

  // Loose files directly in the custom folder belong to no user.
  write(custom / "loose.png", flat(3, 1));
  // The write above has recreated the custom folder, so this listing no longer throws. It returns
  // nothing because it looks for pictures inside user folders.
  EXPECT_TRUE(catalogue.list_custom().empty());
  EXPECT_TRUE(catalogue.get_overlay("custom_loose").empty());

  fs::remove_all(presets);
  // A missing preset folder is not an error: the listing is reduced to the built-in records.
  EXPECT_EQ(catalogue.list_presets(), catalogue._builtin_meta);
}

}  // namespace
}  // namespace veilcore
