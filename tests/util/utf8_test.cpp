/*
 * Tests the UTF-8 helpers from single sequences up to whole streams. Hand-written tables fix the
 * rules for one position, for ASCII runs and for cutting at a byte limit, and ICU serves as an
 * independent reference for the lossy decoding. The carry tests then feed a text in several reads
 * and compare what comes back with expected pieces or with lossy_utf8 of the whole. A carry has to
 * be finished after its last read, as that is when a character left incomplete turns into a
 * replacement.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace quilltap::util {
namespace {

// A std::string copy, so that the result of finish() can be compared with it directly.
const std::string R(kReplacementCharacter);

// The number of replacements depends on how far a sequence was valid. E4 BD could still become a
// character, so both bytes share one U+FFFD; after ED only 80 to 9F may follow, so ED A0 80 gives
// three.
TEST(Utf8, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("héllo 你好 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));          // overlong NUL
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(lossy_utf8("\xe4\xbd"), "\uFFFD");  // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(count_chars("a你😀"), 3u);
}

// What each rule says about the bytes at the start of a text.
TEST(Utf8, SequenceRulesAtTheStart) {
  // `subpart` equals the character's length when one is valid; otherwise it is the number of bytes
  // that one replacement covers. `cut` is true only when the text ends while its bytes could still
  // grow into a character.
  struct Case {
    const char* name;
    std::string text;
    std::size_t sequence;  // 0: no valid character there
    std::size_t subpart;
    bool cut;
  };
  // The second byte decides most of the hard rows. E0 9F is not cut, because E0 needs A0 or more
  // and no further byte can repair it, so its subpart is 1; F0 90 is an allowed start, so it is
  // cut with subpart 2.
  const Case cases[] = {
      {"ascii", "a", 1, 1, false},
      {"two bytes", "\xC3\xA9", 2, 2, false},
      {"three bytes", "\xE4\xBD\xA0", 3, 3, false},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 4, false},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 4, 4, false},
      {"lone continuation", "\x80", 0, 1, false},
      {"C0 never leads", "\xC0\x80", 0, 1, false},
      {"C1 never leads", "\xC1\xBF", 0, 1, false},
      {"F5 never leads", "\xF5\x80\x80\x80", 0, 1, false},
      {"FF", "\xFF", 0, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", 0, 1, false},
      {"smallest three bytes", "\xE0\xA0\x80", 3, 3, false},
      {"surrogate", "\xED\xA0\x80", 0, 1, false},
      {"last before surrogates", "\xED\x9F\xBF", 3, 3, false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 1, false},
      {"two of three then ascii",
       "\xE4\xBD"
       "a",
       0, 2, false},
      {"three of four then ascii",
       "\xF0\x9F\x98"
       "a",
       0, 3, false},
      {"lead then another lead", "\xE4\xE4\xBD\xA0", 0, 1, false},
      {"cut after one of two", "\xC3", 0, 1, true},
      {"cut after two of three", "\xE4\xBD", 0, 2, true},
      {"cut after one of three", "\xE4", 0, 1, true},
      {"cut after three of four", "\xF0\x9F\x98", 0, 3, true},
      {"cut E0 needs A0 or more", "\xE0\x9F", 0, 1, false},
      {"cut F4 needs 8F or less", "\xF4\x90", 0, 1, false},
      {"cut F0 with allowed byte", "\xF0\x90", 0, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.sequence);
    EXPECT_EQ(utf8_invalid_subpart_length(c.text, 0), c.subpart);
    EXPECT_EQ(utf8_is_cut_character(c.text, 0), c.cut);
    EXPECT_EQ(decode_utf8(c.text, 0).has_value(), c.sequence != 0);
  }
  // A position equal to the size is allowed and means that nothing is there: length 0, and no cut
  // character.
  EXPECT_EQ(utf8_sequence_length("ab", 2), 0u);
  EXPECT_FALSE(utf8_is_cut_character("ab", 2));
}

// ICU's decoder replaces each maximal subpart by one U+FFFD as well: the two must agree on every
// text of one or two bytes and on three- and four-byte texts built from the bytes where the
// rules change.
std::string icu_lossy(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // The macro itself moves i past what it read, which is why the loop has no step of its own,
    // and it sets c negative for an ill-formed sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += kReplacementCharacter;
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

// Builds 185,600 texts: 256 of one byte, 65,536 of two, and for each of the 64 leads from C0 to FF
// 144 of three bytes and 1,728 of four.
TEST(Utf8, AgreesWithIcuOnShortTexts) {
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // These bytes sit on both sides of the limits for a second byte: A0 after E0, 9F after ED, 90
  // after F0 and 8F after F4. A change to those rules needs its boundary values here.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xE4, 0xFF};
  for (int lead = 0xC0; lead < 0x100; ++lead) {
    for (const unsigned char b : edges) {
      for (const unsigned char c : edges) {
        texts.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
        for (const unsigned char d : edges) {
          texts.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)});
        }
      }
    }
  }
  for (const auto& text : texts) {
    const std::string expected = icu_lossy(text);
    ASSERT_EQ(lossy_utf8(text), expected) << testing::PrintToString(text);
    // The decoded text is itself valid UTF-8, so it equals the input exactly when the input was
    // valid.
    ASSERT_EQ(is_valid_utf8(text), expected == text) << testing::PrintToString(text);
  }
}

TEST(Utf8, AsciiRunsAcrossTheWordSteps) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::size_t run;
  };
  const std::string a40(40, 'a');
  // Lengths next to 8 and 32 put the first non-ASCII byte just before, at or just after those
  // offsets. Position 42 is the byte after 40 letters and the two-byte é, and a position past the
  // end gives 0.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 3},
      {"abc", 3, 0},
      {"abc", 5, 0},
      {"\xC3\xA9", 0, 0},
      {a40, 0, 40},
      {a40 + "\xC3\xA9" + a40, 0, 40},
      {a40 + "\xC3\xA9" + a40, 42, 40},
      {std::string(31, 'x') + "\x80", 0, 31},
      {std::string(32, 'x') + "\x80", 0, 32},
      {std::string(33, 'x') + "\x80", 1, 32},
      {std::string(7, 'x') + "\xFF" + "yy", 0, 7},
      {std::string(9, 'x') + "\xFF", 0, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_run_length(c.text, c.pos), c.run) << c.text.size() << " at " << c.pos;
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  // The cut moves back from the limit to the start of a character: in "a" plus a three-byte
  // character, limit 3 falls inside it, so the cut is 1. A limit beyond the text gives the text's
  // size.
  const Case cases[] = {
      {"abc", 5, 3},
      {"abc", 3, 3},
      {"abc", 2, 2},
      {"a\xE4\xBD\xA0", 2, 1},
      {"a\xE4\xBD\xA0", 3, 1},
      {"a\xE4\xBD\xA0"
       "b",
       4, 4},
      // A character longer than the limit at the start is split: the first part is never empty.
      {"\xF0\x9F\x98\x80"
       "b",
       3, 3},
      {"b\xF0\x9F\x98\x80", 3, 1},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, 4},
      // Continuation bytes without a lead: cut at the limit rather than more than three back.
      {"\x80\x80\x80\x80\x80\x80", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_cut(c.text, c.limit), c.cut) << testing::PrintToString(c.text) << c.limit;
  }
}

// A carry's pieces, "|" after each piece and "!" for a replacement.
std::string pieces(Utf8Carry& carry, const std::vector<std::string>& reads) {
  std::string out;
  for (const auto& read : reads) {
    carry.feed(read, [&](std::string_view valid, bool replaced) {
      EXPECT_TRUE(is_valid_utf8(valid));
      // A call must bring text or a replacement; an empty call would be noise to the receiver.
      EXPECT_TRUE(replaced || !valid.empty());
      out.append(valid);
      out += replaced ? "!|" : "|";
    });
    out += "/";
  }
  out += carry.finish() == R ? "!" : "";
  return out;
}

TEST(Utf8Carry, HandsBackWholeCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string pieces;
  };
  // In "cut then not continued" the first read holds E2 back and gives "/". The "(" of the second
  // read cannot continue it, so the replacement comes first and "(x" follows as its own piece.
  const Case cases[] = {
      {"plain", {"abc", "def"}, "abc|/def|/"},
      {"three bytes over two reads", {"a\xE2\x82", "\xAC"}, "a|/\xE2\x82\xAC|/"},
      {"four bytes over three reads", {"\xF0\x9F", "\x98", "\x80z"}, "//\xF0\x9F\x98\x80z|/"},
      {"invalid byte ends a piece",
       {"ab\xFF"
        "cd"},
       "ab!|cd|/"},
      {"invalid first",
       {"\xFF"
        "a"},
       "!|a|/"},
      {"two invalid subparts", {"\xE4\xBD\xFF"}, "!|!|/"},
      {"cut at the end of the stream", {"ok\xE2\x82"}, "ok|/!"},
      {"cut then not continued", {"\xE2", "(x"}, "/!|(x|/"},
      {"carried surrogate lead", {"\xED", "\xA0\x80"}, "/!|!|!|/"},
      {"empty read keeps the carry", {"\xE4", "", "\xBD\xA0"}, "//\xE4\xBD\xA0|/"},
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    EXPECT_EQ(pieces(carry, c.reads), c.pieces) << c.name;
    // After finish() nothing may be left over, even when the stream ended inside a character.
    EXPECT_FALSE(carry.carrying()) << c.name;
  }
}

// Whatever the reads, the text handed back is the lossy decoding of the whole stream.
TEST(Utf8Carry, TextDoesNotDependOnTheReads) {
  const std::string stream = std::string("a\xC3\xA9 \xE4\xBD\xA0\xF0\x9F\x98\x80") +
                             "\xFF\xE4\xBD" + "x\xED\xA0\x80\xF4\x8F\xBF\xBF\xC3";
  const std::string expected = lossy_utf8(stream);
  // Tries every pair of cut points in the 23-byte stream, 300 in all, including equal ones and
  // those at the ends, which make empty reads.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      Utf8Carry carry;
      std::string text;
      // The replacement goes after the valid text, because a call reports the invalid bytes that
      // follow its piece.
      const auto take = [&](std::string_view valid, bool replaced) {
        text.append(valid);
        if (replaced) {
          text.append(kReplacementCharacter);
        }
      };
      carry.feed(std::string_view(stream).substr(0, first), take);
      carry.feed(std::string_view(stream).substr(first, second - first), take);
      carry.feed(std::string_view(stream).substr(second), take);
      // The stream ends in a lone C3, which stays held until finish() turns it into the last
      // U+FFFD; without this call the text would be one character short.
      text += carry.finish();
      ASSERT_EQ(text, expected) << "reads cut at " << first << " and " << second;
    }
  }
}

}  // namespace
}  // namespace quilltap::util
