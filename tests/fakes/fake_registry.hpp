/*
 * Serves registry reads from values a test puts in beforehand with set; there is no lock, so
 * finish setting before another thread reads.
 */
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "platform/registry.hpp"

namespace quilltap::fakes {

// A registry held in a map from (hive, key, value name) to the stored value.
class FakeRegistry final : public platform::Registry {
 public:
  void set(platform::RegistryHive hive, std::string key, std::string name,
           platform::RegistryValue value) {
    // Setting the same triple again replaces its value.
    values_[{hive, std::move(key), std::move(name)}] = std::move(value);
  }
  std::optional<platform::RegistryValue> read(platform::RegistryHive hive, std::string_view key,
                                              std::string_view name) const override {
    // Keys and names must match exactly, letter case included; an entry that was not set reads as
    // nullopt.
    const auto it = values_.find({hive, std::string(key), std::string(name)});
    if (it == values_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

 private:
  std::map<std::tuple<platform::RegistryHive, std::string, std::string>, platform::RegistryValue>
      values_;
};

}  // namespace quilltap::fakes
