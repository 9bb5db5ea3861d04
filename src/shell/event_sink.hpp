#pragma once

#include <functional>
#include <string_view>

#include "json/value.hpp"

namespace quilltap::shell {

// Sends a named UI event ("terminal-updated", ...) with its payload. Callable from any thread;
// delivery failures are dropped. An empty sink drops every event.
using EventSink = std::function<void(std::string_view name, const json::Value& payload)>;

inline void emit(const EventSink& sink, std::string_view name, const json::Value& payload) {
  if (sink) {
    sink(name, payload);
  }
}

}  // namespace quilltap::shell
