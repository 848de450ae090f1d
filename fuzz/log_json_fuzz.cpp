// The JSON line writer (logging/): whatever the text, a line is one JSON
// object that a strict parser accepts, on one line, and every string in it
// decodes to the original with each byte of an invalid UTF-8 sequence
// replaced by U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>
#include <time.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "logging/log.h"

namespace {

namespace json = boost::json;
using cribwell::logging::Attr;

// What a string reads as once written: well-formed sequences unchanged,
// each other byte U+FFFD.
std::string Expected(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t length = cribwell::Utf8SequenceLength(s);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(s.substr(0, length));
    }
    s.remove_prefix(length);
  }
  return out;
}

json::value ParseStrict(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options strict;  // the defaults: RFC 8259 only, UTF-8 checked
  json::value value = json::parse(text, ec, {}, strict);
  if (ec) {
    std::fprintf(stderr, "not JSON (%s): %s\n", ec.message().c_str(),
                 cribwell::fuzz::Printable(text).c_str());
    FUZZ_CHECK(!ec);
  }
  return value;
}

void CheckString(std::string_view s) {
  std::string out;
  cribwell::logging::AppendJSONString(out, s);
  json::value value = ParseStrict(out);
  FUZZ_CHECK(value.is_string());
  FUZZ_CHECK(std::string_view(value.get_string()) == Expected(s));
  // Nothing that ends a line, or a script, is written raw.
  FUZZ_CHECK(out.find_first_of("\n\r") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos);
}

// "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)"
bool IsTime(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t n) {
    if (t.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' ||
      !digits(17, 2)) {
    return false;
  }
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 9 || t[i - 1] == '0') return false;
  }
  std::string_view zone = t.substr(i);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) &&
         zone[3] == ':' && digits(i + 4, 2);
}

void CheckLine(FuzzedDataProvider& in) {
  timespec when{};
  when.tv_sec = in.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);  // to year 9999
  when.tv_nsec = in.ConsumeIntegralInRange<long>(0, 999999999);
  auto level = in.PickValueInArray({cribwell::logging::Level::Info, cribwell::logging::Level::Warn,
                                    cribwell::logging::Level::Error});
  std::string msg = in.ConsumeRandomLengthString(256);
  std::vector<std::string> texts;
  std::vector<Attr> attrs;
  std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  texts.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    texts.push_back(in.ConsumeRandomLengthString(64));
    const std::string& key = texts.back();
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        texts.push_back(in.ConsumeRandomLengthString(256));
        attrs.emplace_back(key, texts.back());
        break;
      case 1: attrs.emplace_back(key, in.ConsumeIntegral<std::int64_t>()); break;
      default: attrs.emplace_back(key, in.ConsumeBool()); break;
    }
  }

  std::string line = cribwell::logging::FormatLine(when, level, msg, attrs);
  FUZZ_CHECK(line.ends_with('\n'));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  json::value value = ParseStrict(std::string_view(line).substr(0, line.size() - 1));
  FUZZ_CHECK(value.is_object());
  const json::object& object = value.get_object();

  // The members in the order written; keys may repeat, so they are walked
  // rather than looked up.
  bool repeated = object.size() != 3 + attrs.size();
  if (repeated) return;  // a parser keeps one of equal keys; nothing more to compare
  const json::key_value_pair* members = object.begin();
  FUZZ_CHECK(members[0].key() == "time" && members[0].value().is_string());
  FUZZ_CHECK(IsTime(std::string_view(members[0].value().get_string())));
  FUZZ_CHECK(members[1].key() == "level");
  FUZZ_CHECK(members[2].key() == "msg" && members[2].value().get_string() == Expected(msg));
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    std::string_view key = members[3 + i].key();
    const json::value& member = members[3 + i].value();
    FUZZ_CHECK(key == Expected(attrs[i].key));
    if (auto* text = std::get_if<std::string_view>(&attrs[i].value)) {
      FUZZ_CHECK(member.is_string() && member.get_string() == Expected(*text));
    } else if (auto* number = std::get_if<std::int64_t>(&attrs[i].value)) {
      FUZZ_CHECK(member.is_int64() && member.get_int64() == *number);
    } else {
      FUZZ_CHECK(member.is_bool() && member.get_bool() == std::get<bool>(attrs[i].value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckString(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  CheckLine(in);
  return 0;
}
