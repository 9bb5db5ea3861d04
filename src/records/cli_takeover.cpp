/*
 * Turns a takeover status into the compact reply by handing it to the JSON layer.
 */
#include "records/cli_takeover.hpp"

namespace quilltap::records {

std::string serialize_takeover_status(const TakeoverStatus& status) {
  return json::write_compact(status);
}

}  // namespace quilltap::records
