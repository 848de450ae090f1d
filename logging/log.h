// The process-wide structured log: one JSON object per line on standard
// error, e.g.
//   {"time":"2026-12-15T04:45:08.5+01:00","level":"INFO","msg":"artifact uploaded","id":"a","size_bytes":3,"overwrite":false}
//
// A line is built in full, then written with one write while the logger's
// lock is held, so lines from different threads never interleave and a
// line is on its way out when the logging call returns.
#pragma once

#include <atomic>
#include <pthread.h>
#include <time.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace cribwell::logging {

enum class Level { Info = 0, Warn = 4, Error = 8 };

// One attribute of an event. Text and error values are written as JSON
// strings, integers as numbers, booleans as true or false. The attribute
// only refers to its key and text; it lives for one logging call.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const cribwell::Error& e) : key(k), value(std::string_view(e.text)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t, bool> value;
};

using Attrs = std::initializer_list<Attr>;

// Appends s as a JSON string (with its quotes) by the log's escaping rules:
// control bytes as \u00xx except \n \r \t, U+2028/U+2029 escaped, each byte
// of an invalid UTF-8 sequence replaced by the bytes of U+FFFD, and
// everything else (including <, >, & and DEL) unchanged.
void AppendJSONString(std::string& out, std::string_view s);

// Appends an RFC 3339 time in the process's local zone, with the fraction
// of the second only when it is not zero and without trailing zeros.
void AppendTime(std::string& out, const timespec& when);

// Builds one complete line, ending in a line feed.
std::string FormatLine(const timespec& when, Level level, std::string_view msg,
                       std::span<const Attr> attrs);

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Reads the clock, builds the line, writes it. A failed write is dropped;
  // if it left part of the line behind, that part still ends with a line
  // feed, written then or before the next line, so every line is whole or
  // cut short, never joined to the next.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);

 private:
  // The lock held while a finished line is written. A line of up to
  // PIPE_BUF bytes holds it shared with other such lines, a longer one
  // alone. One write(2) of up to PIPE_BUF bytes reaches a pipe whole, and
  // one to a file, a socket or a terminal whole up to far larger sizes,
  // so short lines need no turns among themselves: held by each line in
  // turn, the lock capped fifteen loops at two thirds of the rate they
  // reach without it. A pipe may cut a longer line (a huge query, say)
  // into pieces, with other lines between them, so such a line waits
  // until no line is being written, and new lines wait behind it.
  class LineLock {
   public:
    LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;
    ~LineLock() { pthread_rwlock_destroy(&rw_); }
    // Holds the lock, as a line of lineBytes bytes does, until it goes.
    class Hold {
     public:
      Hold(LineLock& lock, std::size_t lineBytes);
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      ~Hold();

     private:
      LineLock& lock_;
    };

   private:
    static void Require(int err, const char* call);
    pthread_rwlock_t rw_;
  };

  // Writes as much of text as the descriptor takes; gives how much.
  std::size_t WriteAll(std::string_view text);

  LineLock lock_;
  int fd_;
  // A line was cut short by a failed write and its line feed is still
  // owed; written while the line lock is held, shared or alone.
  std::atomic<bool> cutShort_{false};
};

// Makes the logger writing to standard error the process-wide default.
// Called first thing in main; logging before it writes nothing.
void InstallDefault();

void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});

// The plain text log through which library code (the HTTP server) reports:
// the text becomes an INFO event without attributes, with one trailing line
// feed removed.
void PrintText(std::string_view text);

}  // namespace cribwell::logging
