#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json/record.hpp"

// The system's enumerations with their JSON texts, in declaration order. json::enum_text(e) gives
// the text of a value and json::enum_from_text<E>(text) the value of a text (byte-exact).
namespace quilltap::records {

// The request format a model provider speaks.
enum class ApiFormat : std::uint8_t { kAnthropic, kOpenaiChat, kOpenaiResponses };
constexpr std::array<std::string_view, 3> json_enum_texts(ApiFormat) {
  return {"anthropic", "openai_chat", "openai_responses"};
}

// How the model proxy sends a provider's key.
enum class AuthStyle : std::uint8_t { kAuto, kBearer, kXApiKey };
constexpr std::array<std::string_view, 3> json_enum_texts(AuthStyle) {
  return {"auto", "bearer", "x-api-key"};
}

// The global approval mode of the approval gate.
enum class ApprovalMode : std::uint8_t { kSafe, kAskAll, kAuto };
constexpr std::array<std::string_view, 3> json_enum_texts(ApprovalMode) {
  return {"safe", "askAll", "auto"};
}

// The LAN API service's state. Only written.
enum class RuntimeState : std::uint8_t { kIdle, kStarting, kOnline, kOffline };
constexpr std::array<std::string_view, 4> json_enum_texts(RuntimeState) {
  return {"idle", "starting", "online", "offline"};
}

// The group of a provider preset. Only written.
enum class ProviderCategory : std::uint8_t {
  kOfficial,
  kCnOfficial,
  kAggregator,
  kThirdParty,
  kCustom
};
constexpr std::array<std::string_view, 5> json_enum_texts(ProviderCategory) {
  return {"official", "cn_official", "aggregator", "third_party", "custom"};
}

}  // namespace quilltap::records
