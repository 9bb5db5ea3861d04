/*
 * Fetches an address with libcurl, one easy handle for each step of a redirect chain, and streams
 * the final answer to the caller's receivers. download checks the address, runs the transfer and
 * takes the next address from curl, all under one deadline. While curl runs, on_header sorts each
 * head into informational, redirect, failure or final answer and notes it in the Hop, and on_body
 * passes bytes on only after a final answer. A callback that ends the transfer leaves its error in
 * the Hop, and that error takes precedence over curl's own.
 */
#include "http/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "http/url.hpp"

namespace quilltap::http {
namespace {

void init_curl_once() {
  // Concurrent first downloads wait here until the set-up is done, because curl_global_init is not
  // thread-safe everywhere.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(const std::string& host) {
  // The URL parser serializes every IPv4 form as dotted decimal and IPv6 as "[...]"; a name
  // that merely begins with "127." is a name like any other.
  if (host == "localhost" || host == "[::1]") {
    return true;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(host, error);
  return !error && address.to_bytes()[0] == 127;
}

// One request of the chain of redirects, with what its callbacks saw.
struct Hop {
  // Both receivers are borrowed from download's arguments, which outlive the transfer.
  const DownloadHead* on_head = nullptr;
  const DownloadPiece* on_piece = nullptr;
  unsigned status = 0;
  bool head_done = false;
  bool redirect = false;
  // Also decides the error code when curl fails: a body failure once this is set, a request
  // failure before.
  bool final_answer = false;
  bool saw_location = false;
  std::optional<Error> stopped;  // set when a callback ended the transfer on purpose

  void header_line(std::string_view line) {
    // A status line opens a new head, so what an informational head left behind is cleared.
    if (line.rfind("HTTP/", 0) == 0) {
      const auto space = line.find(' ');
      // "HTTP/1.1 302 Found" gives 302. A line without a space gives 0, which on_header treats
      // like an informational answer.
      status = space == std::string_view::npos
                   ? 0
                   : static_cast<unsigned>(std::atoi(std::string(line.substr(space + 1)).c_str()));
      head_done = false;
      saw_location = false;
      return;
    }
    // "location:" has nine characters, so a line counts only with something after the colon.
    if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
      std::string name(line.substr(0, 9));
      for (auto& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // Keeps an earlier match, which later headers beginning with the same letter must not undo.
      saw_location = saw_location || name == "location:";
    }
  }
};

// curl calls this for each header line, including the empty one that ends a head. Returning
// anything but the full byte count aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!line.empty()) {
    hop.header_line(line);
    return size * count;
  }
  // The end of a head; informational answers are followed by the real one.
  if (hop.status < 200) {
    return size * count;
  }
  hop.head_done = true;
  // A 3xx without a Location, such as 304, goes on as a final answer.
  if (hop.status >= 300 && hop.status < 400 && hop.saw_location) {
    hop.redirect = true;
    return size * count;
  }
  if (hop.status >= 400) {
    hop.stopped =
        make_error(std::string(kDownloadRequestFailed), fmt::format("HTTP status {}", hop.status));
    return 0;
  }
  hop.final_answer = true;
  if (auto accepted = (*hop.on_head)(hop.status); !accepted) {
    hop.stopped = accepted.error();
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.final_answer) {
    return size * count;  // the body of a redirect
  }
  // The view points into curl's buffer and holds only during this call; a receiver that needs the
  // bytes later must copy them.
  if (auto taken = (*hop.on_piece)(std::string_view(data, size * count)); !taken) {
    hop.stopped = taken.error();
    return 0;
  }
  return size * count;
}

Error request_failed(std::string message) {
  return make_error(std::string(kDownloadRequestFailed), std::move(message));
}

}  // namespace

std::optional<std::string> refused_address(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    return fmt::format("invalid address {}: {}", url, parsed.error().message);
  }
  if (parsed->scheme == "https" || is_loopback_host(parsed->host)) {
    return std::nullopt;
  }
  return fmt::format("only https addresses may be fetched: {}", url);
}

Result<void> download(const std::string& url, const DownloadLimits& limits,
                      const DownloadHead& on_head, const DownloadPiece& on_piece) {
  init_curl_once();
  // Fixed once before the loop, so a redirect does not renew the time allowed.
  const auto deadline = std::chrono::steady_clock::now() + limits.overall;
  std::string current = url;
  bool https_only = false;
  for (int redirects = 0;; ++redirects) {
    // Runs for every address in the chain, so a redirect target passes the same rule as the first
    // one.
    if (auto refused = refused_address(current)) {
      return request_failed(*refused);
    }
    // The result can be used unchecked because refused_address has just parsed the same text
    // successfully.
    const bool is_https = parse_url(current)->scheme == "https";
    if (https_only && !is_https) {
      return request_failed(fmt::format("redirect from https to plain http refused: {}", current));
    }
    // Once set it stays set: http on loopback may lead to https, but from there not back to http.
    https_only = https_only || is_https;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // curl takes a timeout of 0 as no limit at all, so a remainder rounded down to 0 ms must stop
    // here.
    if (left.count() <= 0) {
      return request_failed("the time limit ran out before the answer");
    }

    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      return request_failed("curl_easy_init failed");
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    Hop hop;
    hop.on_head = &on_head;
    hop.on_piece = &on_piece;
    curl_easy_setopt(easy, CURLOPT_URL, current.c_str());
    // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to this loop; curl would follow them without asking refused_address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, is_https ? "https" : "http");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate match the host name, beyond the chain check above.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (limits.connect) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect->count()));
    }
    if (limits.ca_file) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, limits.ca_file->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "quilltap");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    const CURLcode code = curl_easy_perform(easy);
    const std::string message =
        error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    std::string next;
    // curl gives the target as an absolute address even for a relative Location. The string
    // belongs to the handle, so it is copied before the cleanup.
    if (code == CURLE_OK && hop.redirect) {
      char* location = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
          location != nullptr) {
        next = location;
      }
    }
    curl_easy_cleanup(easy);

    // Must come before the look at code: a callback that stops the transfer also makes curl report
    // a write error.
    if (hop.stopped) {
      return *hop.stopped;
    }
    if (code != CURLE_OK) {
      return make_error(
          std::string(hop.final_answer ? kDownloadBodyFailed : kDownloadRequestFailed), message);
    }
    if (!hop.redirect) {
      if (!hop.final_answer) {
        return request_failed("connection closed before the answer's head");
      }
      return {};
    }
    if (next.empty()) {
      return request_failed(fmt::format("HTTP status {} without a usable Location", hop.status));
    }
    // With a limit of 10, ten redirects are followed and an eleventh fails, so at most eleven
    // requests go out; a limit of 0 allows no redirect.
    if (redirects >= limits.max_redirects) {
      return request_failed(fmt::format("too many redirects (more than {})", limits.max_redirects));
    }
    current = std::move(next);
  }
}

}  // namespace quilltap::http
