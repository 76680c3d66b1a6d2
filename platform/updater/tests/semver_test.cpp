/*
 * Checks version parsing and ordering with tables: which texts parse, that a parsed version gives
 * its text back, and how two versions compare.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SemVer, OnlyWellFormedVersionsParse) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Numeric parts may not have leading zeros, in the core ("01.0.0") or in a pre-release ("-01"),
  // and no identifier may be empty ("a..b", a trailing "-" or "+").
  const std::vector<Case> cases = {
      {"2.1.11", true},      {"0.0.0", true},     {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true},
      {"1.0.0-rc.1+b.2", true}, {"01.0.0", false}, {"1.0", false},          {"1.0.0.0", false},
      {"1.0.0-", false},     {"1.0.0-01", false}, {"1.0.0-a..b", false},   {"v1.0.0", false},
      {"1.0.0+", false},     {" 1.0.0", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vupdater::parse_semver(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(vupdater::parse_semver("1.0.0-rc.1+b.2")->text(), "1.0.0-rc.1+b.2");
}

TEST(SemVer, PrecedenceFollowsTheVersionRulesAndIgnoresBuildData) {
  // Each version comes after the one before it.
  const std::vector<std::string> ascending = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0"};
  // Neighbours are compared both ways round. "beta.2" before "beta.11" and "1.2.0" before "1.10.0"
  // would fail if numbers were compared as text, and "alpha.1" before "alpha.beta" shows that a
  // number ranks below a word.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    const auto before = *vupdater::parse_semver(ascending[i - 1]);
    const auto after = *vupdater::parse_semver(ascending[i]);
    EXPECT_LT(vupdater::compare_precedence(before, after), 0) << ascending[i - 1] << " < " << ascending[i];
    EXPECT_GT(vupdater::compare_precedence(after, before), 0) << ascending[i] << " > " << ascending[i - 1];
  }
  EXPECT_EQ(vupdater::compare_precedence(*vupdater::parse_semver("2.0.0+a"), *vupdater::parse_semver("2.0.0+b")), 0);
}

}  // namespace
