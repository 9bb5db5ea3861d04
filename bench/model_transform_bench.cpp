// StreamTranslator throughput on a recorded-style 10 MiB provider stream (text, thinking, Chinese
// text and tool-call fragments), fed in 16 KiB reads as the HTTP client hands them over, beside
// what building a JSON tree of each chunk alone costs (the translator's former way, before any
// event is made) in the same run. Goal: >= 400 MB/s.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_summary.hpp"
#include "json/value.hpp"
#include "proxy/model_transform.hpp"

namespace {

using quilltap::json::Value;
using quilltap::proxy::StreamTranslator;

// The default finish of null puts "finish_reason": null in the chunk; only the last choice passes
// "stop". The "data: " prefix and the blank line after it are the framing that BM_TreePerChunk
// cuts off by position, so the two must change together.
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
  // Built on first use and kept for the whole process, so both benchmarks and the rate in main
  // work on the same bytes, and string views into it stay valid.
  static const std::string stream = [] {
    std::string out;
    const std::size_t target = 10u * 1024 * 1024;
    for (int i = 0; i < 200; ++i) {
      out += chunk_line(Value{{"reasoning_content", "Considering the request step by step. "}});
    }
    int n = 0;
    while (out.size() < target) {
      // Tested before n % 3, so a tool-call fragment wins where both hold: n = 99 is divisible by
      // 3 but still becomes a fragment, as do 49 and 149.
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
    // A new translator for each pass, since finish() ends the stream of the previous one.
    StreamTranslator translator;
    for (std::size_t at = 0; at < input.size(); at += kRead) {
      // Reads cut the stream at fixed offsets, so a chunk or a multi-byte character may be split
      // between two feeds; substr shortens the last read to what is left.
      translator.feed(std::string_view(input).substr(at, kRead));
      while (auto event = translator.pop_event()) {
        produced += event->size();
      }
    }
    translator.finish();
    // Drained again, so that events queued by finish() are counted too.
    while (auto event = translator.pop_event()) {
      produced += event->size();
    }
  }
  benchmark::DoNotOptimize(produced);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_StreamTranslator)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Only a value tree of every chunk, as the translator built it before: the peer.
void BM_TreePerChunk(benchmark::State& state) {
  const std::string& input = recorded_stream();
  std::vector<std::string_view> payloads;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t end = input.find("\n\n", at);
    // Skips the 6 characters of "data: " and stops before the blank line: for "data: [DONE]" at 0,
    // end is 12, the payload is 6 long and the next event starts at 14. This split is done before
    // the timed loop.
    payloads.push_back(std::string_view(input).substr(at + 6, end - at - 6));
    at = end + 2;
  }
  std::size_t objects = 0;
  for (auto _ : state) {
    for (const std::string_view payload : payloads) {
      auto tree = quilltap::json::parse_value(payload);
      // The closing [DONE] is not JSON, so ok() must be tested before the tree is read.
      objects += tree.ok() && tree->is_object();
    }
  }
  benchmark::DoNotOptimize(objects);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TreePerChunk)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quilltap_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mb = static_cast<double>(recorded_stream().size()) / 1e6;
  // The name must carry the repetition count registered above; with another count the lookup gives
  // -1 and the row is left out.
  const double ms = reporter.cpu_ms("BM_StreamTranslator/repeats:5");
  const double tree = reporter.cpu_ms("BM_TreePerChunk/repeats:5");
  if (ms > 0 && tree > 0) {
    // Megabytes here are 10^6 bytes, so 10 MiB is about 10.49 MB: at 20 ms that is some 524 MB/s,
    // and the goal of 400 allows about 26 ms.
    const double rate = mb / (ms / 1000);
    char figure[64];
    char peer[96];
    std::snprintf(figure, sizeof figure, "%.0f MB/s", rate);
    std::snprintf(peer, sizeof peer, "a JSON tree per chunk alone %.0f MB/s", mb / (tree / 1000));
    quilltap_bench::print_row("stream translator alone, 10 MiB recorded stream (CPU time)", figure,
                              peer, rate / (mb / (tree / 1000)), ">= 400 MB/s", rate >= 400);
  }
  benchmark::Shutdown();
  return 0;
}
