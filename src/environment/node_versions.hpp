#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/setup_host.hpp"
#include "records/desktop_replies.hpp"
#include "records/stored_settings.hpp"
#include "shell/event_sink.hpp"
#include "util/result.hpp"

// Node.js versions: the releases that can be installed (from the release index), the
// installations on the machine, and the two jobs that install a version through NVM and make one
// NVM's current version. The lists never fail; the jobs follow the set-up job contract.
namespace quilltap::environment {

using VersionTriplet = std::array<std::uint32_t, 3>;

// Trimmed, leading 'v's removed, exactly three '.'-separated parts, each a 32-bit decimal number
// with an optional leading '+'. Pure.
std::optional<VersionTriplet> parse_version_triplet(std::string_view text);

// Equal component by component, else equal once both are canonicalized (false when either cannot
// be). Touches the disk only in the second step.
bool paths_equivalent(std::string_view a, std::string_view b);

// The rows offered for installation from the index entries: the first entry of each major in
// index order, majors highest first, majors of 17 and lower left out, at most 10; `recommended`
// on the first LTS row. Pure.
std::vector<records::NodeVersion> node_versions_from_index(
    const std::vector<records::DistEntry>& index);
// The two rows offered when the index cannot be had: "lts" (recommended) and "latest".
std::vector<records::NodeVersion> fallback_node_versions();

// The index body's size limit.
inline constexpr std::size_t kMaxIndexBytes = 10 * 1024 * 1024;

// GETs <dist base>/dist/index.json (10 s for everything) and turns it into rows; any failure of
// the request, the body or its parsing, and an empty index, give the fallback rows. Blocking.
std::vector<records::NodeVersion> fetch_node_versions(const SetupHost& host);

// The nvm executable: the search for "nvm", else <NVM root>/nvm(.exe) when it exists.
std::optional<std::string> find_nvm_exe(const SetupHost& host);
// NVM's current version without leading 'v': the NVM link's canonical last folder name when it
// is a triplet, else the first line of `nvm current` when that is one.
std::optional<std::string> nvm_current_version(const SetupHost& host);

// The NVM version folders that hold node (highest first) and the system installation unless it
// is the NVM link itself, active ones first, then by version, highest first. Blocking.
std::vector<records::InstalledNode> list_installed_nodes(
    const SetupHost& host, const std::optional<std::string>& active_node_path);

// Both jobs end at once with kNvmWindowsOnly where NVM for Windows cannot run.
// Task "node": nvm install v, nvm use v (a failure there only warns), then the version nvm
// reports (or the version folder's node prints). Returns that version. Blocking.
Result<std::string> node_install_job(const SetupHost& host, const std::string& version,
                                     const shell::EventSink& sink);
// Task "node-switch": nvm use v; succeeds when NVM's current version is then exactly v.
Result<void> node_switch_job(const SetupHost& host, const std::string& version,
                             const shell::EventSink& sink);

}  // namespace quilltap::environment
