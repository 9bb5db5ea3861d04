#pragma once

// Absolute http and https URLs parsed the way the URL Standard (and so every browser and Node's
// `new URL()`) parses them: tabs and line breaks dropped, backslashes as slashes, IDNA hosts,
// every IPv4 form, IPv6, dot segments, percent-encoding, default ports dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quilltap::http {

// Error code of parse_url.
inline constexpr std::string_view kUrlError = "url";

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                   // serialized: ASCII domain, dotted IPv4, or "[v6]"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // serialized, starts with "/"
  std::optional<std::string> query;   // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;

  // The whole URL as the standard serializes it.
  std::string href() const;
  // The URL without its fragment: what goes on the wire.
  std::string request_url() const;
};

// Parses an absolute URL. Fails with "relative URL without a base", "unsupported scheme <s>",
// "empty host", "invalid port number", "invalid international domain name",
// "invalid IPv4 address" or "invalid IPv6 address". Pure; any thread.
Result<Url> parse_url(std::string_view input);

}  // namespace quilltap::http
