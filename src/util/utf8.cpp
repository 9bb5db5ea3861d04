/*
 * Decides which bytes form one UTF-8 character, and decodes, encodes, cuts and repairs text on
 * that basis. Validity comes from utf8_sequence_length; where it reports 0, the lead byte rules
 * here tell how many bytes one U+FFFD covers, or whether the text merely ended too early. Both
 * must accept the same ranges, or the repair of a text would disagree with is_valid_utf8.
 */
#include "util/utf8.hpp"

namespace quilltap::util {
namespace {

// How many continuation bytes the lead byte `b0` needs, and the range its first continuation
// byte must lie in (narrower after E0, ED, F0 and F4, which keeps out overlong forms, surrogates
// and values past U+10FFFF). Nothing for a byte that starts no character.
struct LeadRule {
  std::size_t continuations;
  unsigned char first_low;
  unsigned char first_high;
};

std::optional<LeadRule> lead_rule(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return LeadRule{1, 0x80, 0xBF};
  }
  if (b0 == 0xE0) {
    return LeadRule{2, 0xA0, 0xBF};
  }
  // ED must be tested before the E1 to EF range that contains it, or ED A0 80 (U+D800) would pass
  // as an allowed prefix.
  if (b0 == 0xED) {
    return LeadRule{2, 0x80, 0x9F};
  }
  if (b0 >= 0xE1 && b0 <= 0xEF) {
    return LeadRule{2, 0x80, 0xBF};
  }
  if (b0 == 0xF0) {
    return LeadRule{3, 0x90, 0xBF};
  }
  if (b0 == 0xF4) {
    return LeadRule{3, 0x80, 0x8F};
  }
  if (b0 >= 0xF1 && b0 <= 0xF3) {
    return LeadRule{3, 0x80, 0xBF};
  }
  // Left over are 80 to C1 and F5 to FF: continuation bytes, leads of overlong forms and leads
  // past U+10FFFF.
  return std::nullopt;
}

// The lead byte at `pos` and the allowed continuation bytes after it, as far as they go (at
// most the whole character); 1 for a byte that starts no character.
std::size_t allowed_prefix_length(std::string_view text, std::size_t pos,
                                  std::optional<LeadRule>& rule) {
  rule = lead_rule(static_cast<unsigned char>(text[pos]));
  if (!rule) {
    return 1;
  }
  // The lead is counted, so `length <= continuations` means that a byte is still wanted. E2 82 41
  // stops at 2; E0 80 stops at 1, as 80 lies below A0.
  std::size_t length = 1;
  while (length <= rule->continuations && pos + length < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos + length]);
    const unsigned char low = length == 1 ? rule->first_low : 0x80;
    const unsigned char high = length == 1 ? rule->first_high : 0xBF;
    if (b < low || b > high) {
      break;
    }
    ++length;
  }
  return length;
}

}  // namespace

std::size_t utf8_invalid_subpart_length(std::string_view text, std::size_t pos) {
  std::optional<LeadRule> rule;
  return allowed_prefix_length(text, pos, rule);
}

bool utf8_is_cut_character(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return false;
  }
  std::optional<LeadRule> rule;
  const std::size_t length = allowed_prefix_length(text, pos, rule);
  // A whole character has length continuations + 1 and is not cut. E2 82 at the end gives 2 <= 2,
  // so true.
  return rule && pos + length == text.size() && length <= rule->continuations;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text.size();
  }
  // With 61 E2 82 AC and limit 3, the bytes at 3 and 2 are continuations, so the cut lands at 1.
  // Four continuation bytes in a row fit in no valid character, so the search ends there.
  for (std::size_t cut = limit; cut > 0 && limit - cut < 4; --cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      return cut;
    }
  }
  return limit;
}

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
  const std::size_t length = utf8_sequence_length(text, pos);
  if (length == 0) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  // Indexed by length; keeps the lead's payload bits. E2 82 AC gives 2, then 0x82, then 0x20AC.
  constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte(0) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return DecodedChar{value, length};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += ascii_run_length(text, pos);
    if (pos >= text.size()) {
      break;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  // Start of the valid stretch not yet copied. For 61 FF 62 the loop copies 61 and adds U+FFFD; 62
  // follows after the loop.
  std::size_t valid_from = 0;
  while (pos < bytes.size()) {
    pos += ascii_run_length(bytes, pos);
    if (pos >= bytes.size()) {
      break;
    }
    if (const std::size_t length = utf8_sequence_length(bytes, pos)) {
      pos += length;
      continue;
    }
    out.append(bytes.substr(valid_from, pos - valid_from));
    out.append(kReplacementCharacter);
    pos += utf8_invalid_subpart_length(bytes, pos);
    valid_from = pos;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t length = utf8_sequence_length(text, pos);
    // Steps over one byte, not a whole subpart: a cut E2 82 counts as two here, while lossy_utf8
    // makes one U+FFFD of it.
    pos += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

// feed leaves at most the beginning of one character, so this gives one U+FFFD or nothing.
std::string Utf8Carry::finish() {
  std::string text = lossy_utf8(carried_);
  carried_.clear();
  return text;
}

}  // namespace quilltap::util
