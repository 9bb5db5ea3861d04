#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quilltap::platform {

// Read access to environment variables, so searches and child environments can be driven by
// tests without touching the process's own environment.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of `name`, or nothing when it is not set. Any thread.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Every variable, name to value. Any thread.
  virtual std::map<std::string, std::string> all() const = 0;
};

// The environment this process was started with (read again on every call).
const Environment& process_environment();

// A fixed set of variables.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  std::optional<std::string> get(std::string_view name) const override;
  std::map<std::string, std::string> all() const override { return values_; }

  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { values_.erase(name); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace quilltap::platform
