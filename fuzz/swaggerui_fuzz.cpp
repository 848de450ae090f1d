// The documentation file server's request headers: Range, the conditional
// fields and content sniffing, checked on the parsers and on whole answers
// of the file handler.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "httpd/response_writer.h"
#include "swaggerui/byte_ranges.h"
#include "swaggerui/file_server.h"
#include "swaggerui/sniff.h"

namespace {

namespace asio = boost::asio;
using cribwell::swaggerui::ByteRange;

// Keeps what a handler answers.
class RecordingWriter : public cribwell::httpd::ResponseWriter {
 public:
  cribwell::httpd::Fields& Header() override { return header; }
  void WriteHeader(unsigned code) override {
    // The first code stays. A handler that calls WriteHeader(206) and then Write keeps 206,
    // because the 200 that Write implies finds status already set. Zero means no code has been
    // chosen yet.
    if (status == 0) status = code;
  }
  asio::awaitable<cribwell::Result<void>> Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    co_return cribwell::Result<void>{};
  }
  asio::awaitable<cribwell::Result<std::int64_t>> SendFile(int, std::int64_t, std::int64_t) override {
    // The negated literal is always false, so reaching this line fails the check, and the text
    // says why.
    FUZZ_CHECK(!"the file server sends from memory");
    co_return 0;
  }

  cribwell::httpd::Fields header;
  unsigned status = 0;
  std::string body;
};

// An absent field and an empty one both read as "", so callers that must tell them apart use Get.
std::string_view Field(const cribwell::httpd::Fields& fields, std::string_view name) {
  return fields.Get(name).value_or("");
}

// A request's fields, set by the target.
class RequestFields final : public cribwell::httpd::ReceivedFields {
 public:
  std::optional<std::string_view> Get(std::string_view name) const override {
    return fields.Get(name);
  }
  cribwell::httpd::Fields fields;
};

// True for control bytes other than tab, LF, FF, CR and ESC (0x1B). The loop variable is unsigned
// so that bytes from 0x80 up don't turn negative and pass as <= 0x08.
bool HasBinaryByte(std::string_view data) {
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

void CheckSniff(std::string_view data) {
  std::string_view type = cribwell::swaggerui::SniffContentType(data);
  FUZZ_CHECK(type.find('/') != std::string_view::npos);
  // The type may depend on the first kSniffLength bytes only; substr clamps, so shorter data is
  // simply sniffed twice.
  FUZZ_CHECK(type == cribwell::swaggerui::SniffContentType(
                         data.substr(0, cribwell::swaggerui::kSniffLength)));
  // Checked in one direction only: data with a binary byte may still get a more specific type.
  if (type == "application/octet-stream") {
    FUZZ_CHECK(HasBinaryByte(data.substr(0, cribwell::swaggerui::kSniffLength)));
  }
}

void CheckRanges(std::string_view header, std::int64_t size) {
  auto ranges = cribwell::swaggerui::ParseRange(header, size);
  if (!ranges) {
    FUZZ_CHECK(ranges.error().text == cribwell::swaggerui::kInvalidRange ||
               ranges.error().text == cribwell::swaggerui::kNoOverlap);
    // An empty header must parse without error, whatever the size.
    FUZZ_CHECK(!header.empty());
    return;
  }
  for (const ByteRange& r : *ranges) {
    FUZZ_CHECK(r.start >= 0 && r.start < size);
    // Written as size - r.start because r.start + r.length could overflow for sizes near the
    // 64-bit limit. With size 10 and start 7, the length may be 1 to 3.
    FUZZ_CHECK(r.length >= 1 && r.length <= size - r.start);
  }
  // Reached only when parsing succeeded, so a non-empty header without "bytes=" must have been
  // refused above.
  if (!header.starts_with("bytes=")) FUZZ_CHECK(header.empty());
}

// "bytes a-b/size" into a and b.
std::optional<std::pair<std::int64_t, std::int64_t>> ParseContentRange(std::string_view v,
                                                                       std::size_t size) {
  std::int64_t a = 0, b = 0;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
  if (ec != std::errc() || p == v.data() + v.size() || *p != '-') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, v.data() + v.size(), b);
  // What follows b must be exactly the slash and the size: with size 10, "bytes 2-4/10" gives 2
  // and 4, while trailing text gives nullopt. from_chars accepts a minus sign, so callers still
  // check the bounds.
  if (ec2 != std::errc() || std::string_view(q, v.data() + v.size() - q) != "/" + std::to_string(size)) {
    return std::nullopt;
  }
  return std::pair{a, b};
}

// A 206 answer's body holds exactly the bytes its Content-Range headers name.
void CheckPartial(const RecordingWriter& w, std::string_view file) {
  std::string_view type = Field(w.header, "Content-Type");
  if (!type.starts_with("multipart/byteranges; boundary=")) {
    auto range = ParseContentRange(Field(w.header, "Content-Range"), file.size());
    FUZZ_CHECK(range.has_value());
    auto [a, b] = *range;
    FUZZ_CHECK(0 <= a && a <= b && b < static_cast<std::int64_t>(file.size()));
    // Both ends are inclusive, hence the + 1: 2-4 is three bytes, substr(2, 3). The bounds are
    // checked first because substr throws when a lies past the end.
    FUZZ_CHECK(w.body == file.substr(a, b - a + 1));
    return;
  }
  std::string delimiter = "--" + std::string(type.substr(type.find('=') + 1));
  std::string_view body = w.body;
  std::int64_t total = 0;
  bool first = true;
  while (true) {
    // The line break before a delimiter belongs to the delimiter, not to the part's bytes, and the
    // first delimiter has none.
    std::string_view lead = first ? "" : "\r\n";
    FUZZ_CHECK(body.starts_with(std::string(lead) + delimiter));
    body.remove_prefix(lead.size() + delimiter.size());
    if (body == "--\r\n") break;
    first = false;
    std::size_t headerEnd = body.find("\r\n\r\n");
    FUZZ_CHECK(headerEnd != std::string_view::npos);
    std::string_view partHeader = body.substr(0, headerEnd);
    body.remove_prefix(headerEnd + 4);
    // Starts with the line break that ends the delimiter line, so Content-Range has to be the
    // part's first field.
    constexpr std::string_view kRangeField = "\r\nContent-Range: ";
    FUZZ_CHECK(partHeader.starts_with(kRangeField));
    std::string_view value = partHeader.substr(kRangeField.size());
    value = value.substr(0, value.find("\r\n"));
    auto range = ParseContentRange(value, file.size());
    FUZZ_CHECK(range.has_value());
    auto [a, b] = *range;
    FUZZ_CHECK(0 <= a && a <= b && b < static_cast<std::int64_t>(file.size()));
    // substr clamps on a truncated body, which then compares unequal; once this passes,
    // remove_prefix stays within the body.
    FUZZ_CHECK(body.substr(0, b - a + 1) == file.substr(a, b - a + 1));
    body.remove_prefix(b - a + 1);
    total += b - a + 1;
  }
  // Ranges may overlap, but together they must not send more than the whole file would.
  FUZZ_CHECK(total <= static_cast<std::int64_t>(file.size()));
}

void CheckFileServer(FuzzedDataProvider& in, std::string_view file) {
  // "blob" has no extension, so its type is sniffed.
  const cribwell::swaggerui::StaticFile files[] = {{"index.html", "<p>index</p>"}, {"blob", file}};
  auto handler = cribwell::swaggerui::FileServer(files);

  RequestFields fields;
  for (std::string_view name : {"Range", "If-Match", "If-None-Match", "If-Range"}) {
    if (in.ConsumeBool()) fields.fields.Set(name, in.ConsumeRandomLengthString(128));
  }
  cribwell::httpd::Request request;
  request.method = in.ConsumeBool() ? "HEAD" : "GET";
  request.path = request.rawPath = in.ConsumeBool() ? "/blob" : in.ConsumeRandomLengthString(32);
  request.header = &fields;

  RecordingWriter w;
  asio::io_context events;
  bool done = false;
  // The completion handler receives a null pointer when the coroutine returned normally, so an
  // exception from the handler fails the check.
  asio::co_spawn(events, handler(w, request), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    done = true;
  });
  events.run();
  // run returns once no work is left; done would still be false if the handler had suspended with
  // nothing to resume it.
  FUZZ_CHECK(done);
  unsigned status = w.status == 0 ? 200 : w.status;
  // Other paths, random ones included, are only required to finish without an exception.
  if (request.path != "/blob") return;

  bool head = request.method == "HEAD";
  std::string_view length = Field(w.header, "Content-Length");
  switch (status) {
    case 200:
      FUZZ_CHECK(w.body == (head ? "" : file));
      // HEAD announces the full file's length although its body is empty.
      FUZZ_CHECK(length == std::to_string(file.size()));
      break;
    case 206:
      FUZZ_CHECK(fields.Get("Range").has_value());
      // Any non-empty If-Range must prevent a partial answer here.
      FUZZ_CHECK(Field(fields.fields, "If-Range").empty());
      if (!head) {
        FUZZ_CHECK(length == std::to_string(w.body.size()));
        CheckPartial(w, file);
      }
      break;
    case 304:
    case 412:
      FUZZ_CHECK(w.body.empty());
      break;
    case 416:
      // This holds for HEAD too, since the writer records whatever the handler writes.
      FUZZ_CHECK(w.body.starts_with("invalid range"));
      break;
    default:
      FUZZ_CHECK(!"an answer the file server does not give");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of these reads decides which input bytes become which value, so changing it changes
  // what saved inputs exercise.
  std::string range = in.ConsumeRandomLengthString(256);
  std::string file = in.ConsumeRandomLengthString(1024);
  CheckSniff(file);
  CheckRanges(range, static_cast<std::int64_t>(file.size()));
  // Clearing the sign bit gives sizes from 0 to the 64-bit maximum (-1 becomes the maximum), which
  // reaches range arithmetic that no real file here could.
  CheckRanges(range, in.ConsumeIntegral<std::int64_t>() & 0x7FFFFFFFFFFFFFFF);
  CheckFileServer(in, file);
  return 0;
}
