/*
 * Serves the folder routes of the LAN API: the platform's roots and the listing of one directory.
 * A listing request passes from the raw query to a FolderQuery of plain texts, then to a
 * BrowseRequest of typed arguments, and runs on the blocking pool so that slow disks do not hold
 * up the request's coroutine. Listings, folder errors and exceptions all end as a FolderReply,
 * which the handlers turn into the HTTP response. The roots are computed without the pool.
 */
#include "lan/folder_api.hpp"

#include <array>
#include <exception>
#include <limits>

#include "http/query.hpp"
#include "http/replies.hpp"
#include "http/runtime.hpp"
#include "json/writer.hpp"
#include "lan/folder_browser.hpp"
#include "util/text.hpp"

namespace quilltap::lan::folder_api {

// The switch has no default, so compilers can warn when a new error lacks a case. A value outside
// the enum falls through to "execution-failed", which matches the 500 that folder_error_status
// gives it.
std::string_view folder_error_code(FolderError error) {
  switch (error) {
    case FolderError::kPathInvalid:
      return "path-invalid";
    case FolderError::kUncNotAllowed:
      return "unc-not-allowed";
    case FolderError::kPathOutsideAllowlist:
      return "path-outside-allowlist";
    case FolderError::kPermissionDenied:
      return "permission-denied";
    case FolderError::kExecutionFailed:
      return "execution-failed";
  }
  return "execution-failed";
}

unsigned folder_error_status(FolderError error) {
  switch (error) {
    case FolderError::kPathInvalid:
    case FolderError::kUncNotAllowed:
      return 400;
    case FolderError::kPathOutsideAllowlist:
    case FolderError::kPermissionDenied:
      return 403;
    case FolderError::kExecutionFailed:
      return 500;
  }
  return 500;
}

// Only splits the query; the values are not checked here, so the one possible failure is the
// reader's own.
Result<FolderQuery> parse_folder_query(std::optional<std::string_view> query) {
  static constexpr std::array<std::string_view, 4> kKeys = {"path", "limit", "cursor", "hidden"};
  auto values = http::read_query(query, kKeys);
  if (!values) {
    return values.error();
  }
  // Moves the text out of the map, so each key can be taken only once. A key that was not
  // delivered stays nullopt.
  const auto take = [&values](const std::string& key) {
    std::optional<std::string> value;
    if (auto found = values->find(key); found != values->end()) {
      value = std::move(found->second);
    }
    return value;
  };
  FolderQuery result;
  result.path = take("path");
  result.limit = take("limit");
  result.cursor = take("cursor");
  result.hidden = take("hidden");
  return result;
}

// Blanks around the text do not matter but case does: " yes " is true, "YES" is false.
bool parse_flag(const std::optional<std::string>& text) {
  if (!text) {
    return false;
  }
  const std::string_view trimmed = util::trim(*text);
  return trimmed == "1" || trimmed == "yes" || trimmed == "true" || trimmed == "TRUE" ||
         trimmed == "True";
}

// Drops a single "+" at most, so "+7" gives 7, while "+", "++7" and "-7" give nothing. Blanks are
// not skipped; the caller trims first.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives the largest 64-bit number,
    // 18446744073709551615; for digit 6 the bound drops to 1844674407370955160 and the number is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

BrowseRequest browse_request_from_query(const FolderQuery& query) {
  const auto trimmed_or_absent = [](const std::optional<std::string>& text) {
    std::optional<std::string> result;
    if (text && !util::trim(*text).empty()) {
      result = std::string(util::trim(*text));
    }
    return result;
  };
  BrowseRequest request;
  request.path = trimmed_or_absent(query.path);
  if (query.limit) {
    // An unreadable limit does not fail the request, and "0" stays a present 0; no range is
    // checked here. A "+5" in the URL is form-decoded to " 5", which trimming makes readable.
    request.limit = parse_unsigned(util::trim(*query.limit));
  }
  request.cursor = trimmed_or_absent(query.cursor);
  request.show_hidden = parse_flag(query.hidden);
  return request;
}

namespace {

// {"error": text, "success": false}, keys in that order.
std::string error_body(std::string_view text) {
  json::Writer out;
  out.begin_object();
  out.key("error");
  out.string(text);
  out.key("success");
  out.boolean(false);
  out.end_object();
  return out.take();
}

}  // namespace

FolderReply folder_error_reply(FolderError error) {
  return FolderReply{folder_error_status(error), error_body(folder_error_code(error))};
}

FolderReply browse_task_failed_reply(std::string_view description) {
  return FolderReply{500, error_body("browse task failed: " + std::string(description))};
}

FolderReply browse_reply(const FolderResult<folder_browser::FolderListing>& result) {
  if (!result) {
    return folder_error_reply(result.error());
  }
  return FolderReply{200, folder_browser::write_folder_listing(result.value())};
}

FolderReply folder_roots_reply(const folder_browser::FolderBrowser& browser) {
  return FolderReply{200, folder_browser::write_platform_info(browser.platform_roots())};
}

// Two kinds of failure meet here: a FolderError comes back as a value and keeps its own status
// through browse_reply, while an exception becomes a 500 with its description.
FolderReply browse_folder_now(const folder_browser::FolderBrowser& browser,
                              const BrowseRequest& request) {
  try {
    return browse_reply(
        browser.list_directory(request.path, request.show_hidden, request.limit, request.cursor));
  } catch (const std::exception& fault) {
    return browse_task_failed_reply(fault.what());
  }
}

boost::asio::awaitable<FolderReply> browse_folder_on_pool(
    boost::asio::thread_pool::executor_type pool, const folder_browser::FolderBrowser& browser,
    BrowseRequest request) {
  // Still empty after the try block exactly when an exception ended it, which is how the code
  // below knows to send the failure reply.
  std::optional<FolderReply> reply;
  std::string failure;
  try {
    // The job refers to `request` in this coroutine's frame and to the caller's `browser`, so both
    // must stay alive until it has finished.
    auto listing = co_await http::Runtime::run_blocking_on(pool, [&browser, &request] {
      // FolderResult has no default constructor; wrapping it in std::optional gives the job a
      // result type that has one.
      return std::optional(
          browser.list_directory(request.path, request.show_hidden, request.limit, request.cursor));
    });
    reply = browse_reply(*listing);
  } catch (const std::exception& fault) {
    failure = fault.what();
  }
  if (!reply) {
    reply = browse_task_failed_reply(failure);
  }
  co_return *reply;
}

boost::asio::awaitable<http::Response> handle_get_folder_roots(
    const folder_browser::FolderBrowser& browser, http::Request&) {
  auto reply = folder_roots_reply(browser);
  co_return http::json_text_reply(reply.status, std::move(reply.body));
}

boost::asio::awaitable<http::Response> handle_browse_folder(
    const folder_browser::FolderBrowser& browser, boost::asio::thread_pool::executor_type pool,
    http::Request& request) {
  // The query is copied into strings of its own before the wait, so the job on the pool does not
  // refer to the request.
  auto query = parse_folder_query(request.query());
  if (!query) {
    co_return http::text_reply(400, query.error().message);
  }
  auto reply = co_await browse_folder_on_pool(pool, browser, browse_request_from_query(*query));
  co_return http::json_text_reply(reply.status, std::move(reply.body));
}

void add_folder_routes(http::Router& router, const folder_browser::FolderBrowser& browser,
                       boost::asio::thread_pool::executor_type pool) {
  router.add("GET", "/api/folders/roots", [&browser](http::Request& request) {
    return handle_get_folder_roots(browser, request);
  });
  // The executor is copied, but a copy does not keep its thread pool alive, and `browser` is held
  // by reference only.
  router.add("GET", "/api/folders", [&browser, pool](http::Request& request) {
    return handle_browse_folder(browser, pool, request);
  });
}

}  // namespace quilltap::lan::folder_api
