#include "logging/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace cribwell::logging {
namespace {

constexpr time_t kSecond = 1765774508;  // 2025-12-15T04:55:08Z

// Sets the process's time zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

using LogLine = ZoneTest;

TEST_F(LogLine, MembersInOrder) {
  SetZone("UTC");
  timespec when{0, 0};
  Attr attrs[] = {{"id", "a\"b"}, {"size_bytes", 0}, {"overwrite", false}};
  EXPECT_EQ(FormatLine(when, Level::Info, "artifact uploaded", attrs),
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"INFO\",\"msg\":\"artifact uploaded\","
            "\"id\":\"a\\\"b\",\"size_bytes\":0,\"overwrite\":false}\n");
}

TEST_F(LogLine, ValueKindsLevelsAndRepeatedKeys) {
  SetZone("UTC");
  timespec when{kSecond, 0};
  const std::string owned = "owned text";
  const cribwell::Error error{"open /x/y: no such file or directory"};
  Attr attrs[] = {{"text", owned},
                  {"error", error},
                  {"min", INT64_MIN},
                  {"max", INT64_MAX},
                  {"negative", -7},
                  {"yes", true},
                  {"no", false},
                  {"k", "first"},
                  {"k", "second"}};
  EXPECT_EQ(FormatLine(when, Level::Warn, "m", attrs),
            "{\"time\":\"2025-12-15T04:55:08Z\",\"level\":\"WARN\",\"msg\":\"m\","
            "\"text\":\"owned text\",\"error\":\"open /x/y: no such file or directory\","
            "\"min\":-9223372036854775808,\"max\":9223372036854775807,\"negative\":-7,"
            "\"yes\":true,\"no\":false,\"k\":\"first\",\"k\":\"second\"}\n");
  EXPECT_EQ(FormatLine(when, Level::Error, "shutdown complete", {}),
            "{\"time\":\"2025-12-15T04:55:08Z\",\"level\":\"ERROR\",\"msg\":\"shutdown complete\"}\n");
}

using LogTime = ZoneTest;

TEST_F(LogTime, FractionAndZoneOffset) {
  struct Case {
    const char* zone;
    long nanoseconds;
    std::string time;
  };
  const Case cases[] = {
      {"UTC", 0, "2025-12-15T04:55:08Z"},
      {"UTC", 500'000'000, "2025-12-15T04:55:08.5Z"},
      {"UTC", 120'000'000, "2025-12-15T04:55:08.12Z"},
      {"UTC", 123'456'789, "2025-12-15T04:55:08.123456789Z"},
      {"UTC", 1, "2025-12-15T04:55:08.000000001Z"},
      {"UTC", 10, "2025-12-15T04:55:08.00000001Z"},
      {"UTC", 999'999'999, "2025-12-15T04:55:08.999999999Z"},
      {"UTC", 90'807'060, "2025-12-15T04:55:08.09080706Z"},
      {"UTC-2", 0, "2025-12-15T06:55:08+02:00"},        // POSIX: two hours east
      {"UTC+3:30", 250'000'000, "2025-12-15T01:25:08.25-03:30"},
      {"UTC+5", 0, "2025-12-14T23:55:08-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.nanoseconds));
    SetZone(c.zone);
    std::string out;
    AppendTime(out, timespec{kSecond, c.nanoseconds});
    EXPECT_EQ(out, c.time);
  }
}

TEST(LogEscaping, ByteByByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"quotation mark", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed, carriage return, tab", "\n\r\t", "\\n\\r\\t"},
      {"NUL", std::string("\0", 1), "\\u0000"},
      {"0x01", "\x01", "\\u0001"},
      {"backspace", "\x08", "\\u0008"},
      {"form feed", "\x0C", "\\u000c"},
      {"escape", "\x1B", "\\u001b"},
      {"unit separator", "\x1F", "\\u001f"},
      {"DEL", "\x7F", "\x7F"},
      {"markup characters", "<a>&</a>", "<a>&</a>"},
      // Longer than a string holds without allocating: the output grows.
      {"plain run that grows the output", "plain, nothing to do", "plain, nothing to do"},
      {"line separator", "x\xE2\x80\xA8y", "x\\u2028y"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"two-byte sequence", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte sequence", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"neighbour of U+2028", "\xE2\x80\xAA", "\xE2\x80\xAA"},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone 0xFF", "a\xFF" "b", "a" + fffd + "b"},
      {"stray continuation byte", "\x80", fffd},
      {"truncated sequence", "\xE2\x82" "a", fffd + fffd + "a"},
      {"truncated at the end", "\xF0\x9F\x98", fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"");
  }
}

TEST(LogEscaping, AppliesToMessageKeysAndValues) {
  Attr attrs[] = {{"k\"ey", "v\x01"}};
  std::string line = FormatLine(timespec{0, 0}, Level::Info, "m\n", attrs);
  EXPECT_NE(line.find(",\"msg\":\"m\\n\",\"k\\\"ey\":\"v\\u0001\"}\n"), std::string::npos) << line;
}

// Reads everything written to the pipe until its writing ends close.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "msg" member of a line, unescaped only as far as the test needs.
std::string MessageOf(const std::string& line) {
  auto start = line.find("\"msg\":\"") + 7;
  auto end = line.find("\"}", start);
  return line.substr(start, end - start);
}

TEST(LogPrintText, TrimsOneTrailingLineFeedAndEscapesInnerOnes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  InstallDefault();
  PrintText("accept error: too many open files; retrying in 5ms\n");
  PrintText("first\nsecond\n");
  PrintText("two line feeds\n\n");
  PrintText("none");
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(fds[1]);
  std::vector<std::string> lines = Lines(Drain(fds[0]));
  ::close(fds[0]);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "accept error: too many open files; retrying in 5ms");
  EXPECT_EQ(MessageOf(lines[1]), "first\\nsecond");
  EXPECT_EQ(MessageOf(lines[2]), "two line feeds\\n");
  EXPECT_EQ(MessageOf(lines[3]), "none");
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
    EXPECT_NE(line.find("\",\"level\":\"INFO\",\"msg\":\""), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("\"}")) << "no attributes: " << line;
  }
}

std::size_t FillerBytes(int thread) { return thread % 2 == 0 ? 6000 : 100; }

TEST(LogLogger, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  std::thread reader([&] { text = Drain(fds[0]); });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Half the threads write lines longer than the pipe's atomic write
        // size, which only the logger's lock keeps whole; the others short
        // ones, which must not land inside them.
        const std::string filler(FillerBytes(t), static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) {
          Attr attrs[] = {{"thread", t}, {"seq", i}, {"filler", filler}};
          logger.Log(Level::Info, "line", attrs);
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_TRUE(text.ends_with("\n"));
  std::map<int, int> nextSeq;
  for (const std::string& line : Lines(text)) {
    int t = -1, i = -1;
    auto at = line.find(",\"thread\":");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    ASSERT_EQ(std::sscanf(line.c_str() + at, ",\"thread\":%d,\"seq\":%d", &t, &i), 2);
    ASSERT_EQ(line.substr(line.find(",\"filler\":")),
              ",\"filler\":\"" + std::string(FillerBytes(t), static_cast<char>('a' + t)) + "\"}");
    EXPECT_EQ(i, nextSeq[t]++) << "lines of one thread keep their order";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextSeq[t], kLinesEach);
}

// A write that takes part of a line and then fails (here the file size
// limit, which a full disk acts like) leaves the part ended by a line feed
// before the next line, which starts a line of its own.
TEST(LogLogger, ALineCutShortByAFailedWriteIsNotJoinedToTheNext) {
  testing::TempDir dir;
  int fd = ::open((dir / "log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Logger logger(fd);
  logger.Log(Level::Info, "first", {});
  off_t firstBytes = ::lseek(fd, 0, SEEK_END);

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit small = before;
  small.rlim_cur = static_cast<rlim_t>(firstBytes + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string filler(300, 'x');
  Attr attrs[] = {{"filler", filler}};
  logger.Log(Level::Info, "cut short", attrs);
  logger.Log(Level::Info, "lost whole", attrs);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  logger.Log(Level::Info, "third", {});
  ::close(fd);

  std::string text = Drain(::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> lines = Lines(text);
  ASSERT_TRUE(text.ends_with("\n"));
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("\"msg\":\"first\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].size(), 40u) << "the part of the line that fitted: " << lines[1];
  EXPECT_TRUE(lines[2].starts_with("{\"time\":")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("\"msg\":\"third\"}")) << lines[2];
}

}  // namespace
}  // namespace cribwell::logging
