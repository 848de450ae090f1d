#include "logging/log.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/utf8.h"

namespace cribwell::logging {

using namespace std::string_view_literals;
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Writes value in decimal, zero-padded to width digits, at to; gives the
// end of what it wrote.
char* PutDigits(char* to, long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) *to++ = digits[--n];
  return to;
}

// The text of a time that stays the same for a whole second, in the
// process's local zone: "2026-12-15T04:45:08" and "+01:00" (or "Z").
struct SecondText {
  time_t second = 0;
  char dateTime[48];
  std::size_t dateTimeLength = 0;
  char zone[8];
  std::size_t zoneLength = 0;
};

SecondText FormatSecond(time_t second) {
  tm local{};
  localtime_r(&second, &local);
  SecondText text;
  text.second = second;
  char* p = text.dateTime;
  p = PutDigits(p, local.tm_year + 1900L, 4);
  *p++ = '-';
  p = PutDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = PutDigits(p, local.tm_mday, 2);
  *p++ = 'T';
  p = PutDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = PutDigits(p, local.tm_sec, 2);
  text.dateTimeLength = static_cast<std::size_t>(p - text.dateTime);
  p = text.zone;
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    p = PutDigits(p, offset / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, offset / 60 % 60, 2);
  }
  text.zoneLength = static_cast<std::size_t>(p - text.zone);
  return text;
}

// "00" to "99", for writing numbers two digits at a time.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

char* PutTwoDigits(char* to, unsigned value) {
  std::memcpy(to, &kDigitPairs[2 * value], 2);
  return to + 2;
}

void AppendTime(std::string& out, const timespec& when, const SecondText& second) {
  out.append(second.dateTime, second.dateTimeLength);
  if (when.tv_nsec != 0) {
    // Every line has one: the nine digits go out in pairs, not one by one.
    char fraction[16];
    char* p = fraction;
    *p++ = '.';
    auto nanos = static_cast<unsigned>(when.tv_nsec);
    p = PutTwoDigits(p, nanos / 10000000);
    p = PutTwoDigits(p, nanos / 100000 % 100);
    p = PutTwoDigits(p, nanos / 1000 % 100);
    p = PutTwoDigits(p, nanos / 10 % 100);
    *p++ = static_cast<char>('0' + nanos % 10);
    while (p[-1] == '0') --p;  // the fraction is not zero: a digit stays
    out.append(fraction, static_cast<std::size_t>(p - fraction));
  }
  out.append(second.zone, second.zoneLength);
}

std::atomic<Logger*> defaultLogger{nullptr};

void LogDefault(Level level, std::string_view msg, Attrs attrs) {
  if (Logger* logger = defaultLogger.load(std::memory_order_acquire)) {
    logger->Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
}

}  // namespace

// The bytes that stand for themselves inside a JSON string as written
// here: ASCII from the space up, but the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

void AppendJSONString(std::string& out, std::string_view s) {
  std::size_t plain = 0;
  while (plain < s.size() && kPlainBytes[static_cast<unsigned char>(s[plain])]) ++plain;
  if (plain == s.size()) {
    // Nothing to escape, as in keys, messages and most values: one copy.
    // The size is worked out here: g++ 12's library may hand the callback
    // the grown capacity instead of the size asked for.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), s.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out.push_back('"');
  out.reserve(out.size() + s.size() + 1);
  out.append(s.substr(0, plain));
  std::size_t i = plain;
  while (i < s.size()) {
    // Runs of printable ASCII that need no escape go in whole.
    std::size_t run = i;
    while (run < s.size() && kPlainBytes[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHexByte(out, c, kLowerHexDigits);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendTime(std::string& out, const timespec& when) {
  AppendTime(out, when, FormatSecond(when.tv_sec));
}

namespace {

void AppendLine(std::string& line, const timespec& when, const SecondText& second, Level level,
                std::string_view msg, std::span<const Attr> attrs) {
  line.reserve(line.size() + 128 + msg.size());
  line += R"({"time":")"sv;
  AppendTime(line, when, second);
  line += R"(","level":")"sv;
  line += LevelName(level);
  line += R"(","msg":)"sv;
  AppendJSONString(line, msg);
  for (const Attr& attr : attrs) {
    line.push_back(',');
    AppendJSONString(line, attr.key);
    line.push_back(':');
    if (auto* text = std::get_if<std::string_view>(&attr.value)) {
      AppendJSONString(line, *text);
    } else if (auto* number = std::get_if<std::int64_t>(&attr.value)) {
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
      line.append(digits, end);
    } else {
      line += std::get<bool>(attr.value) ? "true" : "false";
    }
  }
  line += "}\n"sv;
}

}  // namespace

std::string FormatLine(const timespec& when, Level level, std::string_view msg,
                       std::span<const Attr> attrs) {
  std::string line;
  AppendLine(line, when, FormatSecond(when.tv_sec), level, msg, attrs);
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Turning seconds into a local date and zone is the dearest part of a
  // line; each thread does it once a second. The process's time zone does
  // not change while it runs.
  thread_local SecondText second = FormatSecond(now.tv_sec);
  if (second.second != now.tv_sec) second = FormatSecond(now.tv_sec);
  // Each thread builds its lines in a buffer of its own that it keeps, so
  // a line costs no allocation; one that grew for a huge line is let go.
  constexpr std::size_t kKeptBufferBytes = 16 * 1024;
  thread_local std::string line;
  line.clear();
  if (line.capacity() > kKeptBufferBytes) line.shrink_to_fit();
  AppendLine(line, now, second, level, msg, attrs);
  LineLock::Hold held(lock_, line.size() + 1);
  // A line that an earlier failure cut short, and whose line feed could not
  // be written then, gets it first, so that this one starts a line of its
  // own.
  bool endsCutLine = cutShort_.load(std::memory_order_relaxed) && cutShort_.exchange(false);
  if (endsCutLine) line.insert(line.begin(), '\n');
  std::size_t written = WriteAll(line);
  if (written == line.size()) return;
  // The event is lost, and nobody is told; but a line that went out in
  // part is ended here, or else at the next line, never glued to it.
  const std::size_t owedBytes = endsCutLine ? 1 : 0;  // the earlier line's line feed
  bool stillOwed = written < owedBytes;
  if (written > owedBytes) stillOwed = WriteAll("\n") != 1;  // this line went out in part
  if (stillOwed) cutShort_.store(true, std::memory_order_relaxed);
}

// How many bytes of text reached the descriptor before a write failed.
std::size_t Logger::WriteAll(std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

Logger::LineLock::LineLock() {
  // Writers first: with lines written all the time, a long line would
  // otherwise wait for a moment when none is.
  pthread_rwlockattr_t attr;
  Require(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  Require(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
          "pthread_rwlockattr_setkind_np");
  Require(pthread_rwlock_init(&rw_, &attr), "pthread_rwlock_init");
  pthread_rwlockattr_destroy(&attr);
}

Logger::LineLock::Hold::Hold(LineLock& lock, std::size_t lineBytes) : lock_(lock) {
  if (lineBytes > PIPE_BUF) {
    Require(pthread_rwlock_wrlock(&lock_.rw_), "pthread_rwlock_wrlock");
    return;
  }
  // Fails with EAGAIN only while the most readers the lock can count hold
  // it, which ends as soon as one of them lets go.
  int err;
  while ((err = pthread_rwlock_rdlock(&lock_.rw_)) == EAGAIN) sched_yield();
  Require(err, "pthread_rwlock_rdlock");
}

Logger::LineLock::Hold::~Hold() { Require(pthread_rwlock_unlock(&lock_.rw_), "pthread_rwlock_unlock"); }

// The line lock's calls fail only when the lock is not one or is held
// already by this thread (never, here): a log that cannot keep its lines
// apart stops the process rather than writing them mixed.
void Logger::LineLock::Require(int err, const char* call) {
  if (err == 0) return;
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(err));
  std::abort();
}

void InstallDefault() {
  // Lives until the process ends, like every other logger user.
  static Logger standardError(STDERR_FILENO);
  defaultLogger.store(&standardError, std::memory_order_release);
}

void Info(std::string_view msg, Attrs attrs) { LogDefault(Level::Info, msg, attrs); }
void Warn(std::string_view msg, Attrs attrs) { LogDefault(Level::Warn, msg, attrs); }
void Error(std::string_view msg, Attrs attrs) { LogDefault(Level::Error, msg, attrs); }

void PrintText(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Info(text);
}

}  // namespace cribwell::logging
