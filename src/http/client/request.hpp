#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/result.hpp"

// How the client puts a request to curl and reads the answer's head back: the one-time global
// set-up, the header list exactly as given, the options every transfer shares, curl's error
// text, and the head parser fed by curl's header lines. Pure over what it is given; any thread.
namespace quilltap::http::client_detail {

// curl's global set-up, once per process. Any thread.
void global_init();

// The error every failed transfer answers: code "upstream".
Error upstream_error(std::string message);

// The header list exactly as given, plus blanks that stop curl from adding its own defaults
// (Accept, Expect, Content-Type). The caller frees it with curl_slist_free_all.
curl_slist* build_header_list(const ClientRequest& request);

// Collects the head of the final (non-1xx) answer from curl's header lines.
struct HeadParser {
  unsigned status = 0;
  std::vector<Header> headers;
  bool done = false;

  void line(std::string_view text);
};

// The options every transfer of `request` sets: URL, method and body, timeouts, headers, the
// error buffer (CURL_ERROR_SIZE bytes, alive as long as the handle uses it).
void apply_common(CURL* easy, const ClientRequest& request, const ClientOptions& options,
                  curl_slist* headers, char* error_buffer);

// curl's own text of a failure: the error buffer when it holds one, else the code's text.
std::string describe(CURLcode code, const char* buffer);

}  // namespace quilltap::http::client_detail
