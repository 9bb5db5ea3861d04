#pragma once

#include "app/core_state.hpp"
#include "json/value.hpp"
#include "providers/model_provider_store.hpp"

namespace quilltap::app {

inline constexpr std::string_view kAppVersion = "0.1.0";

// The status report the desktop UI polls, as a JSON value (keys in byte order): activeAgentId,
// activeConversationId, agents, defaultAgent, deviceId, host, lanIp, mdnsRunning, platform,
// port, runtimeState, session, version; and dataFolderProblem {folder, reason, unreadable} only
// while the data folder has one (a file that cannot be read, or a start-up write that failed),
// for the page's banner. Each field is read alone, for one step, so the report
// is not a consistent cut. Never fails; any thread.
json::Value build_status_json(const CoreState& core, const Presence& presence = real_presence());

// The provider listing (keys masked) with the model proxy's running flag and last error. The
// proxy port is the stored one. Never fails; any thread.
providers::model_provider_store::ProviderStateResponse provider_state_snapshot(
    const CoreState& core);

}  // namespace quilltap::app
