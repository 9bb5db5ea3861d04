#pragma once

#include <filesystem>
#include <string>

#include "support/scripted_upstream.hpp"
#include "support/temp_dir.hpp"

namespace quilltap::testing_support {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it (P-256 keys, valid for two
// days), written to `dir` as PEM files.
// Why a test skips its refusal of an unknown authority under Wine: Wine's Schannel checks a
// server's certificate only against a CA file the caller gives, never on its own as Windows
// does (against the system's roots), so there every certificate passes without one.
inline constexpr const char* kWineLeavesCertificatesUnchecked =
    "under Wine, Schannel checks no certificate without a CA file of the caller's (Windows checks "
    "it against the system's roots), so the refusal of an unknown authority cannot be seen here";

struct TestCa {
  explicit TestCa(const TempDir& dir);

  bool ok = false;           // false when a step failed; `output` says which and why
  std::string output;        // OpenSSL's error for the failed step
  std::filesystem::path ca;  // the CA certificate (PEM), the one trust anchor to use
  TlsFiles files;            // the server's certificate and key
  // The name that reaches the server and its certificate holds (as an IP address and as
  // "localhost"). On Windows it is "localhost": curl's Schannel backend matches a certificate's
  // DNS names alone when it verifies against a CA file of the caller's.
#ifdef _WIN32
  std::string host = "localhost";
#else
  std::string host = "127.0.0.1";
#endif
};

}  // namespace quilltap::testing_support
