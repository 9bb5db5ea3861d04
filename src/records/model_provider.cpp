/*
 * Reads and writes the model provider records through the JSON layer, which follows each record's
 * json_fields. Read failures come back in the Result.
 */
#include "records/model_provider.hpp"

namespace quilltap::records {

Result<model_provider_store::Stored> read_model_provider_store(std::string_view text) {
  return json::read_text<model_provider_store::Stored>(text);
}

std::string write_model_provider_store(const model_provider_store::Stored& stored) {
  return json::write_pretty(stored);
}

Result<ModelProviderConfig> read_model_provider_config(std::string_view text) {
  return json::read_text<ModelProviderConfig>(text);
}

Result<ModelProviderConfig> model_provider_config_from_value(const json::Value& value) {
  return json::read_value<ModelProviderConfig>(value);
}

ModelProviderConfig clone_model_provider_config(const ModelProviderConfig& config) {
  // Returning by value makes the copy; the members own their data, so later changes to it leave
  // `config` alone.
  return config;
}

}  // namespace quilltap::records
