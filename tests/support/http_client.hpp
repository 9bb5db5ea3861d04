#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilltap::testing_support {

// A response as a test client read it. Header names are lower-cased.
struct ClientResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool has(std::string_view name) const { return headers.contains(std::string(name)); }
};

// One blocking TCP connection to a loopback server, with a deadline on every wait.
class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port);
  // To `address` (IPv4 or IPv6), from `source` when one is given. The socket belongs to the
  // network namespace of the calling thread.
  TestConnection(const std::string& address, std::uint16_t port, const std::string& source = {});
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const;
  // Sends raw bytes; false when the peer is gone.
  bool send(std::string_view bytes);
  // Reads one response; nothing on close, error or timeout.
  std::optional<ClientResponse> read_response(
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads raw bytes until `count` have arrived (or close/timeout).
  std::string read_bytes(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads onto `seen` until it holds `text`; false when the deadline passes first.
  bool read_until(std::string& seen, std::string_view text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True when the server closes the connection within the deadline.
  bool closed_by_peer(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends one request on a fresh connection and reads its response.
std::optional<ClientResponse> http_request(std::uint16_t port, std::string_view raw);

// Builds a raw HTTP/1.1 request with the given headers (Host is added) and body; Content-Length
// is added when the body is not empty.
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::string_view body = {});

// Runs a shell command line; returns its exit status and standard output.
struct CommandOutput {
  int status = -1;
  std::string out;
};
CommandOutput run_command(const std::string& command_line);

}  // namespace quilltap::testing_support
