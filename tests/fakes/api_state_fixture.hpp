#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "fakes/recording_events.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "lan/api_state.hpp"
#include "support/temp_dir.hpp"

// A whole shared state over real stores in a temporary data folder, with a sink that records
// every event. The stores use the fixture's fake clock.
namespace quilltap::fakes {

struct ApiStateFixture {
  testing_support::TempDir dir;
  FakeClock clock;
  RecordingEvents recorded;
  // Declared last, so its run worker ends before the folder goes.
  lan::api_state::ApiState state;

  // `launch` defaults to the real process launcher with the inherited environment.
  explicit ApiStateFixture(lan::api_state::AgentLaunch launch = {}) {
    lan::api_state::ApiStores stores{
        lan::pairing_store::load_pairing_store_at(dir / "pairing.json", clock),
        std::make_shared<conversations::approval_gate::ApprovalGate>(dir / "approval.json", clock),
        std::make_shared<providers::model_prefs::ModelPrefs>(dir / "models.json", clock),
        std::make_shared<providers::workdir_prefs::WorkdirPrefs>(dir / "workdirs.json", clock),
        std::make_shared<conversations::conversation_store::ConversationStore>(
            dir / "conversations", clock),
    };
    state = lan::api_state::make_api_state({"dev-1", "2026-01-01T00:00:00+00:00"}, "192.0.2.7",
                                           std::move(stores), recorded.sink(), std::move(launch));
  }
  ApiStateFixture(const ApiStateFixture&) = delete;
  ApiStateFixture& operator=(const ApiStateFixture&) = delete;
};

}  // namespace quilltap::fakes
