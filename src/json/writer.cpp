/*
 * Turns values and single tokens into JSON text in one buffer. Calls that start a key or a value
 * go through before_value, which hands a full buffer to the sink and then adds the comma and line
 * break the position needs. The stack has_entries_ and the flag after_key_ carry that position
 * from call to call. The free functions do the escaping and the number layout and know nothing of
 * nesting. With a sink set, finish has to come last, or the tail of the text stays in the buffer.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/string_scan.hpp"
#include "util/utf8.hpp"

namespace quilltap::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: written as is; 1: needs an escape; 2: start of a multi-byte sequence to check.
constexpr auto kByteClass = [] {
  struct Table {
    unsigned char v[256];
  } t{};
  // Entries not set below stay 0 from the `{}` initialiser. That includes 0x7F, which JSON lets
  // stand unescaped.
  for (int i = 0; i < 0x20; ++i) {
    t.v[i] = 1;
  }
  t.v[static_cast<unsigned char>('"')] = 1;
  t.v[static_cast<unsigned char>('\\')] = 1;
  for (int i = 0x80; i < 0x100; ++i) {
    t.v[i] = 2;
  }
  return t;
}();

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      // The fixed 00 is enough because b is a single byte: 0x1F gives the nibbles 1 and 15,
      // written as 001f.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
}

// Appends valid-or-not UTF-8 with escapes; returns false at the first invalid sequence, having
// written everything before it.
bool append_escaped_valid(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // `run` marks the first byte not yet copied. Plain bytes pile up behind p and are appended in
  // one block when an escape, a fault or the end is reached.
  const auto* run = p;
  while (p < end) {
    const unsigned char cls = kByteClass.v[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      const std::size_t n = util::utf8_sequence_length(p, end);
      if (n == 0) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        return false;
      }
      // A valid sequence joins the pending run, so it is copied unchanged with its neighbours.
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    append_escape(out, *p);
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  return true;
}

}  // namespace

void append_quoted_valid_utf8(std::string& out, std::string_view valid_utf8) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(valid_utf8.data());
  const auto* end = p + valid_utf8.size();
  while (true) {
    // High bytes count as plain here, so the scan stops only at a quote, a backslash or a control
    // byte, and append_escape has a form for each of them.
    const std::size_t run = detail::plain_prefix_length(p, end, true);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p >= end) {
      break;
    }
    append_escape(out, *p);
    ++p;
  }
  out.push_back('"');
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Taken after the opening quote, so the resize below drops only the partial text and keeps the
  // quote and whatever `out` held before.
  const std::size_t mark = out.size();
  if (!append_escaped_valid(out, s)) {
    // Rare: redo the whole text with each invalid sequence replaced.
    out.resize(mark);
    append_escaped_valid(out, util::lossy_utf8(s));
  }
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back to d, then laid out as fixed notation for decimal
  // exponents -4..15 and as d.ddde+XX beyond, always with a fraction or an exponent.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to d: 1234.5 becomes
  // 1.2345e+03. An 'e' and an exponent sign are present in this format, which the parsing below
  // relies on.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over, while a '-' is left for it to
  // read: e+03 gives 3, e-05 gives -5.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  // The mantissa without its point; the value is d.ddd times ten to `exponent`, so 1234.5 is held
  // as 12345 with exponent 3.
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // Negative zero keeps its sign too and comes out as -0.0.
  if (negative) {
    out.push_back('-');
  }
  // Exponent form: 1e16 is written 1e+16 and 1.5e-7 as 1.5e-07, the exponent padded to at least
  // two digits.
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) {
      out.push_back('0');
    }
    out += std::to_string(mag);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // For 0.00012 the exponent is -4, so three zeros go between the point and the digits 12.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Digits before the point. 1234.5 has four, leaving 5 for the fraction; 1500 has the digits 15
  // and also needs four, so two zeros and then .0 are added.
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// The depth is the number of open containers, so the end calls pop theirs first to line the
// closing bracket up with the line that opened it.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_entries_.size() * 2, ' ');
}

void Writer::stream_to(std::function<void(std::string_view)> sink, std::size_t piece_bytes) {
  sink_ = std::move(sink);
  piece_bytes_ = piece_bytes;
  // piece_bytes is a threshold and not a cap: the size is checked only before a key or value, so
  // the buffer can overshoot. The extra quarter makes room for that without a new allocation in
  // common cases.
  out_.reserve(piece_bytes + piece_bytes / 4);
}

void Writer::finish() {
  if (sink_ && !out_.empty()) {
    sink_(out_);
    out_.clear();
  }
}

void Writer::before_value() {
  if (sink_ && out_.size() >= piece_bytes_) {
    sink_(out_);
    out_.clear();
  }
  // The comma and line break for this entry were already written when its key was, so the value
  // follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_entries_.empty()) {
    return;
  }
  // In [1,2] the flag is false before 1, so no comma is written, and true before 2. In an object
  // the key sets it, so a key and its value count as one entry.
  if (has_entries_.back()) {
    out_.push_back(',');
  }
  has_entries_.back() = true;
  if (pretty_) {
    newline_indent();
  }
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_entries_.push_back(false);
}

void Writer::end_object() {
  // Read before the pop, as it belongs to the container being closed; an empty one gets no line
  // break and stays {}. Calling this with nothing open is not allowed.
  const bool had = has_entries_.back();
  has_entries_.pop_back();
  if (had && pretty_) {
    newline_indent();
  }
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_entries_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_entries_.back();
  has_entries_.pop_back();
  if (had && pretty_) {
    newline_indent();
  }
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
  before_value();
  // Room for the longest 64-bit value, -9223372036854775808, which takes 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void Writer::number(double d) {
  // Tested before before_value, because null() makes that call itself and a second one would add a
  // stray comma.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  append_double(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// Walks the tree by recursion, so nesting depth costs call stack. Binary and discarded values have
// no JSON form and become null.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      null();
      return;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      integer(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      unsigned_integer(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      number(v.get<double>());
      return;
    case Value::value_t::string:
      string(v.get_ref<const Value::string_t&>());
      return;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        value(e);
      }
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      return;
  }
}

}  // namespace quilltap::json
