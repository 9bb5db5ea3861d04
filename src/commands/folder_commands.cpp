// browse_roots and browse_folder: the folder picker's view of the disk, the same as the LAN
// API's. Neither takes the shared state.
#include "commands/command_groups.hpp"
#include "lan/folder_api.hpp"
#include "lan/folder_browser.hpp"

namespace quilltap::commands {
namespace {

Reply browse_roots(const CallArgs&, const CallContext& c) {
  return ok_json(lan::folder_browser::write_platform_info(c.core.folders->platform_roots()));
}

Reply browse_folder(const CallArgs& args, const CallContext& c) {
  QUILLTAP_ARG(path, args.optional_text("path"));
  // The first page of at most 200 visible entries: no hidden ones, default limit, no cursor.
  const auto listing = c.core.folders->list_directory(path, false, std::nullopt, std::nullopt);
  if (!listing) {
    return fail("browse failed (" +
                std::string(lan::folder_api::folder_error_code(listing.error())) + ")");
  }
  return ok_json(lan::folder_browser::write_folder_listing(listing.value()));
}

}  // namespace

void add_folder_commands(CommandTable& table) {
  // Both read the file system.
  table["browse_roots"] = {Placement::kBlocking, false, browse_roots};
  table["browse_folder"] = {Placement::kBlocking, true, browse_folder};
}

}  // namespace quilltap::commands
