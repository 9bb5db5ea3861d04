// Differential test: our reader and writer against Debian's Python json module on a generated
// corpus. Python must agree on accept/reject, and on the exact compact and pretty bytes of every
// value both accept. Known differences are left out: Python takes lone surrogate escapes and
// floats that overflow to infinity, and keeps integers beyond 64 bits exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::json {
namespace {

// Reads the hex corpus named by argv[1], one document per line, and writes one verdict line per
// document to argv[2] in the same order, so the index alone ties them together. A line is "ERR", a
// bare "OK" for a value holding an integer outside -2^63..2^64-1, or "OK" plus the compact and
// pretty texts in hex. Hex keeps line feeds and spaces inside a document from breaking the
// framing. Sorting by code point gives the same key order as sorting the UTF-8 bytes.
constexpr const char* kPythonOracle = R"PY(
import json, sys

def refuse(name):
    raise ValueError(name)

def beyond_64_bits(v):
    if isinstance(v, bool):
        return False
    if isinstance(v, int):
        return not (-2**63 <= v < 2**64)
    if isinstance(v, list):
        return any(beyond_64_bits(e) for e in v)
    if isinstance(v, dict):
        return any(beyond_64_bits(e) for e in v.values())
    return False

out = []
for line in open(sys.argv[1]):
    data = bytes.fromhex(line.strip())
    try:
        v = json.loads(data.decode('utf-8'), parse_constant=refuse)
    except Exception:
        out.append('ERR')
        continue
    if beyond_64_bits(v):
        out.append('OK')
        continue
    compact = json.dumps(v, ensure_ascii=False, separators=(',', ':'), sort_keys=True)
    pretty = json.dumps(v, ensure_ascii=False, indent=2, sort_keys=True)
    out.append('OK ' + compact.encode('utf-8', 'surrogatepass').hex() + ' ' + pretty.encode('utf-8', 'surrogatepass').hex())
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

// A xorshift generator: the state is both the memory and the output. It must not be seeded with
// zero, since shifts and xors of zero stay zero and each draw would then be the same.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // The result lies in 0..n-1, so n must not be zero. The slight bias of the remainder does not
  // matter for picking test data.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // With percent 45, draws 0 to 44 out of 0 to 99 count as true.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// Builds documents by recursive descent, drawing each choice from the shared Rng. It holds a
// reference, so the Rng must outlive it, and an added or removed draw shifts all documents after
// it.
class Generator {
 public:
  explicit Generator(Rng& rng) : rng_(rng) {}

  // Starts from well-formed text and then damages about 45 in 100 documents with one or two
  // single-byte edits, so the corpus holds both clean documents and near misses.
  std::string document() {
    std::string doc = space() + value(0) + space();
    if (rng_.chance(45)) {
      const int mutations = 1 + static_cast<int>(rng_.below(2));
      for (int i = 0; i < mutations; ++i) {
        mutate(doc);
      }
    }
    return doc;
  }

 private:
  std::string space() {
    // Repeated empty entries are weights: three of eight picks add no whitespace.
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  ", "  "};
    return rng_.pick(kSpaces);
  }

  std::string string_literal() {
    // Each piece is a whole escape or a whole UTF-8 character, with the surrogate pair kept in one
    // piece, so pieces joined in any order still form a valid string. Invalid strings come from
    // mutate().
    static const char* const kPieces[] = {"a",
                                          "key",
                                          "Z",
                                          " ",
                                          "\\n",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b\\f",
                                          "\\r\\t",
                                          "\\u0041",
                                          "\\u00e9",
                                          "\\u4F60",
                                          "\\ud83d\\ude00",
                                          "\\u0001",
                                          "\\u001f",
                                          "\\u007f",
                                          "/",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe4\xbd\xa0",
                                          "\xf0\x9f\x98\x80",
                                          "\xe2\x80\xa8",
                                          "0",
                                          "\\u0000",
                                          "T",
                                          "\xef\xbb\xbf"};
    std::string s = "\"";
    // Zero to four pieces. Short strings from a small set also make repeated keys likely within an
    // object, which tests that the last one wins.
    const std::size_t n = rng_.below(5);
    for (std::size_t i = 0; i < n; ++i) {
      s += rng_.pick(kPieces);
    }
    return s + "\"";
  }

  std::string number() {
    // Many entries sit on either side of a limit: 18446744073709551615 is 2^64-1 and the next is
    // 2^64, while -9223372036854775809 is one below -2^63. 1e15 and 1e16 straddle the point where
    // Python's float text switches to an exponent, and 1e-400 underflows to zero.
    static const char* const kNumbers[] = {"0",
                                           "-0",
                                           "7",
                                           "-12",
                                           "65535",
                                           "65536",
                                           "1.5",
                                           "-2.25",
                                           "0.1",
                                           "1e5",
                                           "1E-5",
                                           "2.5e+3",
                                           "-0.0",
                                           "1.0",
                                           "100",
                                           "1e15",
                                           "1e16",
                                           "123456.789",
                                           "1e-7",
                                           "0.0001",
                                           "0.00001",
                                           "1e21",
                                           "3.14159",
                                           "1e308",
                                           "5e-324",
                                           "1e-400",
                                           "-1e-400",
                                           "2.2250738585072014e-308",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "9007199254740993",
                                           "123456789012345678901234567890",
                                           "0.30000000000000004",
                                           "1.7976931348623157e308",
                                           "4.35",
                                           "1e1",
                                           "1E+2"};
    return rng_.pick(kNumbers);
  }

  std::string value(int depth) {
    // Kinds 0 to 3 are scalars, so from depth 5 on no container can open and the recursion ends.
    // Counting from depth 0, containers nest at most five deep.
    const std::size_t kind = rng_.below(depth >= 5 ? 4 : 7);
    switch (kind) {
      case 0:
        return string_literal();
      case 1:
        return number();
      case 2: {
        static const char* const kLiterals[] = {"true", "false", "null"};
        return rng_.pick(kLiterals);
      }
      // A second slot for numbers doubles their weight, as they have the most formatting cases.
      case 3:
        return number();
      case 4:
      case 5: {
        std::string s = "[" + space();
        const std::size_t n = rng_.below(4);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) {
            s += space() + "," + space();
          }
          s += value(depth + 1);
        }
        return s + space() + "]";
      }
      // Kind 6 is the one value left, so objects come up half as often as arrays, which hold kinds
      // 4 and 5.
      default: {
        std::string s = "{" + space();
        const std::size_t n = rng_.below(4);
        for (std::size_t i = 0; i < n; ++i) {
          if (i > 0) {
            s += space() + "," + space();
          }
          s += string_literal() + space() + ":" + space() + value(depth + 1);
        }
        return s + space() + "}";
      }
    }
  }

  // Erases, inserts or overwrites one byte. The result may still be valid JSON, for instance when
  // one digit replaces another, so the test presumes no verdict for a mutated document.
  void mutate(std::string& doc) {
    // Besides JSON punctuation there are NUL, vertical tab and form feed, which JSON does not
    // count as whitespace, and bytes that break UTF-8 when they stand alone.
    static const char kBytes[] = {'{',  '}',    ']',    '[',    ',',    ':',    '"',
                                  '\\', '0',    '-',    '.',    'e',    'a',    ' ',
                                  '\0', '\x0b', '\x0c', '\xff', '\xc3', '\xed', '\x80'};
    // The position may equal the size, so that an insert can append. For "[]" and position 2,
    // erase steps back to index 1, insert adds at the end, and overwrite does nothing.
    const std::size_t at = doc.empty() ? 0 : rng_.below(doc.size() + 1);
    switch (rng_.below(3)) {
      case 0:
        if (!doc.empty()) {
          doc.erase(at == doc.size() ? at - 1 : at, 1);
        }
        break;
      case 1:
        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), rng_.pick(kBytes));
        break;
      default:
        if (at < doc.size()) {
          doc[at] = rng_.pick(kBytes);
        }
        break;
    }
  }

  Rng& rng_;
};

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned char keeps those from 0x80 up positive, so 0xC3 indexes the
  // table at 12 and 3 and gives "c3".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Handles lowercase digits alone, which is what both to_hex and Python's bytes.hex() write: 'c'
  // becomes 12, so "c3" gives 12 * 16 + 3 = 195.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

// Keeps empty parts and returns at least one part even for empty text, so the caller may read
// fields[0] without a check.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing separator yields a final empty part: "a\n"
  // gives "a" and "".
  while (start <= text.size()) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Matches by prefix because the message goes on with more words and the position.
bool known_difference(const Error& error) {
  return error.message.starts_with("lone surrogate") ||
         error.message.starts_with("number out of range");
}

TEST(PythonDifferential, SameVerdictAndSameBytes) {
#ifdef _WIN32
  // The skip returns from the test, so on Windows nothing below it runs.
  GTEST_SKIP() << "runs this machine's /usr/bin/python3";
#endif
  // The fixed seed makes a failure repeatable when the same build runs again.
  Rng rng(0x5eed1234abcdULL);
  Generator gen(rng);
  std::vector<std::string> corpus;
  for (int i = 0; i < 4000; ++i) {
    corpus.push_back(gen.document());
  }
  testing_support::TempDir dir;
  std::string lines;
  for (const auto& doc : corpus) {
    lines += to_hex(doc) + "\n";
  }
  testing_support::write_text(dir / "corpus.hex", lines);

  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  // With -c, Python puts "-c" in argv[0], so the two paths arrive as argv[1] and argv[2], as the
  // script expects.
  spec.args = {"-c", kPythonOracle, (dir / "corpus.hex").string(), (dir / "verdicts").string()};
  spec.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  const auto run =
      platform::run_and_capture(platform::real_process_launcher(), spec, std::chrono::seconds(120));
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_TRUE(run->status && run->status->code == 0) << run->standard_error;
  const auto verdicts = split(testing_support::read_text(dir / "verdicts"), '\n');
  // The verdict file ends in a line feed, so split() returns one extra empty part: 4001 for 4000
  // documents. Fewer than the corpus would make verdicts[i] read past the end.
  ASSERT_GE(verdicts.size(), corpus.size());

  int accepted = 0;
  int rejected = 0;
  int compared = 0;
  int mismatches = 0;
  // Stops after ten mismatches so that one systematic difference does not flood the log.
  for (std::size_t i = 0; i < corpus.size() && mismatches < 10; ++i) {
    const auto ours = parse_value(corpus[i]);
    const auto fields = split(verdicts[i], ' ');
    const bool python_accepts = fields[0] == "OK";
    // Excuses a refusal of ours alone. If we accept a document that Python rejects, the comparison
    // below still fails.
    if (!ours.ok() && known_difference(ours.error())) {
      continue;
    }
    if (ours.ok() != python_accepts) {
      ++mismatches;
      ADD_FAILURE() << "verdicts differ on \"" << to_hex(corpus[i]) << "\" (" << corpus[i]
                    << "): ours " << (ours.ok() ? "accepts" : ours.error().message) << ", Python "
                    << (python_accepts ? "accepts" : "rejects");
      continue;
    }
    if (!ours.ok()) {
      ++rejected;
      continue;
    }
    ++accepted;
    // A bare "OK" has one field and no texts to compare: the verdicts agree, but Python's exact
    // big integer would not match our float.
    if (fields.size() < 3) {
      continue;
    }
    ++compared;
    const std::string compact = write_compact(*ours);
    const std::string pretty = write_pretty(*ours);
    if (compact != from_hex(fields[1]) || pretty != from_hex(fields[2])) {
      ++mismatches;
      ADD_FAILURE() << "output differs for " << corpus[i] << "\nours:   " << compact
                    << "\nPython: " << from_hex(fields[1]) << "\nours pretty:\n"
                    << pretty << "\nPython pretty:\n"
                    << from_hex(fields[2]);
    }
  }
  // The corpus must exercise both sides for the agreement to mean anything.
  EXPECT_GT(accepted, 1000);
  // The separate floor on compared keeps documents with big integers, which count as accepted,
  // from standing in for real byte comparisons.
  EXPECT_GT(rejected, 500);
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace quilltap::json
