#pragma once

#include <filesystem>
#include <string>

#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::testing_support {

// A CA and a server certificate for 127.0.0.1 signed by it, made in `dir` with the openssl CLI.
struct TestCa {
  explicit TestCa(const TempDir& dir);

  bool ok = false;           // false when openssl failed; `output` says why
  std::string output;        // what openssl printed
  std::filesystem::path ca;  // the CA certificate (PEM), the one trust anchor to use
  TlsFiles files;            // the server's certificate and key
};

}  // namespace quilltap::testing_support
