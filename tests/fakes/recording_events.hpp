#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/event_sink.hpp"

namespace quilltap::fakes {

// Records every UI event in order, its payload as compact JSON text (so a test can check key
// order as well as content).
class RecordingEvents {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
    json::Value value() const { return json::parse_value(payload).value(); }
  };

  shell::EventSink sink() {
    return [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::write_compact(payload)});
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      out.push_back(event.name);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace quilltap::fakes
