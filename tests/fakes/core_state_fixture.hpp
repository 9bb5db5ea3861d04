#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/core_state.hpp"
#include "fakes/api_state_fixture.hpp"
#include "proxy/model_provider_directory.hpp"

// A CoreState over the real stores of ApiStateFixture, a provider store in the same folder and
// a model proxy over it, with a presence whose answers a test sets.
namespace quilltap::fakes {

struct CoreStateFixture {
  ApiStateFixture api;
  std::string device_name = "Desk";
  std::optional<platform::Ipv4> detected;
  app::CoreState core;

  CoreStateFixture() {
    auto providers = std::make_shared<providers::model_provider_store::ModelProviderStore>(
        api.dir / "model_providers.json", api.clock);
    auto proxy = std::make_shared<proxy::ModelProxy>(
        std::make_shared<proxy::StoreProviderDirectory>(providers));
    core = app::make_core_state(api.state, std::move(providers), std::move(proxy));
  }
  CoreStateFixture(const CoreStateFixture&) = delete;
  CoreStateFixture& operator=(const CoreStateFixture&) = delete;

  app::Presence presence() {
    return {[this] { return device_name; }, [this] { return detected; }};
  }
};

}  // namespace quilltap::fakes
