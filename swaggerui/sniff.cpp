/*
 * Picks a media type for a run of bytes by trying tests in a fixed order, where the first match
 * wins. SniffContentType cuts the data to its window, then tries the text-like signatures and byte
 * order marks, the image, audio and video table, the MP4 and WebM checks that look inside the
 * header, the archive table, and at last a scan for binary bytes that splits plain text from
 * unknown data. The helpers are pure functions over string views and share no state but constant
 * tables. The results are string literals, so they stay valid after the data is gone.
 */
#include "swaggerui/sniff.h"

#include <array>
#include <cstdint>

namespace cribwell::swaggerui {

namespace {

using Bytes = std::string_view;

bool IsWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed and carriage return fall between the ranges, and so does escape
// (0x1B), so text with terminal colour codes still counts as text. Bytes from 0x80 up are not
// binary either, which keeps UTF-8 text out of "application/octet-stream".
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

Bytes SkipWhitespace(Bytes data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// pattern and mask have the same length; a 0x00 mask byte matches anything.
bool MaskedMatch(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only the data byte is masked, so pattern must hold 0x00 wherever mask does; any other value
    // there could never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool StartsWith(Bytes data, Bytes prefix) { return data.starts_with(prefix); }

// The HTML signatures: the tag, in any letter case, after optional
// whitespace and followed by a space or ">".
bool IsHTML(Bytes data) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",  "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",  "<P",   "<!--"};
  data = SkipWhitespace(data);
  for (std::string_view tag : kTags) {
    // The byte after the tag is read below, so data must be longer than the tag: "<P" alone is not
    // HTML, "<P>" is.
    if (data.size() <= tag.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < tag.size() && match; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      // Clearing bit 0x20 folds "b" (0x62) to "B" (0x42). It is done for letters of the tag only,
      // since "<" or "1" would be changed by it and never match.
      if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
      match = c == static_cast<unsigned char>(tag[i]);
    }
    char next = data[tag.size()];
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

std::uint32_t BigEndian32(Bytes data) {
  // The caller must supply at least four bytes. Going through unsigned char keeps bytes from 0x80
  // up from counting as negative where char is signed.
  return (std::uint32_t{static_cast<unsigned char>(data[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(data[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(data[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(data[3])};
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool IsMP4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = BigEndian32(data);
  // The whole box must lie within data, which the caller has already cut to kSniffLength. Twelve
  // bytes are the least that hold the size, "ftyp" and the first brand.
  if (data.size() < boxSize || boxSize % 4 != 0 || boxSize < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version and are skipped; further brands follow every four bytes,
  // so a box of 24 is checked at 16 and 20. Three bytes are compared, so "mp41" and "mp42" both
  // match.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer that starts with byte first.
std::size_t VintLength(unsigned char first) {
  std::size_t length = 1;
  // Counts the leading zero bits plus one: 0x84 gives 1, 0x42 gives 2, and 0x00 ends the loop at
  // 9.
  for (unsigned mask = 0x80; length <= 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header whose DocType element says "webm".
bool IsWebM(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  std::size_t at = 4;
  // Looks for the DocType id (0x42 0x82) byte by byte instead of walking the elements. The first
  // hit decides the answer, whatever follows it.
  while (at + 1 < data.size() && at < 38) {
    if (data[at] == '\x42' && data[at + 1] == '\x82') {
      at += 2;
      if (at >= data.size()) return false;
      std::size_t length = VintLength(static_cast<unsigned char>(data[at]));
      // Steps over the length field without using its value: in 42 82 84 "webm" the byte 0x84 is
      // one byte long, so at lands on the "w".
      at += length;
      if (at + 4 > data.size()) return false;
      return data.substr(at, 4) == "webm";
    }
    ++at;
  }
  return false;
}

struct Signature {
  Bytes pattern;
  Bytes mask;  // empty: every byte counts
  std::string_view type;
};

using namespace std::string_view_literals;

// Patterns with a zero byte need the sv suffix, because a view made from a plain literal ends at
// the first zero. The masks blank out the four size bytes after "RIFF" or "FORM". Some literals
// are split because "A" is a hex digit and would join the escape before it.
constexpr Signature kBinarySignatures[] = {
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", {}, "image/png"},
    {"\xFF\xD8\xFF", {}, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Archives, tried after the audio and video rules.
constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08", {}, "application/x-gzip"},
    {"PK\x03\x04", {}, "application/zip"},
    // The RAR signatures as the archiver writes them (versions 1.5 and 5).
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
};

bool Matches(Bytes data, const Signature& s) {
  return s.mask.empty() ? StartsWith(data, s.pattern) : MaskedMatch(data, s.pattern, s.mask);
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));

  if (IsHTML(data)) return "text/html; charset=utf-8";
  if (StartsWith(SkipWhitespace(data), "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // The byte order marks must be tried before the binary scan: ASCII letters in UTF-16 carry zero
  // bytes, which would turn such text into "application/octet-stream".
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const Signature& s : kBinarySignatures) {
    if (Matches(data, s)) return s.type;
  }
  if (IsMP4(data)) return "video/mp4";
  if (IsWebM(data)) return "video/webm";
  for (const Signature& s : kArchiveSignatures) {
    if (Matches(data, s)) return s.type;
  }

  // Empty data matches no signature and skips this loop, so it is reported as plain text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace cribwell::swaggerui
