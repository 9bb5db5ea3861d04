#include "support/scripts.hpp"

#include "support/temp_dir.hpp"

namespace quilltap::testing_support {

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace quilltap::testing_support
