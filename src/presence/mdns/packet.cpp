/*
 * Turns DNS wire bytes into a Message and back. Parsing runs one Reader over the packet, from
 * header to questions to the three record sections, and the first failed read discards the whole
 * result. Building runs one Writer in the same order; it remembers where each name suffix was
 * written so that later names can point to it. Both sides count compression offsets from the first
 * byte of the message, so neither class may be started in the middle of one.
 */
#include "presence/mdns/packet.hpp"

#include <algorithm>
#include <map>

namespace quilltap::presence::mdns {
namespace {

// Smallest wire sizes, used to refuse counts that the remaining bytes cannot hold.
constexpr std::size_t kHeaderSize = 12;
// A root name of 1 byte, then type and class of 2 bytes each: 1 + 2 + 2 = 5.
constexpr std::size_t kMinQuestionSize = 5;
// A root name (1), type (2), class (2), TTL (4) and data length (2), with no data: 11.
constexpr std::size_t kMinRecordSize = 11;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A forward cursor over borrowed bytes, which must outlive it. pos_ never passes the end, so
// remaining() cannot wrap around. A read that returns false leaves the caller nothing to continue
// with: name() may have filled part of its output by then.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  bool u8(std::uint8_t& out) {
    if (remaining() < 1) {
      return false;
    }
    out = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) {
      return false;
    }
    // Network byte order: 0x12 followed by 0x34 gives 0x1234. byte_at yields unsigned values, so a
    // byte above 0x7F is not sign-extended into the high half.
    out = static_cast<std::uint16_t>((byte_at(pos_) << 8) | byte_at(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    // Checking for all four bytes first keeps a failed read from consuming the high half.
    if (remaining() < 4 || !u16(high) || !u16(low)) {
      return false;
    }
    out = (static_cast<std::uint32_t>(high) << 16) | low;
    return true;
  }
  bool raw(std::size_t length, std::string& out) {
    if (remaining() < length) {
      return false;
    }
    out.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  // Reads a possibly compressed name at the current position.
  bool name(Name& out) {
    out.clear();
    // cursor follows the pointers while pos_ stays put until it is known where the name ends in
    // the record itself.
    std::size_t cursor = pos_;
    // Every pointer must point before the start of the name part that holds it, so the walk
    // strictly moves backwards and ends; the hop limit bounds the work on top of that.
    std::size_t part_start = pos_;
    bool jumped = false;
    int hops = 0;
    // Starts at 1 for the final zero byte; pointers add nothing, since the limit applies to the
    // expanded name.
    std::size_t wire_length = 1;
    while (true) {
      if (cursor >= bytes_.size()) {
        return false;
      }
      const std::uint8_t length = byte_at(cursor);
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= bytes_.size()) {
          return false;
        }
        // The low six bits and the next byte form the offset: 0xC0 0x0C points to byte 12, right
        // behind the header.
        const std::size_t target =
            (static_cast<std::size_t>(length & 0x3F) << 8) | byte_at(cursor + 1);
        if (target >= part_start || ++hops > kMaxPointerHops) {
          return false;
        }
        // Only the first pointer sets the reading position, because a pointer ends the name where
        // it stands; later ones lie in earlier parts of the packet.
        if (!jumped) {
          pos_ = cursor + 2;
          jumped = true;
        }
        cursor = target;
        part_start = target;
        continue;
      }
      // Top bits 01 and 10 are neither a label nor a pointer. Refusing them also limits a label to
      // 63 bytes.
      if ((length & 0xC0) != 0) {
        return false;
      }
      if (length == 0) {
        if (!jumped) {
          pos_ = cursor + 1;
        }
        return true;
      }
      wire_length += 1 + static_cast<std::size_t>(length);
      if (wire_length > kMaxNameLength || cursor + 1 + length > bytes_.size()) {
        return false;
      }
      out.emplace_back(bytes_.substr(cursor + 1, length));
      cursor += 1 + static_cast<std::size_t>(length);
    }
  }

 private:
  std::uint8_t byte_at(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Expects the caller to have checked that `length` bytes remain. A name in the data may follow
// pointers to anywhere earlier in the packet, yet the reading position must finish exactly at the
// end of the data.
bool read_record_data(Reader& reader, std::uint16_t type, std::size_t length, RecordData& out) {
  const std::size_t end = reader.position() + length;
  switch (type) {
    case kTypePtr: {
      PtrData ptr;
      if (!reader.name(ptr.target)) {
        return false;
      }
      out = std::move(ptr);
      break;
    }
    case kTypeSrv: {
      SrvData srv;
      if (!reader.u16(srv.priority) || !reader.u16(srv.weight) || !reader.u16(srv.port) ||
          !reader.name(srv.target)) {
        return false;
      }
      out = std::move(srv);
      break;
    }
    case kTypeTxt: {
      TxtData txt;
      while (reader.position() < end) {
        std::uint8_t entry_length = 0;
        std::string entry;
        // The entry is held against the end of this record, not of the packet; otherwise a long
        // entry could swallow the start of the next record.
        if (!reader.u8(entry_length) || reader.position() + entry_length > end ||
            !reader.raw(entry_length, entry)) {
          return false;
        }
        txt.entries.push_back(std::move(entry));
      }
      out = std::move(txt);
      break;
    }
    case kTypeA:
    case kTypeAaaa: {
      std::string bytes;
      if (length != (type == kTypeA ? 4u : 16u) || !reader.raw(length, bytes)) {
        return false;
      }
      if (type == kTypeA) {
        AData a;
        // The length was checked above; copy_n lets the optimiser see the bound too.
        std::copy_n(bytes.begin(), a.address.size(), a.address.begin());
        out = a;
      } else {
        AaaaData aaaa;
        std::copy_n(bytes.begin(), aaaa.address.size(), aaaa.address.begin());
        out = aaaa;
      }
      break;
    }
    default: {
      OpaqueData opaque;
      if (!reader.raw(length, opaque.bytes)) {
        return false;
      }
      out = std::move(opaque);
      break;
    }
  }
  // Catches names that run past the stated length as well as bytes left over behind them.
  return reader.position() == end;
}

bool read_record(Reader& reader, Record& out) {
  std::uint16_t length = 0;
  if (!reader.name(out.name) || !reader.u16(out.type) || !reader.u16(out.klass) ||
      !reader.u32(out.ttl) || !reader.u16(length) || reader.remaining() < length) {
    return false;
  }
  return read_record_data(reader, out.type, length, out.data);
}

bool read_records(Reader& reader, std::uint16_t count, std::vector<Record>& out) {
  // parse_message has already weighed the counts against the packet size, so this reserves at most
  // 817 records: (9000 - 12) / 11.
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    Record record;
    if (!read_record(reader, record)) {
      return false;
    }
    out.push_back(std::move(record));
  }
  return true;
}

// Appends to one buffer and keeps the offset of each name suffix written, so a single Writer has
// to serve the whole message.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
  }
  void raw(std::string_view bytes) { out_.append(bytes); }

  void name(const Name& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      // Tries the longest suffix first. After "a.local", the name "b.local" becomes the label "b"
      // and a pointer to the earlier "local".
      const std::string key = suffix_key(name, i);
      if (auto known = offsets_.find(key); known != offsets_.end()) {
        // The pointer ends the name, so no zero byte follows it.
        u16(static_cast<std::uint16_t>(0xC000 | known->second));
        return;
      }
      // Pointers hold 14 bits; later names simply repeat a suffix that starts beyond that.
      if (out_.size() < 0x3FFF) {
        offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
      }
      u8(static_cast<std::uint8_t>(name[i].size()));
      raw(name[i]);
    }
    u8(0);
  }

  // Reserves a 16-bit length and returns its offset; `end_length` fills it in.
  std::size_t begin_length() {
    const std::size_t at = out_.size();
    u16(0);
    return at;
  }
  void end_length(std::size_t at) {
    // The two bytes of the length field itself do not count.
    const std::size_t length = out_.size() - at - 2;
    out_[at] = static_cast<char>((length >> 8) & 0xFF);
    out_[at + 1] = static_cast<char>(length & 0xFF);
  }

  std::string take() { return std::move(out_); }

 private:
  // Labels from `from` to the end, lower-cased, each behind its length so keys cannot collide.
  static std::string suffix_key(const Name& name, std::size_t from) {
    // Lower-casing lets names that differ only in ASCII case share a suffix; the reader then sees
    // the spelling written first.
    std::string key;
    for (std::size_t i = from; i < name.size(); ++i) {
      key.push_back(static_cast<char>(name[i].size()));
      for (char c : name[i]) {
        key.push_back(ascii_lower(c));
      }
    }
    return key;
  }

  std::string out_;
  std::map<std::string, std::uint16_t> offsets_;
};

void write_record(Writer& writer, const Record& record) {
  writer.name(record.name);
  writer.u16(record.type);
  writer.u16(record.klass);
  writer.u32(record.ttl);
  // The data length is known only after writing, since compression can shorten the names in it.
  const std::size_t length_at = writer.begin_length();
  std::visit(
      [&writer](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          writer.name(data.target);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          writer.u16(data.priority);
          writer.u16(data.weight);
          writer.u16(data.port);
          writer.name(data.target);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          for (const auto& entry : data.entries) {
            writer.u8(static_cast<std::uint8_t>(entry.size()));
            writer.raw(entry);
          }
          // An empty TXT record still holds one empty string (RFC 6763 section 6.1).
          if (data.entries.empty()) {
            writer.u8(0);
          }
        } else if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
          writer.raw(std::string_view(reinterpret_cast<const char*>(data.address.data()),
                                      data.address.size()));
        } else {
          writer.raw(data.bytes);
        }
      },
      record.data);
  writer.end_length(length_at);
}

}  // namespace

// Only A to Z are folded; the bytes of UTF-8 letters must match exactly.
bool names_equal(const Name& a, const Name& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) {
      return false;
    }
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      if (ascii_lower(a[i][j]) != ascii_lower(b[i][j])) {
        return false;
      }
    }
  }
  return true;
}

std::string name_text(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    out += label;
    out += '.';
  }
  // The root name has no labels and is shown as a single dot.
  return out.empty() ? "." : out;
}

std::optional<Message> parse_message(std::string_view bytes) {
  if (bytes.size() > kMaxPacketSize || bytes.size() < kHeaderSize) {
    return std::nullopt;
  }
  Reader reader(bytes);
  Message message;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
  if (!reader.u16(message.id) || !reader.u16(message.flags) || !reader.u16(questions) ||
      !reader.u16(answers) || !reader.u16(authorities) || !reader.u16(additionals)) {
    return std::nullopt;
  }
  // The counts come from the sender, so they are weighed before memory is reserved for them. Two
  // questions and one answer need at least 2 * 5 + 11 = 21 bytes after the header.
  const std::size_t least =
      questions * kMinQuestionSize +
      (static_cast<std::size_t>(answers) + authorities + additionals) * kMinRecordSize;
  if (least > reader.remaining()) {
    return std::nullopt;
  }
  message.questions.reserve(questions);
  for (std::uint16_t i = 0; i < questions; ++i) {
    Question question;
    if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(question.klass)) {
      return std::nullopt;
    }
    message.questions.push_back(std::move(question));
  }
  if (!read_records(reader, answers, message.answers) ||
      !read_records(reader, authorities, message.authorities) ||
      !read_records(reader, additionals, message.additionals)) {
    return std::nullopt;
  }
  return message;
}

std::string build_message(const Message& message) {
  Writer writer;
  writer.u16(message.id);
  writer.u16(message.flags);
  writer.u16(static_cast<std::uint16_t>(message.questions.size()));
  writer.u16(static_cast<std::uint16_t>(message.answers.size()));
  writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
  writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& question : message.questions) {
    writer.name(question.name);
    writer.u16(question.type);
    writer.u16(question.klass);
  }
  // The sections must follow in the order of the header counts, as nothing in the records tells
  // where one section ends.
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      write_record(writer, record);
    }
  }
  return writer.take();
}

}  // namespace quilltap::presence::mdns
