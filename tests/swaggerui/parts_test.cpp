// The pieces of the documentation UI that the service's fixed file set
// cannot show from outside: range parsing, sniffing of every signature,
// the prefix stripper's refusals, and a file set without an index page.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "swaggerui/byte_ranges.h"
#include "swaggerui/file_server.h"
#include "swaggerui/sniff.h"
#include "swaggerui/strip_prefix.h"
#include "tests/support/recorder.h"

namespace cribwell::swaggerui {
namespace {

using namespace std::string_literals;
using cribwell::testing::Recorder;
using cribwell::testing::RunHandler;

// Turns a result into one string that a table row can hold: ranges of 10 bytes at 0 and at 20
// become "0+10 20+10 ", each followed by a space. Success without ranges gives an empty string,
// which differs from the error texts expected below.
std::string Describe(const Result<std::vector<ByteRange>>& r) {
  if (!r) return r.error().text;
  std::string s;
  for (const ByteRange& br : *r) s += std::to_string(br.start) + "+" + std::to_string(br.length) + " ";
  return s;
}

TEST(ParseRange, Table) {
  // These rows are parsed against 1000 bytes, numbered 0 to 999. An end past the last byte is cut
  // back, so 990-5000 gives 10 bytes, and a suffix longer than the content gives all of it. A
  // range starting at 1000 or later is dropped while another still overlaps; the overlap error is
  // for when none does. Signs, a reversed pair, a number too big for 64 bits and a unit such as
  // "Bytes" are malformed instead.
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"", ""},
      {"bytes=", ""},
      {"bytes=0-99", "0+100 "},
      {"bytes=0-0", "0+1 "},
      {"bytes=900-", "900+100 "},
      {"bytes=990-5000", "990+10 "},
      {"bytes=-10", "990+10 "},
      {"bytes=-5000", "0+1000 "},
      {"bytes=0-9, 20-29", "0+10 20+10 "},
      {"bytes= 0-9 ,,20-29 ", "0+10 20+10 "},
      {"bytes=1000-", "invalid range: failed to overlap"},
      {"bytes=1000-1001,2000-", "invalid range: failed to overlap"},
      {"bytes=-0", "invalid range: failed to overlap"},
      {"bytes=1000-,0-1", "0+2 "},
      {"bytes=5", "invalid range"},
      {"bytes=-", "invalid range"},
      {"bytes=--5", "invalid range"},
      {"bytes=9-1", "invalid range"},
      {"bytes=a-b", "invalid range"},
      {"bytes=+1-2", "invalid range"},
      {"bytes=0-99999999999999999999", "invalid range"},
      {"items=0-1", "invalid range"},
      {"Bytes=0-1", "invalid range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseRange(c.header, 1000)), c.want) << c.header;
  }
  // Empty content has no bytes to give, not even a suffix of them.
  for (std::string header : {"bytes=-5", "bytes=0-", "bytes=-1,0-0"}) {
    EXPECT_EQ(Describe(ParseRange(header, 0)), "invalid range: failed to overlap") << header;
  }
}

TEST(SniffContentType, Signatures) {
  // The s suffix makes a std::string literal, which keeps the bytes after an embedded NUL.
  // Literals are split where a hex escape would swallow the next letter: in "\x10AIFF" the A would
  // be read as another digit. A tag has to be closed off to count as HTML, so "<b>bold" does,
  // while "<bx>" and "<html" do not. The last row has a NUL at offset 512 and still expects text,
  // since only the first 512 bytes decide.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"{\"version\":3}", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<bx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"text with\x1B escape and \x0C" " form feed", "text/plain; charset=utf-8"},
      {"ELF\x01\x02\x00"s, "application/octet-stream"},
      {std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
  }
}

// Takes both forms of the path as given without checking that they agree, so a test can pair them
// differently on purpose. target is copied from r.rawPath because the parameter has already been
// moved from.
httpd::Request Get(std::string path, std::string rawPath) {
  httpd::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawPath = std::move(rawPath);
  r.target = r.rawPath;
  return r;
}

TEST(StripPrefix, HandsOnTheRemainderOfBothPathsAndRefusesOthers) {
  std::optional<httpd::Request> seen;
  httpd::Handler inner = [&seen](httpd::ResponseWriter&,
                                 const httpd::Request& r) -> boost::asio::awaitable<void> {
    seen = r;
    co_return;
  };
  httpd::Handler h = StripPrefix("/swagger/", inner);

  httpd::Request r = Get("/swagger/a b", "/swagger/a%20b");
  RunHandler(h, r);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "a b");
  EXPECT_EQ(seen->rawPath, "a%20b");
  EXPECT_EQ(r.path, "/swagger/a b");  // the caller's request is untouched

  // The second pair has a decoded path under the prefix but a raw path spelled differently, so
  // matching the decoded form alone is not enough. The third lacks the prefix's closing slash.
  for (auto [path, raw] : {std::pair{"/other/x", "/other/x"}, std::pair{"/swagger/x", "/swagg%65r/x"},
                           std::pair{"/swagger", "/swagger"}}) {
    // Forgets the request accepted above, which would otherwise look like one that got through.
    seen.reset();
    Recorder w = RunHandler(h, Get(path, raw));
    EXPECT_FALSE(seen) << raw;
    EXPECT_EQ(w.status(), 404u) << raw;
    EXPECT_EQ(w.body(), "404 page not found\n") << raw;
  }
}

TEST(FileServer, RootOfASetWithoutIndexPageIsNotFound) {
  // Neither entry is an index page, so the root has nothing to serve, and the answer must not be a
  // list of names. The last request names its file by the decoded path, since the stored name
  // holds a plain space.
  static const StaticFile files[] = {{"b<&>.txt", "B"}, {"a b.txt", "A"}};
  Recorder w = RunHandler(FileServer(files), Get("/", "/"));
  EXPECT_EQ(w.status(), 404u);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(RunHandler(FileServer(files), Get("/a b.txt", "/a%20b.txt")).body(), "A");
}

TEST(FileServer, UnknownExtensionIsSniffedAndHeadHasNoBody) {
  // The first name has no extension, so its type has to come from the bytes. The 8 signature bytes
  // and the 5 of " rest" make the 13 that HEAD must announce although no body follows.
  static const StaticFile files[] = {{"picture", "\x89PNG\r\n\x1A\n rest"}, {"notes.MAP", "{}"}};
  httpd::Request r = Get("/picture", "/picture");
  r.method = "HEAD";
  Recorder w = RunHandler(FileServer(files), r);
  EXPECT_EQ(w.header("Content-Type"), "image/png");
  EXPECT_EQ(w.header("Content-Length"), "13");
  EXPECT_EQ(w.body(), "");
  w = RunHandler(FileServer(files), Get("/notes.MAP", "/notes.MAP"));
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body(), "{}");
}

}  // namespace
}  // namespace cribwell::swaggerui
