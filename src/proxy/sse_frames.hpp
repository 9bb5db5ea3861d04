#pragma once

// A provider's event stream as it arrives: its body bytes, cut anywhere, made valid UTF-8 (each
// invalid subpart becomes U+FFFD; a character cut off by the end of a read waits for the next
// read) and cut into events at each blank line ("\n\n" or "\r\n\r\n"), and the data lines of one
// event. What events mean is the translator's. One owner; not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace quilltap::proxy {

class SseFrames {
 public:
  // Appends the body's next bytes.
  void feed(std::string_view bytes);
  // The next whole event, without its separator, as a view valid until the next feed or
  // compact; nothing while no further separator has arrived. `one_line` is set when the event is
  // known to hold no line feed.
  std::optional<std::string_view> next_event(bool& one_line);
  // Drops the text of the events handed out.
  void compact();
  // The text buffered and not handed out as events (after compact: all of the buffer).
  std::size_t buffered() const { return text_.size() - consumed_; }

 private:
  util::Utf8Carry carry_;  // a character cut off by the end of a read
  std::string text_;
  // Bytes of text_ already cut into events, and the point before which no separator can start
  // (so a long event is not searched again with every read).
  std::size_t consumed_ = 0;
  std::size_t scanned_ = 0;
};

// Calls `data(payload)` for each data line of `event` in order, while it returns true: the text
// after "data:" and one space, the carriage return before a line feed taken off. Lines of other
// fields are skipped. `one_line`: the event holds no line feed (as next_event tells).
template <typename Data>
void each_data_line(std::string_view event, bool one_line, Data&& data) {
  std::size_t start = 0;
  while (start <= event.size()) {
    std::size_t end = one_line ? std::string_view::npos : event.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) {
      end = event.size();
    }
    std::string_view line = event.substr(start, end - start);
    if (!last && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.starts_with("data:")) {
      std::string_view payload = line.substr(5);
      if (payload.starts_with(' ')) {
        payload.remove_prefix(1);
      }
      if (!data(payload)) {
        return;
      }
    }
    if (last) {
      return;
    }
    start = end + 1;
  }
}

}  // namespace quilltap::proxy
