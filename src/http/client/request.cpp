#include "http/client/request.hpp"

#include <mutex>
#include <utility>

#include "util/text.hpp"

namespace quilltap::http::client_detail {
namespace {

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (util::ascii_lower(h.name) == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error upstream_error(std::string message) { return make_error("upstream", std::move(message)); }

curl_slist* build_header_list(const ClientRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    // "Name:" would tell curl to remove the header; "Name;" sends it with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_header(request.headers, "accept")) {
    list = curl_slist_append(list, "Accept:");
  }
  if (!has_header(request.headers, "expect")) {
    list = curl_slist_append(list, "Expect:");
  }
  if (!has_header(request.headers, "content-type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  return list;
}

void HeadParser::line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.substr(0, 5) == "HTTP/") {
    status = 0;
    headers.clear();
    const auto space = text.find(' ');
    if (space != std::string_view::npos) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < text.size() && i < space + 4; ++i) {
        if (text[i] < '0' || text[i] > '9') {
          break;
        }
        code = code * 10 + static_cast<unsigned>(text[i] - '0');
      }
      status = code;
    }
    return;
  }
  if (text.empty()) {
    // The end of a head; informational answers are followed by the real one.
    if (status >= 200 || status == 101 || status == 0) {
      done = true;
    }
    return;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  headers.push_back({std::string(text.substr(0, colon)), std::string(value)});
}

void apply_common(CURL* easy, const ClientRequest& request, const ClientOptions& options,
                  curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Through an HTTP(S) proxy from the environment the proxy's own answer to CONNECT ("200
  // Connection established") would reach the head parser as the provider's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  }
  // An empty body of a method that carries one still goes out with "Content-Length: 0":
  // without a length or a chunked body a server cannot tell where the request ends.
  const std::string& body = request.payload();
  const bool sends_body = !body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || sends_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
}

std::string describe(CURLcode code, const char* buffer) {
  if (buffer != nullptr && buffer[0] != '\0') {
    return buffer;
  }
  return curl_easy_strerror(code);
}

}  // namespace quilltap::http::client_detail
