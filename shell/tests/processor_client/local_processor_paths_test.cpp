/*
 * Checks how the processor is found below a resource folder. Most tests lay out a temporary tree
 * with install_processor, spoil one part of it and expect local_processor_paths to find nothing;
 * the intact tree has to give the program and engine paths, from which the command is made. The
 * last test looks at the tree that the build itself laid out, so it needs that build to have run.
 */
#include "processor_client/local_processor_paths.h"

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace {

using client_test::install_processor;
using client_test::kBuildDescription;
namespace fs = std::filesystem;

TEST(LocalProcessorPaths, InstalledProcessorIsFoundByItsBuildDescription) {
  testsupport::TempDir dir;
  install_processor(dir.path(), client_test::scripted_worker());
  const auto paths = vellumo::local_processor_paths(dir.path());
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->processor, dir / "services/local-processor/runtime/VellumoProcessor");
  EXPECT_EQ(paths->engine, dir / "services/local-processor/engine");
  // The command is the program's path alone, with no arguments.
  EXPECT_EQ(vellumo::local_processor_command(*paths).argv, std::vector<std::string>{paths->processor.string()});
}

TEST(LocalProcessorPaths, AnyOtherBuildDescriptionFindsNoProcessor) {
  // Each description departs from the accepted one in a single respect, except those that are not
  // a readable object at all. The schema has to be the integer 1: the real number 1.0 and the text
  // "1" are both refused.
  const struct {
    const char* what;
    std::optional<std::string> description;
  } cases[] = {
      {"schema 1.0", R"({"schema_version": 1.0, "format": "packaged-standalone", "distribution": "website"})"},
      {"schema \"1\"", R"({"schema_version": "1", "format": "packaged-standalone", "distribution": "website"})"},
      {"schema 2", R"({"schema_version": 2, "format": "packaged-standalone", "distribution": "website"})"},
      {"format case", R"({"schema_version": 1, "format": "Packaged-Standalone", "distribution": "website"})"},
      {"distribution", R"({"schema_version": 1, "format": "packaged-standalone", "distribution": "store"})"},
      {"member missing", R"({"schema_version": 1, "format": "packaged-standalone"})"},
      {"not an object", R"([1, "packaged-standalone", "website"])"},
      {"bad JSON", R"({"schema_version": 1,)"},
      {"missing file", std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    install_processor(dir.path(), client_test::scripted_worker(), c.description.value_or(""));
    // The rest of the tree stays installed, so the missing description is the only reason to find
    // nothing.
    if (!c.description) fs::remove(dir / "services/local-processor/processor-build.json");
    EXPECT_FALSE(vellumo::local_processor_paths(dir.path())) << c.what;
  }
  // Unknown members are ignored.
  testsupport::TempDir dir;
  install_processor(dir.path(), client_test::scripted_worker(),
                    R"({"schema_version": 1, "format": "packaged-standalone", "distribution": "website", "x": 0})");
  EXPECT_TRUE(vellumo::local_processor_paths(dir.path()));
}

TEST(LocalProcessorPaths, MissingProcessorModelsOrResourceFolderFindNothing) {
  testsupport::TempDir missing_processor;
  // The link is created although its target does not exist, so the processor's name is present in
  // the folder but leads nowhere.
  install_processor(missing_processor.path(), missing_processor / "nowhere");
  EXPECT_FALSE(vellumo::local_processor_paths(missing_processor.path()));

  testsupport::TempDir no_models;
  install_processor(no_models.path(), client_test::scripted_worker());
  const fs::path engine = no_models / "services/local-processor/engine";
  // Here veilcore is a link into the source tree. Removing it deletes just the link; if it stayed,
  // the folders made next would be created through it, inside the sources.
  fs::remove(engine / "veilcore");
  // The models folder exists but is empty, so its presence alone must not be enough.
  fs::create_directories(engine / "veilcore/assets/models");
  EXPECT_FALSE(vellumo::local_processor_paths(no_models.path()));

  // An empty path stands for having no resource folder.
  EXPECT_FALSE(vellumo::local_processor_paths(fs::path()));
}

TEST(LocalProcessorPaths, TheBuildLaysOutTheAppsProcessorAsACopy) {
  const fs::path resources = testsupport::binary_dir() / "shell" / "resources";
  const auto paths = vellumo::local_processor_paths(resources);
  ASSERT_TRUE(paths) << "build the Vellumo target to lay out " << resources;
  // The broker trusts the real path of a running processor: a link would name the build's.
  EXPECT_FALSE(fs::is_symlink(paths->processor));
  // Compares sizes, not contents: enough to notice a copy left over from a build whose program had
  // another size.
  EXPECT_EQ(fs::file_size(paths->processor), fs::file_size(client_test::real_processor()));
  EXPECT_TRUE(fs::is_regular_file(paths->processor.parent_path() / "libvellumo_camera_producer.so"));
  // Unlike the program, the engine may be reached through a link, so both sides are resolved
  // before they are compared.
  EXPECT_EQ(fs::canonical(paths->engine / "veilcore"), fs::canonical(testsupport::source_dir() / "processor/veilcore"));
}

}  // namespace
