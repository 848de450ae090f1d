#include "logging/log.h"

#include <gtest/gtest.h>

namespace cribwell::logging {
namespace {

TEST(LogLine, MembersInOrder) {
  timespec when{0, 0};
  setenv("TZ", "UTC", 1);
  tzset();
  Attr attrs[] = {{"id", "a\"b"}, {"size_bytes", 0}, {"overwrite", false}};
  EXPECT_EQ(FormatLine(when, Level::Info, "artifact uploaded", attrs),
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"INFO\",\"msg\":\"artifact uploaded\","
            "\"id\":\"a\\\"b\",\"size_bytes\":0,\"overwrite\":false}\n");
}

}  // namespace
}  // namespace cribwell::logging
