#pragma once

// Records and their JSON forms: one field table per record, one generic binder.
//
// Declaring a record (records go in src/records/, one file per family):
//
//   struct Stored {
//     std::vector<ModelProviderConfig> providers;
//     std::optional<std::string> current_id;
//     std::uint16_t proxy_port = 15721;          // the default of a kDefault key is the member's
//     bool operator==(const Stored&) const = default;   // initial value
//
//     static constexpr std::string_view kJsonName = "Stored";   // "struct Stored" in messages
//     static constexpr auto json_fields() {
//       return std::tuple{
//           json::field("providers", &Stored::providers, json::kDefault),
//           json::field("currentId", &Stored::current_id, json::kDefault),
//           json::field("proxyPort", &Stored::proxy_port, json::kDefault),
//       };
//     }
//   };
//
// - Keys come in declaration order; that is the order of the array form and of direct writing.
// - kRequired: a missing key fails ("missing field `k`"). kDefault: a missing key keeps the
//   member's initial value. std::optional<T> takes null as absent; every other kind refuses null.
// - An absent optional is written as null; pass json::kOmitWhenAbsent as the fourth argument
//   where the record leaves the key out instead.
// - The kind follows the member's type: std::string, bool, std::uint16_t ("u16"), std::uint32_t,
//   std::uint64_t ("u64"), std::int64_t ("i64"), double, std::optional<T>, std::vector<T>,
//   std::set<std::string>, std::map<std::string, std::string>, json::Value (any value, never
//   fails), enumerations (below) and nested records. Override it with a codec where the type
//   does not tell: json::field<json::UsizeCodec>("sortIndex", &M::sort_index, json::kDefault).
// - Enumerations: values 0..N-1 in declaration order, and a function found by ADL:
//     enum class ApiFormat { kAnthropic, kOpenaiChat, kOpenaiResponses };
//     constexpr std::array<std::string_view, 3> json_enum_texts(ApiFormat) {
//       return {"anthropic", "openai_chat", "openai_responses"};
//     }
//
// Using a record:
//   json::read_text<T>(bytes)      text form: pull parsing, errors in document order, positions
//   json::read_value<T>(value)     value form (desktop arguments): no positions
//   json::write_compact(record), json::write_pretty(record)   direct, in declaration order
//   json::write(writer, record)    into a Writer that is building a larger text
//   json::to_value(record)         as a JSON value (keys then come out in byte order)
// The detailed overloads fill a ReadError: its `syntax` flag gives 400 against 422 on the LAN,
// and `path` names the failing key or element ("tiers[0].tier", "[1]", empty at the root).
// Everything here is pure; any thread.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/result.hpp"

namespace quilltap::json {

enum class Presence { kRequired, kDefault };
inline constexpr Presence kRequired = Presence::kRequired;
inline constexpr Presence kDefault = Presence::kDefault;

enum class WhenAbsent { kWriteNull, kOmit };
inline constexpr WhenAbsent kOmitWhenAbsent = WhenAbsent::kOmit;

template <class T>
struct Codec {};

template <class R, class M, class C>
struct Field {
  using Record = R;
  using Member = M;
  using CodecType = C;
  std::string_view name;
  M R::*member;
  Presence presence;
  WhenAbsent when_absent;
};

template <class C = void, class R, class M>
constexpr auto field(std::string_view name, M R::*member, Presence presence,
                     WhenAbsent when_absent = WhenAbsent::kWriteNull) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Chosen>{name, member, presence, when_absent};
}

template <class T>
concept Record = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  json_enum_texts(e);
};

// ---- The path of the value being read ----------------------------------------------------------

class Path {
 public:
  void push_key(std::string_view key) { segments_.push_back({key, {}, 0, false}); }
  void push_owned_key(std::string key) { segments_.push_back({{}, std::move(key), 0, true}); }
  void push_index(std::size_t index) { segments_.push_back({{}, {}, index, false, true}); }
  void pop() { segments_.pop_back(); }
  // "tiers[0].tier", "[1]", "" at the root.
  std::string text() const;

 private:
  struct Segment {
    std::string_view key;
    std::string owned;
    std::size_t index;
    bool is_owned;
    bool is_index = false;
  };
  std::vector<Segment> segments_;
};

// The text form's binding state: the reader and the path.
class TextIn {
 public:
  explicit TextIn(Reader& r) : reader(r) {}
  Reader& reader;
  Path path;

  // Data failures at the reader's position. Return false.
  bool fail(std::string message);
  // "invalid type: <the next value>, expected <expected>".
  bool wrong_type(std::string_view expected);
};

// The value form's binding state.
class ValueIn {
 public:
  Path path;
  ReadError error;
  bool failed = false;

  bool fail(std::string message);
  bool wrong_type(const Value& found, std::string_view expected);
};

// Message texts.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view text, const std::string_view* texts,
                            std::size_t count);
// "struct T with N elements" (" element" for one).
std::string struct_with_elements(std::string_view type_name, std::size_t count);

// Checks a number against an integer kind [min, max]; on failure fills `message`.
bool integer_in_range(const Number& n, std::int64_t min, std::uint64_t max, std::string_view kind,
                      std::uint64_t& u, std::int64_t& i, std::string& message);
// A JSON value as a Number, when it is one.
bool number_of(const Value& v, Number& n);

// ---- Scalar codecs -----------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool read(TextIn& in, std::string& out) {
    if (in.reader.peek() != '"') {
      return in.wrong_type("a string");
    }
    return in.reader.read_string(out);
  }
  static bool read(ValueIn& in, const Value& v, std::string& out) {
    if (!v.is_string()) {
      return in.wrong_type(v, "a string");
    }
    out = v.get_ref<const Value::string_t&>();
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static bool read(TextIn& in, bool& out) {
    const int c = in.reader.peek();
    if (c != 't' && c != 'f') {
      return in.wrong_type("a boolean");
    }
    return in.reader.read_bool(out);
  }
  static bool read(ValueIn& in, const Value& v, bool& out) {
    if (!v.is_boolean()) {
      return in.wrong_type(v, "a boolean");
    }
    out = v.get<bool>();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return b; }
};

template <class T, std::int64_t Min, std::uint64_t Max>
struct IntegerKind {
  using type = T;
  static constexpr std::int64_t kMin = Min;
  static constexpr std::uint64_t kMax = Max;
};

template <class Kind, class Name>
struct IntegerCodec {
  using I = typename Kind::type;
  static bool read(TextIn& in, I& out) {
    const int c = in.reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      return in.wrong_type(Name::kName);
    }
    Number n;
    if (!in.reader.read_number(n)) {
      return false;
    }
    return settle(n, out, [&](std::string m) { return in.fail(std::move(m)); });
  }
  static bool read(ValueIn& in, const Value& v, I& out) {
    Number n;
    if (!number_of(v, n)) {
      return in.wrong_type(v, Name::kName);
    }
    return settle(n, out, [&](std::string m) { return in.fail(std::move(m)); });
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(n);
    } else {
      w.unsigned_integer(n);
    }
  }
  static Value to_value(I n) { return n; }

 private:
  template <class Fail>
  static bool settle(const Number& n, I& out, Fail fail) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string message;
    if (!integer_in_range(n, Kind::kMin, Kind::kMax, Name::kName, u, i, message)) {
      return fail(std::move(message));
    }
    out = n.kind == Number::Kind::kSigned ? static_cast<I>(i) : static_cast<I>(u);
    return true;
  }
};

namespace kinds {
struct U16 {
  static constexpr std::string_view kName = "u16";
};
struct U32 {
  static constexpr std::string_view kName = "u32";
};
struct U64 {
  static constexpr std::string_view kName = "u64";
};
struct I64 {
  static constexpr std::string_view kName = "i64";
};
struct Usize {
  static constexpr std::string_view kName = "usize";
};
}  // namespace kinds

template <>
struct Codec<std::uint16_t> : IntegerCodec<IntegerKind<std::uint16_t, 0, 65535>, kinds::U16> {};
template <>
struct Codec<std::uint32_t>
    : IntegerCodec<IntegerKind<std::uint32_t, 0, std::numeric_limits<std::uint32_t>::max()>,
                   kinds::U32> {};
template <>
struct Codec<std::uint64_t>
    : IntegerCodec<IntegerKind<std::uint64_t, 0, std::numeric_limits<std::uint64_t>::max()>,
                   kinds::U64> {};
template <>
struct Codec<std::int64_t>
    : IntegerCodec<
          IntegerKind<std::int64_t, std::numeric_limits<std::int64_t>::min(),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())>,
          kinds::I64> {};
// Word-size positions and sort indexes (64-bit here).
using UsizeCodec =
    IntegerCodec<IntegerKind<std::size_t, 0, std::numeric_limits<std::size_t>::max()>,
                 kinds::Usize>;

template <>
struct Codec<double> {
  static bool read(TextIn& in, double& out) {
    const int c = in.reader.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      return in.wrong_type("f64");
    }
    Number n;
    if (!in.reader.read_number(n)) {
      return false;
    }
    out = as_double(n);
    return true;
  }
  static bool read(ValueIn& in, const Value& v, double& out) {
    Number n;
    if (!number_of(v, n)) {
      return in.wrong_type(v, "f64");
    }
    out = as_double(n);
    return true;
  }
  static void write(Writer& w, double d) { w.number(d); }
  static Value to_value(double d) { return d; }

 private:
  static double as_double(const Number& n) {
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        return static_cast<double>(n.u);
      case Number::Kind::kSigned:
        return static_cast<double>(n.i);
      case Number::Kind::kFloat:
        break;
    }
    return n.f;
  }
};

// Any JSON value, kept whole.
template <>
struct Codec<Value> {
  static bool read(TextIn& in, Value& out) { return in.reader.read_value(out); }
  static bool read(ValueIn&, const Value& v, Value& out) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// ---- Enumerations ------------------------------------------------------------------------------

template <JsonEnum E>
constexpr auto enum_texts() {
  return json_enum_texts(E{});
}

template <JsonEnum E>
constexpr std::string_view enum_text(E e) {
  return enum_texts<E>()[static_cast<std::size_t>(e)];
}

template <JsonEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  constexpr auto texts = enum_texts<E>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

template <JsonEnum E>
struct Codec<E> {
  static bool read(TextIn& in, E& out) {
    Reader& r = in.reader;
    const int c = r.peek();
    std::string scratch;
    std::string_view text;
    if (c == '"') {
      return r.read_string(text, scratch) && pick(in, text, out);
    }
    if (c != '{') {
      return c < 0 ? r.fail_syntax("EOF while parsing a value")
                   : r.fail_syntax_here("expected value");
    }
    if (!r.begin_object()) {
      return false;
    }
    const int k = r.peek();
    if (k == '}') {
      return r.fail_syntax_here("expected value");
    }
    if (k < 0) {
      return r.fail_syntax("EOF while parsing an object");
    }
    if (k != '"') {
      return r.fail_syntax_here("key must be a string");
    }
    if (!r.read_string(text, scratch) || !pick(in, text, out)) {
      return false;
    }
    const int colon = r.peek();
    if (colon != ':') {
      return colon < 0 ? r.fail_syntax("EOF while parsing an object")
                       : r.fail_syntax_here("expected `:`");
    }
    r.skip_byte();
    if (r.peek() != 'n') {
      return in.wrong_type("null");
    }
    if (!r.read_null()) {
      return false;
    }
    const int end = r.peek();
    if (end != '}') {
      return end < 0 ? r.fail_syntax("EOF while parsing an object")
                     : r.fail_syntax_here("expected value");
    }
    bool has = true;
    return r.next_key(false, text, scratch, has);
  }
  static bool read(ValueIn& in, const Value& v, E& out) {
    if (v.is_string()) {
      return pick(in, v.get_ref<const Value::string_t&>(), out);
    }
    if (!v.is_object()) {
      return in.wrong_type(v, "string or map");
    }
    if (v.size() != 1) {
      return in.fail(invalid_value("map", "map with a single key"));
    }
    const auto& [key, inner] = *v.get_ref<const Value::object_t&>().begin();
    if (!pick(in, key, out)) {
      return false;
    }
    if (!inner.is_null()) {
      return in.wrong_type(inner, "null");
    }
    return true;
  }
  static void write(Writer& w, E e) { w.string(enum_text(e)); }
  static Value to_value(E e) { return std::string(enum_text(e)); }

 private:
  template <class In>
  static bool pick(In& in, std::string_view text, E& out) {
    if (const auto e = enum_from_text<E>(text)) {
      out = *e;
      return true;
    }
    constexpr auto texts = enum_texts<E>();
    return in.fail(unknown_variant(text, texts.data(), texts.size()));
  }
};

// ---- Optional, list, set, map ------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextIn& in, std::optional<T>& out) {
    if (in.reader.peek() == 'n') {
      out.reset();
      return in.reader.read_null();
    }
    return Codec<T>::read(in, out.emplace());
  }
  static bool read(ValueIn& in, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(in, v, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& o) {
    return o ? Codec<T>::to_value(*o) : Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextIn& in, std::vector<T>& out) {
    Reader& r = in.reader;
    if (r.peek() != '[') {
      return in.wrong_type("a sequence");
    }
    if (!r.begin_array()) {
      return false;
    }
    out.clear();
    for (bool first = true;; first = false) {
      bool has = false;
      if (!r.next_element(first, has)) {
        return false;
      }
      if (!has) {
        return true;
      }
      in.path.push_index(out.size());
      if (!Codec<T>::read(in, out.emplace_back())) {
        return false;
      }
      in.path.pop();
    }
  }
  static bool read(ValueIn& in, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) {
      return in.wrong_type(v, "a sequence");
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v.get_ref<const Value::array_t&>()) {
      in.path.push_index(out.size());
      if (!Codec<T>::read(in, e, out.emplace_back())) {
        return false;
      }
      in.path.pop();
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) {
      Codec<T>::write(w, e);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& list) {
    Value out = Value::array();
    for (const auto& e : list) {
      out.push_back(Codec<T>::to_value(e));
    }
    return out;
  }
};

// A set of texts: an array of strings; repeats collapse; written in sorted order.
template <>
struct Codec<std::set<std::string>> {
  static bool read(TextIn& in, std::set<std::string>& out);
  static bool read(ValueIn& in, const Value& v, std::set<std::string>& out);
  static void write(Writer& w, const std::set<std::string>& set);
  static Value to_value(const std::set<std::string>& set);
};

// A map from text to text: an object of strings; a repeated key keeps its last value; written in
// sorted order.
template <>
struct Codec<std::map<std::string, std::string>> {
  using Map = std::map<std::string, std::string>;
  static bool read(TextIn& in, Map& out);
  static bool read(ValueIn& in, const Value& v, Map& out);
  static void write(Writer& w, const Map& map);
  static Value to_value(const Map& map);
};

// ---- Records -----------------------------------------------------------------------------------

namespace detail {

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::json_fields())>;
}

template <class R>
constexpr auto field_names() {
  constexpr auto fields = R::json_fields();
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      fields);
}

template <class R>
constexpr auto field_presences() {
  constexpr auto fields = R::json_fields();
  return std::apply(
      [](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, fields);
}

template <class R>
int find_field(std::string_view key) {
  static constexpr auto names = field_names<R>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

template <class T>
bool is_absent(const T&) {
  return false;
}
template <class T>
bool is_absent(const std::optional<T>& o) {
  return !o.has_value();
}

// Reads field `index` of R from the text or from a value (`args...` is empty or the value).
template <class R, class In, class... Args, std::size_t... I>
bool read_field(In& in, std::size_t index, R& out, bool by_position, std::index_sequence<I...>,
                const Args&... args) {
  static constexpr auto fields = R::json_fields();
  bool ok = false;
  const auto one = [&](const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if (by_position) {
      in.path.push_index(index);
    } else {
      in.path.push_key(f.name);
    }
    if (!F::CodecType::read(in, args..., out.*(f.member))) {
      return false;
    }
    in.path.pop();
    return true;
  };
  (void)((index == I ? (ok = one(std::get<I>(fields)), true) : false) || ...);
  return ok;
}

// The first required key not seen, in declaration order, or -1.
template <class R>
int first_missing_required(std::uint64_t seen) {
  static constexpr auto presences = field_presences<R>();
  for (std::size_t i = 0; i < presences.size(); ++i) {
    if (presences[i] == Presence::kRequired && (seen & (std::uint64_t{1} << i)) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

template <class R>
std::string struct_name() {
  return "struct " + std::string(R::kJsonName);
}

}  // namespace detail

template <Record R>
struct Codec<R> {
  static constexpr std::size_t kCount = detail::field_count<R>();
  static_assert(kCount <= 64, "a record has at most 64 keys");
  using Indexes = std::make_index_sequence<kCount>;

  static bool read(TextIn& in, R& out) {
    Reader& r = in.reader;
    const int c = r.peek();
    if (c == '{') {
      return read_object(in, out);
    }
    if (c == '[') {
      return read_array(in, out);
    }
    return in.wrong_type(detail::struct_name<R>());
  }

  static bool read(ValueIn& in, const Value& v, R& out) {
    if (v.is_object()) {
      std::uint64_t seen = 0;
      for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
        const int index = detail::find_field<R>(key);
        if (index < 0) {
          continue;
        }
        seen |= std::uint64_t{1} << index;
        if (!detail::read_field(in, static_cast<std::size_t>(index), out, false, Indexes{},
                                value)) {
          return false;
        }
      }
      const int missing = detail::first_missing_required<R>(seen);
      if (missing >= 0) {
        return in.fail(missing_field(detail::field_names<R>()[static_cast<std::size_t>(missing)]));
      }
      return true;
    }
    if (v.is_array()) {
      const auto& elements = v.get_ref<const Value::array_t&>();
      const std::size_t n = elements.size() < kCount ? elements.size() : kCount;
      for (std::size_t i = 0; i < n; ++i) {
        if (!detail::read_field(in, i, out, true, Indexes{}, elements[i])) {
          return false;
        }
      }
      if (n < kCount && !short_array_allowed(n)) {
        return in.fail(invalid_length(n, struct_with_elements(R::kJsonName, kCount)));
      }
      if (elements.size() > kCount) {
        return in.fail(invalid_length(elements.size(), "fewer elements in array"));
      }
      return true;
    }
    return in.wrong_type(v, detail::struct_name<R>());
  }

  static void write(Writer& w, const R& record) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, record, f), ...); }, R::json_fields());
    w.end_object();
  }

  static Value to_value(const R& record) {
    Value out = Value::object();
    std::apply([&](const auto&... f) { (put_field(out, record, f), ...); }, R::json_fields());
    return out;
  }

 private:
  static bool short_array_allowed(std::size_t given) {
    static constexpr auto presences = detail::field_presences<R>();
    for (std::size_t i = given; i < presences.size(); ++i) {
      if (presences[i] == Presence::kRequired) {
        return false;
      }
    }
    return true;
  }

  static bool read_object(TextIn& in, R& out) {
    Reader& r = in.reader;
    if (!r.begin_object()) {
      return false;
    }
    std::uint64_t seen = 0;
    std::string scratch;
    std::string_view key;
    for (bool first = true;; first = false) {
      bool has = false;
      if (!r.next_key(first, key, scratch, has)) {
        return false;
      }
      if (!has) {
        break;
      }
      const int index = detail::find_field<R>(key);
      if (index < 0) {
        if (!r.skip_value()) {
          return false;
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if ((seen & bit) != 0) {
        return in.fail(duplicate_field(key));
      }
      seen |= bit;
      if (!detail::read_field(in, static_cast<std::size_t>(index), out, false, Indexes{})) {
        return false;
      }
    }
    const int missing = detail::first_missing_required<R>(seen);
    if (missing >= 0) {
      return in.fail(missing_field(detail::field_names<R>()[static_cast<std::size_t>(missing)]));
    }
    return true;
  }

  static bool read_array(TextIn& in, R& out) {
    Reader& r = in.reader;
    if (!r.begin_array()) {
      return false;
    }
    std::size_t n = 0;
    for (bool first = true;; first = false) {
      bool has = false;
      if (!r.next_element(first, has)) {
        return false;
      }
      if (!has) {
        break;
      }
      if (n == kCount) {
        return r.fail_syntax_here("trailing characters");
      }
      if (!detail::read_field(in, n, out, true, Indexes{})) {
        return false;
      }
      ++n;
    }
    if (n < kCount && !short_array_allowed(n)) {
      return in.fail(invalid_length(n, struct_with_elements(R::kJsonName, kCount)));
    }
    return true;
  }

  template <class F>
  static void write_field(Writer& w, const R& record, const F& f) {
    const auto& m = record.*(f.member);
    if (f.when_absent == WhenAbsent::kOmit && detail::is_absent(m)) {
      return;
    }
    w.key(f.name);
    F::CodecType::write(w, m);
  }

  template <class F>
  static void put_field(Value& out, const R& record, const F& f) {
    const auto& m = record.*(f.member);
    if (f.when_absent == WhenAbsent::kOmit && detail::is_absent(m)) {
      return;
    }
    out[std::string(f.name)] = F::CodecType::to_value(m);
  }
};

// ---- Entry points ------------------------------------------------------------------------------

template <class T>
concept Bindable = requires(TextIn& in, ValueIn& vin, const Value& v, T& t, Writer& w) {
  { Codec<T>::read(in, t) } -> std::same_as<bool>;
  { Codec<T>::read(vin, v, t) } -> std::same_as<bool>;
  Codec<T>::write(w, t);
};

// Reads one document: the value, then nothing but whitespace. On failure `error` holds the
// message, the class, the position and the path; `out` is then unspecified.
template <Bindable T>
bool read_text(std::string_view text, T& out, ReadError& error) {
  Reader reader(text);
  TextIn in(reader);
  if (Codec<T>::read(in, out) && reader.finish()) {
    return true;
  }
  error = reader.error();
  error.path = in.path.text();
  return false;
}

template <Bindable T>
bool read_value(const Value& value, T& out, ReadError& error) {
  ValueIn in;
  if (Codec<T>::read(in, value, out)) {
    return true;
  }
  error = std::move(in.error);
  error.path = in.path.text();
  return false;
}

// As above; the Error's code is kSyntaxError or kDataError and its message ReadError::text().
template <Bindable T>
Result<T> read_text(std::string_view text) {
  T out{};
  ReadError error;
  if (!read_text(text, out, error)) {
    return error.to_error();
  }
  return out;
}

template <Bindable T>
Result<T> read_value(const Value& value) {
  T out{};
  ReadError error;
  if (!read_value(value, out, error)) {
    return error.to_error();
  }
  return out;
}

template <Bindable T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <Bindable T>
requires(!std::same_as<T, Value>) std::string write_compact(const T& v) {
  Writer w(Layout::kCompact);
  Codec<T>::write(w, v);
  return w.take();
}

template <Bindable T>
requires(!std::same_as<T, Value>) std::string write_pretty(const T& v) {
  Writer w(Layout::kPretty);
  Codec<T>::write(w, v);
  return w.take();
}

template <Bindable T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace quilltap::json
