// StreamTranslator throughput on a recorded-style 10 MiB provider stream (text, thinking, Chinese
// text and tool-call fragments), fed in 16 KiB reads as the HTTP client hands them over.

#include <benchmark/benchmark.h>

#include <string>

#include "json/value.hpp"
#include "proxy/model_transform.hpp"

namespace {

using quilltap::json::Value;
using quilltap::proxy::model_transform::StreamTranslator;

std::string chunk_line(const Value& delta, const Value& finish = nullptr) {
  const Value chunk = {
      {"choices", Value::array({Value{{"delta", delta}, {"finish_reason", finish}, {"index", 0}}})},
      {"created", 1765800000},
      {"id", "chatcmpl-bench"},
      {"model", "deepseek-chat"},
      {"object", "chat.completion.chunk"}};
  return "data: " + quilltap::json::write_compact(chunk) + "\n\n";
}

const std::string& recorded_stream() {
  static const std::string stream = [] {
    std::string out;
    const std::size_t target = 10u * 1024 * 1024;
    for (int i = 0; i < 200; ++i) {
      out += chunk_line(Value{{"reasoning_content", "Considering the request step by step. "}});
    }
    int n = 0;
    while (out.size() < target) {
      if (n % 50 == 49) {
        out += chunk_line(Value{
            {"tool_calls",
             Value::array(
                 {Value{{"function", Value{{"arguments", "{\"path\":\"src/"}}}, {"index", 0}}})}});
      } else if (n % 3 == 0) {
        out += chunk_line(Value{{"content", "处理请求并返回结果，"}});
      } else {
        out += chunk_line(Value{{"content", "The quick brown fox jumps over the lazy dog. "}});
      }
      ++n;
    }
    out += chunk_line(Value::object(), "stop");
    out +=
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":90000}}\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }();
  return stream;
}

void BM_StreamTranslator(benchmark::State& state) {
  const std::string& input = recorded_stream();
  constexpr std::size_t kRead = 16 * 1024;
  std::size_t produced = 0;
  for (auto _ : state) {
    StreamTranslator translator;
    for (std::size_t at = 0; at < input.size(); at += kRead) {
      translator.feed(std::string_view(input).substr(at, kRead));
      while (auto event = translator.pop_event()) {
        produced += event->size();
      }
    }
    translator.finish();
    while (auto event = translator.pop_event()) {
      produced += event->size();
    }
  }
  benchmark::DoNotOptimize(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_StreamTranslator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
