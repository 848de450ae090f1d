/*
 * Checks how request paths are cleaned and how single path segments are compared. Cleaning works
 * on the raw text and leaves percent escapes alone, while the segment comparison decodes them
 * first.
 */
#include "router/path.h"

#include <gtest/gtest.h>

namespace cribwell::router {
namespace {

TEST(CleanPathKeepingTrailingSlash, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"/artifact", "/artifact"},
      {"/swagger/", "/swagger/"},
      {"//artifact", "/artifact"},
      {"/a//b///", "/a/b/"},
      {"/./a/.", "/a"},
      {"/a/./", "/a/"},
      {"/x/../artifact", "/artifact"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/.a/..b/...", "/.a/..b/..."},
      {"/%2e%2e/a", "/%2e%2e/a"},  // escapes are not path syntax
      {"/a%2F..", "/a%2F.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPathKeepingTrailingSlash(c.in), c.want) << "in: " << c.in;
    // A path is clean exactly when cleaning leaves it as it is, so one table serves both
    // functions: "/swagger/" maps to itself and is clean, "/a//b///" becomes "/a/b/" and is not.
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.want) << "in: " << c.in;
  }
}

TEST(SegmentEquals, ComparesDecodedBytes) {
  EXPECT_TRUE(SegmentEquals("art%69fact", "artifact"));
  EXPECT_TRUE(SegmentEquals("%41%62", "Ab"));
  EXPECT_TRUE(SegmentEquals("a%2Fb", "a/b"));
  EXPECT_TRUE(SegmentEquals("100%", "100%"));     // a bad escape stands for itself
  EXPECT_TRUE(SegmentEquals("%zz", "%zz"));
  EXPECT_FALSE(SegmentEquals("artifact", "artifac"));
  EXPECT_FALSE(SegmentEquals("artifac", "artifact"));
  EXPECT_FALSE(SegmentEquals("Artifact", "artifact"));
  EXPECT_FALSE(SegmentEquals("", "a"));
  // "%20" turns into a space; "%zz" has no hex digits and "%4" is cut short, so both stay as
  // written.
  EXPECT_EQ(DecodeSegment("a%20b%zz%4"), "a b%zz%4");
}

}  // namespace
}  // namespace cribwell::router
