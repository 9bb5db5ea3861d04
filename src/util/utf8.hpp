#pragma once

// UTF-8 as the whole program reads it: which bytes form one character (no overlong forms, no
// surrogates, nothing past U+10FFFF), how many bytes of an ill-formed sequence one U+FFFD stands
// for (the maximal subpart), where a text can be cut without splitting a character, and a carry
// that takes a stream in reads of any size and hands back whole characters. Every function is
// pure and may be called from any thread; a Utf8Carry has one owner.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quilltap::util {

// Number of bytes from `pos` on that are ASCII (below 0x80): the fast path of every scan, 32
// and then 8 bytes a step. 0 when `pos` is at or past the end or its byte is not ASCII.
inline std::size_t ascii_run_length(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::size_t start = pos;
  while (pos + 32 <= text.size()) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + pos, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHigh) != 0) {
      break;
    }
    pos += 32;
  }
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHigh) != 0) {
      break;
    }
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
    ++pos;
  }
  return pos - start;
}

// Length of the valid sequence of two to four bytes starting at `p` (lead byte 0x80 or more), or
// 0 when the bytes there, up to `end`, are not one.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) {
      return 0;
    }
    if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) {
      return 0;
    }
    if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// The same for the character at `pos` of `text`, ASCII included (length 1); 0 when the bytes
// there are not one valid character or `pos` is at the end.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[pos] < 0x80) {
    return 1;
  }
  return utf8_sequence_length(p + pos, p + text.size());
}

// Length of the maximal subpart at `pos` (which must lie inside `text`): the longest prefix there
// that some valid character could begin with, at least 1. It is what one U+FFFD replaces when no
// valid character starts at `pos`.
std::size_t utf8_invalid_subpart_length(std::string_view text, std::size_t pos);

// True when the bytes from `pos` to the end are the beginning of a valid character that the end
// of `text` cut off: a lead byte and fewer continuation bytes than it needs, each one allowed in
// its place. Such bytes wait for the next read of a stream.
bool utf8_is_cut_character(std::string_view text, std::size_t pos);

// Where to cut `text` so the first part holds at most `limit` bytes: `limit` moved back to the
// start of the UTF-8 sequence it would split (never by more than three bytes), or the whole size
// when the text fits.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// One decoded character: its value and its length in bytes.
struct DecodedChar {
  char32_t value;
  std::size_t length;
};
// Decodes the character at `pos`; nothing when the bytes there are not valid UTF-8 or `pos` is
// at the end.
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

// Appends `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// Replaces every invalid sequence by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text (invalid bytes count one each).
std::size_t count_chars(std::string_view text);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Takes a stream's bytes in reads cut anywhere and hands back whole characters: what it hands
// back does not depend on where the reads were cut, except where a piece ends.
class Utf8Carry {
 public:
  // Calls `piece(valid, replaced)` for the bytes carried from the last call followed by `bytes`,
  // in order: `valid` is valid UTF-8 and `replaced` says that one U+FFFD follows it, standing for
  // an invalid subpart (each invalid subpart ends a piece; `valid` may then be empty). A character
  // cut off by the end of `bytes` is kept for the next call. No piece is empty and unreplaced.
  template <typename Piece>
  void feed(std::string_view bytes, Piece&& piece) {
    std::string joined;
    std::string_view input = bytes;
    if (!carried_.empty()) {
      joined = std::move(carried_);
      carried_.clear();
      joined.append(bytes);
      input = joined;
    }
    std::size_t pos = 0;
    std::size_t valid_from = 0;
    while (pos < input.size()) {
      pos += ascii_run_length(input, pos);
      if (pos >= input.size()) {
        break;
      }
      if (const std::size_t length = utf8_sequence_length(input, pos)) {
        pos += length;
        continue;
      }
      if (utf8_is_cut_character(input, pos)) {
        if (pos > valid_from) {
          piece(input.substr(valid_from, pos - valid_from), false);
        }
        carried_.assign(input.substr(pos));
        return;
      }
      piece(input.substr(valid_from, pos - valid_from), true);
      pos += utf8_invalid_subpart_length(input, pos);
      valid_from = pos;
    }
    if (pos > valid_from) {
      piece(input.substr(valid_from), false);
    }
  }

  // The stream has ended: what is still carried, as U+FFFD (a cut character is one), or an
  // empty text. The carry is empty afterwards.
  std::string finish();

  bool carrying() const { return !carried_.empty(); }

 private:
  std::string carried_;
};

}  // namespace quilltap::util
