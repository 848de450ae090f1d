/*
 * Serves a flat set of in-memory files over HTTP, with the index page at the root. The handler
 * passes each request to ServeFile, which settles the path first: it redirects to the canonical
 * form, answers 404, or picks a file. ServeContent then checks the preconditions, chooses the type
 * and resolves the ranges, in that order. It collects the body as views into the file and into
 * generated part headers, so the length is known before the status goes out and the file data is
 * not copied here.
 */
#include "swaggerui/file_server.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/path.h"
#include "base/trim.h"
#include "httpd/plain_error.h"
#include "swaggerui/byte_ranges.h"
#include "swaggerui/sniff.h"

namespace cribwell::swaggerui {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kIndexPage = "index.html";

// The last element of a path, ignoring trailing slashes ("/" for the root).
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An absent header and an empty one look the same to the callers, which test only for empty.
std::string_view HeaderValue(const httpd::Request& r, std::string_view name) {
  return r.HeaderValue(name).value_or("");
}

// Reads one entity tag (W/"x" or "x") from the front of s; gives its length,
// or 0 when s does not begin with one.
std::size_t EntityTagLength(std::string_view s) {
  // The length counts the prefix and both quotes: W/"ab" gives 6 and "" gives 2. A tag with no
  // closing quote gives 0.
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return 0;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Spaces, control characters and 0x7F make the tag malformed; 0x22, the quote, was handled
    // above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Whether an If-Match or If-None-Match list can match a file: the files
// have no entity tag, so only "*" does. Scanning stops at a malformed entry.
bool ListMatchesAny(std::string_view list) {
  while (true) {
    list = TrimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // For the list "a", * the loop skips the three characters of the tag, then the comma, and
    // matches here.
    if (list.front() == '*') return true;
    std::size_t tag = EntityTagLength(list);
    if (tag == 0) return false;
    list.remove_prefix(tag);
  }
}

std::string_view TypeByExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".png") return "image/png";
  return {};
}

std::string RandomBoundary() {
  // One engine per thread needs no lock. Each of the 60 digits uses the low four bits of one draw;
  // the boundary is not compared with the file's bytes, so its length is what makes a clash
  // improbable.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary(60, '0');
  for (char& c : boundary) c = kLowerHexDigits[random() & 0xF];
  return boundary;
}

// Keeps the query string across the redirect. location is taken by value so that it lives in the
// coroutine's frame, while w and r must outlive the awaitable.
awaitable<void> Redirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string location) {
  if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  co_return;
}

awaitable<void> ServeContent(httpd::ResponseWriter& w, const httpd::Request& r,
                             const StaticFile& file) {
  httpd::Fields& header = w.Header();
  std::string_view ifMatch = HeaderValue(r, "If-Match");
  if (!ifMatch.empty() && !ListMatchesAny(ifMatch)) {
    w.WriteHeader(412);
    co_return;
  }
  // If-Unmodified-Since and If-Modified-Since cannot be judged without a
  // modification time, and are ignored.
  std::string_view ifNoneMatch = HeaderValue(r, "If-None-Match");
  if (!ifNoneMatch.empty() && ListMatchesAny(ifNoneMatch)) {
    // A 304 carries no body, so fields that describe one are dropped before the header goes out.
    header.Erase("Content-Type");
    header.Erase("Content-Length");
    header.Erase("Content-Encoding");
    w.WriteHeader(304);
    co_return;
  }
  // An If-Range validator never matches a file without validators, so the
  // whole file is sent.
  std::string_view range = HeaderValue(r, "Range");
  if (!HeaderValue(r, "If-Range").empty()) range = {};

  std::string_view type = TypeByExtension(file.name);
  if (type.empty()) type = SniffContentType(file.data);
  header.Set("Content-Type", type);

  const auto size = static_cast<std::int64_t>(file.data.size());
  Result<std::vector<ByteRange>> ranges = ParseRange(range, size);
  if (!ranges) {
    if (ranges.error().text == kNoOverlap) {
      header.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    co_await httpd::WriteError(w, ranges.error().text, 416);
    co_return;
  }
  std::int64_t asked = 0;
  for (const ByteRange& br : *ranges) asked += br.length;
  // Overlapping ranges could make the answer larger than the file: "0-,0-" on 10 bytes asks for
  // 20. The list is then dropped and the whole file goes out with status 200. A sum equal to the
  // size is still served as ranges.
  if (asked > size) ranges->clear();

  // The body as pieces of the file and, for several ranges, the part
  // headers between them.
  std::vector<std::string> framing;
  std::vector<std::string_view> body;
  unsigned status = 200;
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    // The last position is inclusive, hence the - 1: start 2 and length 8 of 10 bytes give "bytes
    // 2-9/10".
    header.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                    std::to_string(br.start + br.length - 1) + "/" +
                                    std::to_string(size));
    body.push_back(file.data.substr(br.start, br.length));
    status = 206;
  } else if (ranges->size() > 1) {
    std::string boundary = RandomBoundary();
    framing.reserve(ranges->size() + 1);
    for (const ByteRange& br : *ranges) {
      // The line break before a later delimiter ends the previous part's data; the first part has
      // nothing before it to end.
      framing.push_back((framing.empty() ? "--" : "\r\n--") + boundary +
                        "\r\nContent-Range: bytes " + std::to_string(br.start) + "-" +
                        std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) +
                        "\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    }
    framing.push_back("\r\n--" + boundary + "--\r\n");
    // A separate pass, because body holds views into the strings of framing, which must not grow
    // or move once a view is taken.
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      body.push_back(framing[i]);
      body.push_back(file.data.substr((*ranges)[i].start, (*ranges)[i].length));
    }
    body.push_back(framing.back());
    // Replaces the file's own type, which each part header now carries.
    header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    status = 206;
  } else {
    body.push_back(file.data);
  }

  // Summing the pieces counts the part headers too, and gives HEAD the same Content-Length as GET.
  std::size_t length = 0;
  for (std::string_view piece : body) length += piece.size();
  header.Set("Accept-Ranges", "bytes");
  header.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") co_return;
  for (std::string_view piece : body) {
    // A failed write ends the answer, leaving the remaining pieces unsent.
    if (!co_await w.Write(piece)) co_return;
  }
}

awaitable<void> ServeFile(FileSet files, httpd::ResponseWriter& w, const httpd::Request& r) {
  std::string path = r.path.starts_with('/') ? r.path : "/" + r.path;
  // Comes before any lookup, so the index page is served only under its directory's address. "./"
  // resolves against "/index.html" to "/".
  if (path.ends_with("/index.html")) co_return co_await Redirect(w, r, "./");

  // path keeps the form the client sent, since the cleaned name no longer shows whether there was
  // a trailing slash.
  std::string name = CleanPathWithoutTrailingSlash(path);
  const StaticFile* file = nullptr;
  if (name != "/") {
    std::string_view base = std::string_view(name).substr(1);
    auto it = std::ranges::find(files, base, &StaticFile::name);
    // The set is flat, so a name with a further "/" lies below a file or
    // in a directory that does not exist.
    if (it == files.end() || base.find('/') != std::string_view::npos) {
      co_return co_await httpd::WriteError(w, "404 page not found", 404);
    }
    file = &*it;
    if (path.ends_with('/')) {
      // A file has no trailing slash in its address: "/a.css/" is sent to "../a.css", which
      // resolves to "/a.css".
      co_return co_await Redirect(w, r, "../" + std::string(BaseName(path)));
    }
    co_return co_await ServeContent(w, r, *file);
  }

  // The cleaned name is the root here, yet the path as sent may end otherwise. The target is then
  // its last element plus a slash, so a final ".." gives "../".
  if (!path.ends_with('/')) {
    co_return co_await Redirect(w, r, std::string(BaseName(path)) + "/");
  }
  auto index = std::ranges::find(files, kIndexPage, &StaticFile::name);
  if (index == files.end()) co_return co_await httpd::WriteError(w, "404 page not found", 404);
  co_await ServeContent(w, r, *index);
}

}  // namespace

// The lambda is not a coroutine itself: it passes files by value into ServeFile's frame, so a
// suspended answer does not depend on the lambda's capture. The writer and the request are held by
// reference and must last until the answer completes.
httpd::Handler FileServer(FileSet files) {
  return [files](httpd::ResponseWriter& w, const httpd::Request& r) {
    return ServeFile(files, w, r);
  };
}

}  // namespace cribwell::swaggerui
