/*
 * Words the failures of record reading, checks integer ranges, and converts string sets and string
 * maps between C++ containers and JSON. Input comes in two forms, text through a Reader or an
 * already built Value, and each container has a read for both. While an element is read, its index
 * or key is on the path; it is popped only after success, so a failure leaves the path at the
 * element that caused it. Clearing the target comes after the type check, so a wrong type leaves
 * the old content in place, while a later failure leaves a partly filled container.
 */
#include "json/record.hpp"

namespace quilltap::json {

// A dot goes before a key only if something precedes it, and an index never gets one: index 1
// followed by key `a` gives "[1].a". Keys are not escaped, so one that contains a dot reads like
// two.
std::string Path::text() const {
  std::string out;
  for (const auto& s : segments_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
      continue;
    }
    if (!out.empty()) {
      out += '.';
    }
    out += s.is_owned ? std::string_view(s.owned) : s.key;
  }
  return out;
}

bool TextIn::fail(std::string message) { return reader.fail_data(std::move(message)); }

// Describing the value also reads it if it is a scalar. If that fails, the text itself is
// malformed, and the syntax error already stored in the reader stands in place of a type message.
bool TextIn::wrong_type(std::string_view expected) {
  std::string found;
  if (!reader.describe_next(found)) {
    return false;
  }
  const int c = reader.peek();
  if (c == '{' || c == '[') {
    // Containers are not consumed: point at the bracket.
    return reader.fail_data_here(invalid_type(found, expected));
  }
  return fail(invalid_type(found, expected));
}

// Keeps the first failure, as the text form does. A built value has no text behind it, so the
// error is never a syntax error and has no position.
bool ValueIn::fail(std::string message) {
  if (failed) {
    return false;
  }
  failed = true;
  error.message = std::move(message);
  error.syntax = false;
  error.position.reset();
  return false;
}

bool ValueIn::wrong_type(const Value& found, std::string_view expected) {
  return fail(invalid_type(describe_value(found), expected));
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// `texts` must point to at least `count` entries. For `x` with the texts a and b the result is
// "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view text, const std::string_view* texts,
                            std::size_t count) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '`';
    out += texts[i];
    out += '`';
  }
  return out;
}

std::string struct_with_elements(std::string_view type_name, std::size_t count) {
  return "struct " + std::string(type_name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// On success only one output is written, `u` for kUnsigned and `i` for kSigned, so the caller must
// look at n.kind to know which to use. `message` is set when a number is refused.
bool integer_in_range(const Number& n, std::int64_t min, std::uint64_t max, std::string_view kind,
                      std::uint64_t& u, std::int64_t& i, std::string& message) {
  switch (n.kind) {
    case Number::Kind::kFloat:
      // A number written with a fraction or exponent is refused even if it is whole, such as 1.0
      // or 1e3.
      message = invalid_type("floating point `" + format_double(n.f) + "`", kind);
      return false;
    case Number::Kind::kUnsigned:
      // Only the upper bound matters here, and only the lower one for kSigned. With min -128 and
      // max 127, 200 fails here and -129 fails below; a min of 0 refuses negative numbers.
      if (n.u > max) {
        message = invalid_value("integer `" + std::to_string(n.u) + "`", kind);
        return false;
      }
      u = n.u;
      return true;
    case Number::Kind::kSigned:
      if (n.i < min) {
        message = invalid_value("integer `" + std::to_string(n.i) + "`", kind);
        return false;
      }
      i = n.i;
      return true;
  }
  return false;
}

bool number_of(const Value& v, Number& n) {
  switch (v.type()) {
    case Value::value_t::number_unsigned:
      n.kind = Number::Kind::kUnsigned;
      n.u = v.get<std::uint64_t>();
      return true;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A Value can hold a non-negative integer in its signed type. It is reclassed as kUnsigned,
      // so that a 5 is treated the same whether it came from text or from a Value.
      if (i >= 0) {
        n.kind = Number::Kind::kUnsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::kSigned;
        n.i = i;
      }
      return true;
    }
    case Value::value_t::number_float:
      n.kind = Number::Kind::kFloat;
      n.f = v.get<double>();
      return true;
    default:
      return false;
  }
}

bool Codec<std::set<std::string>>::read(TextIn& in, std::set<std::string>& out) {
  Reader& r = in.reader;
  // Tested before begin_array, which would report another type as a syntax error.
  if (r.peek() != '[') {
    return in.wrong_type("a sequence");
  }
  // Can still fail on a bracket, when the nesting limit is reached.
  if (!r.begin_array()) {
    return false;
  }
  out.clear();
  std::string item;
  for (std::size_t index = 0;; ++index) {
    bool has = false;
    if (!r.next_element(index == 0, has)) {
      return false;
    }
    if (!has) {
      return true;
    }
    in.path.push_index(index);
    if (!Codec<std::string>::read(in, item)) {
      return false;
    }
    in.path.pop();
    // Repeated strings merge without an error and the order of the text is lost: ["b","a","b"]
    // becomes a, b.
    out.insert(item);
  }
}

bool Codec<std::set<std::string>>::read(ValueIn& in, const Value& v, std::set<std::string>& out) {
  if (!v.is_array()) {
    return in.wrong_type(v, "a sequence");
  }
  out.clear();
  std::size_t index = 0;
  for (const auto& e : v.get_ref<const Value::array_t&>()) {
    in.path.push_index(index++);
    std::string item;
    if (!Codec<std::string>::read(in, e, item)) {
      return false;
    }
    in.path.pop();
    out.insert(std::move(item));
  }
  return true;
}

// Writes in the order of the set, which is sorted, so equal sets give the same sequence.
void Codec<std::set<std::string>>::write(Writer& w, const std::set<std::string>& set) {
  w.begin_array();
  for (const auto& s : set) {
    w.string(s);
  }
  w.end_array();
}

Value Codec<std::set<std::string>>::to_value(const std::set<std::string>& set) {
  Value out = Value::array();
  for (const auto& s : set) {
    out.push_back(s);
  }
  return out;
}

using TextMap = std::map<std::string, std::string>;

bool Codec<TextMap>::read(TextIn& in, TextMap& out) {
  Reader& r = in.reader;
  if (r.peek() != '{') {
    return in.wrong_type("a map");
  }
  if (!r.begin_object()) {
    return false;
  }
  out.clear();
  std::string scratch;
  std::string_view key;
  for (bool first = true;; first = false) {
    bool has = false;
    if (!r.next_key(first, key, scratch, has)) {
      return false;
    }
    if (!has) {
      return true;
    }
    // The key may point into `scratch`, which the next next_key call can overwrite. The copy
    // serves the path first and is moved into the map only after the pop.
    std::string owned(key);
    in.path.push_owned_key(owned);
    std::string value;
    if (!Codec<std::string>::read(in, value)) {
      return false;
    }
    in.path.pop();
    // A repeated key is not an error: the last value wins, as in Reader::read_value.
    out.insert_or_assign(std::move(owned), std::move(value));
  }
}

bool Codec<TextMap>::read(ValueIn& in, const Value& v, TextMap& out) {
  if (!v.is_object()) {
    return in.wrong_type(v, "a map");
  }
  out.clear();
  for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
    // The key belongs to `v`, which outlives this round, so no copy is made for the path here.
    in.path.push_key(key);
    std::string text;
    if (!Codec<std::string>::read(in, value, text)) {
      return false;
    }
    in.path.pop();
    out.insert_or_assign(key, std::move(text));
  }
  return true;
}

void Codec<TextMap>::write(Writer& w, const TextMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

Value Codec<TextMap>::to_value(const TextMap& map) {
  Value out = Value::object();
  for (const auto& [k, v] : map) {
    out[k] = v;
  }
  return out;
}

}  // namespace quilltap::json
