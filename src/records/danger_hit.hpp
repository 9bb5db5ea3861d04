#pragma once

#include <string>

namespace quilltap::records {

// One danger pattern that matched a prompt: its code and what it names.
struct DangerHit {
  std::string code;
  std::string detail;

  bool operator==(const DangerHit&) const = default;
};

}  // namespace quilltap::records
