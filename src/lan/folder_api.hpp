#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/message.hpp"
#include "http/router.hpp"
#include "util/result.hpp"

namespace quilltap::lan::folder_browser {
class FolderBrowser;
struct FolderListing;
}  // namespace quilltap::lan::folder_browser

namespace quilltap::lan::folder_api {

// Why a folder operation failed. The same code texts serve the LAN routes and the desktop
// commands.
enum class FolderError {
  kPathInvalid,           // "path-invalid", 400
  kUncNotAllowed,         // "unc-not-allowed", 400
  kPathOutsideAllowlist,  // "path-outside-allowlist", 403
  kPermissionDenied,      // "permission-denied", 403
  kExecutionFailed,       // "execution-failed", 500
};

std::string_view folder_error_code(FolderError error);
unsigned folder_error_status(FolderError error);

// A value or a FolderError.
template <typename T>
class [[nodiscard]] FolderResult {
 public:
  FolderResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  FolderResult(FolderError error) : state_(std::in_place_index<1>, error) {}   // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  FolderError error() const { return std::get<1>(state_); }

 private:
  std::variant<T, FolderError> state_;
};

// The query of GET /api/folders as the query reader delivers it.
struct FolderQuery {
  std::optional<std::string> path;
  std::optional<std::string> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> hidden;
};

// Reads the query of GET /api/folders (form-decoded keys "path", "limit", "cursor", "hidden").
// A key given twice fails with http::kQueryError and the reader's text. Pure.
Result<FolderQuery> parse_folder_query(std::optional<std::string_view> query);

// True when the trimmed text is exactly "1", "yes", "true", "TRUE" or "True"; false for any
// other text and when absent. Pure.
bool parse_flag(const std::optional<std::string>& text);

// An unsigned decimal number with an optional leading "+" and nothing else; nothing when the
// text is not one or does not fit 64 bits. Pure.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The arguments of one list_directory call.
struct BrowseRequest {
  std::optional<std::string> path;
  bool show_hidden = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
};

// Reads the query: path and cursor trimmed (empty = absent), limit trimmed and read as an
// unsigned number (unreadable = absent), hidden through parse_flag. Pure.
BrowseRequest browse_request_from_query(const FolderQuery& query);

// A reply of the folder routes: HTTP status and compact JSON body.
struct FolderReply {
  unsigned status = 200;
  std::string body;
};

// {"error":code,"success":false} with the error's status.
FolderReply folder_error_reply(FolderError error);

// 500 {"error":"browse task failed: <description>","success":false}.
FolderReply browse_task_failed_reply(std::string_view description);

// The reply to a finished listing: 200 with the bare listing, or the error reply.
FolderReply browse_reply(const FolderResult<folder_browser::FolderListing>& result);

// 200 with the bare PlatformInfo of `browser`.
FolderReply folder_roots_reply(const folder_browser::FolderBrowser& browser);

// Runs the listing of `request` in the calling thread and answers it; a listing that ends by an
// exception answers browse_task_failed_reply with its description. Blocks on the file system.
FolderReply browse_folder_now(const folder_browser::FolderBrowser& browser,
                              const BrowseRequest& request);

// Runs the listing of `request` as one job of the blocking pool `pool` and answers it once the
// job is done; a job that ends by a fault or is cancelled answers browse_task_failed_reply with
// the runtime's description of the failure. `browser` must outlive the job.
boost::asio::awaitable<FolderReply> browse_folder_on_pool(
    boost::asio::thread_pool::executor_type pool, const folder_browser::FolderBrowser& browser,
    BrowseRequest request);

// GET /api/folders/roots: 200 with the bare PlatformInfo, computed on the request's task.
boost::asio::awaitable<http::Response> handle_get_folder_roots(
    const folder_browser::FolderBrowser& browser, http::Request& request);

// GET /api/folders: an unreadable query answers 400 in plain text; otherwise the listing runs on
// `pool` and is answered by browse_folder_on_pool.
boost::asio::awaitable<http::Response> handle_browse_folder(
    const folder_browser::FolderBrowser& browser, boost::asio::thread_pool::executor_type pool,
    http::Request& request);

// Registers GET /api/folders/roots and GET /api/folders on `router`; authentication is the
// router's middleware. `browser` and the pool must outlive the router.
void add_folder_routes(http::Router& router, const folder_browser::FolderBrowser& browser,
                       boost::asio::thread_pool::executor_type pool);

}  // namespace quilltap::lan::folder_api
