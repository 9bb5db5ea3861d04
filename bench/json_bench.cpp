// Reading a 1 MiB conversation file into its record and writing it back (our reader, binder and
// writer) beside nlohmann::json parse + dump(2) of the same bytes, in one run. Goals: ours at
// least 1.5x faster; peak heap of one read + write no more than 3x the file size. After the
// table it prints the speed ratio and the peak heap of each side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "records/conversation.hpp"

// ---- Heap accounting: every plain operator new/delete of the process goes through here. --------

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Each block carries its size in front, padded to keep the block maximally aligned.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) {
    throw std::bad_alloc();
  }
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  void* raw = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using quilltap::records::Conversation;
using quilltap::records::TranscriptEntry;

constexpr std::size_t kTargetBytes = 1 << 20;

// Texts as agents and users write them: code, quotes and line breaks to escape, Chinese.
std::string message_text(std::mt19937& rng, int i) {
  static const std::vector<std::string> pieces = {
      "Refactor the parser so that it reports the position of the first fault. ",
      "```cpp\nint main() {\n  std::printf(\"%d\\n\", 42);\n  return 0;\n}\n```\n",
      "好的，我会先阅读代码，然后修改配置文件。",
      "The test \"LoadRules\" failed:\n\tExpected: 2\n\t  Actual: 3\n",
      "C:\\Users\\dev\\project\\src\\main.rs ",
      "Done. 已完成所有修改，共 3 个文件。\n",
      "- step one\n- step two\n- step three\n",
  };
  std::string text;
  const int count = 2 + static_cast<int>(rng() % (i % 2 ? 12 : 4));
  for (int p = 0; p < count; ++p) {
    text += pieces[rng() % pieces.size()];
  }
  return text;
}

// A conversation file of at least 1 MiB, pretty, as the store writes it.
const std::string& conversation_file() {
  static const std::string file = [] {
    std::mt19937 rng(20260105);
    Conversation c;
    c.id = "conv_1a2b3c4d";
    c.agent_id = "claude-code";
    c.title = "重构 JSON 读取器";
    c.title_source = "auto";
    c.created_at_ms = 1767605400000;
    c.updated_at_ms = 1767605400000;
    c.model_override = "claude-sonnet-4";
    c.latest_command_id = "cmd_9f8e7d6c";
    // A rough size per message, then the exact text once it is near the target.
    std::size_t rough = 0;
    std::string text;
    for (int i = 0; text.size() < kTargetBytes; ++i) {
      TranscriptEntry m{"msg_" + std::to_string(10000000 + i),
                        i % 2 ? "assistant" : "user",
                        message_text(rng, i),
                        i % 2 ? std::nullopt : std::optional<std::string>("ios"),
                        "cmd_" + std::to_string(20000000 + i / 2),
                        1767605400000ULL + static_cast<std::uint64_t>(i) * 1000};
      rough += m.text.size() + 160;
      c.messages.push_back(std::move(m));
      if (rough > kTargetBytes * 8 / 10) {
        text = quilltap::records::write_conversation_file(c);
      }
    }
    return text;
  }();
  return file;
}

// Peak heap above what was live before, over one call of `step`.
template <class Step>
std::size_t peak_heap_of(Step&& step) {
  const std::size_t base = g_live.load();
  g_peak.store(base);
  step();
  return g_peak.load() - base;
}

void report_memory(benchmark::State& state, std::size_t peak) {
  const double file = static_cast<double>(conversation_file().size());
  state.counters["file_bytes"] = file;
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_file"] = static_cast<double>(peak) / file;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(file));
}

void ours_once(const std::string& file) {
  auto record = quilltap::records::parse_conversation(file);
  if (!record) {
    std::fprintf(stderr, "read failed: %s\n", record.error().message.c_str());
    std::abort();
  }
  std::string out = quilltap::records::write_conversation_file(*record);
  benchmark::DoNotOptimize(out.data());
}

void nlohmann_once(const std::string& file) {
  std::string out = nlohmann::json::parse(file).dump(2);
  benchmark::DoNotOptimize(out.data());
}

// Our reader into a json::Value and our pretty writer: the untyped path, for reference.
void ours_value_once(const std::string& file) {
  auto value = quilltap::json::parse_value(file);
  if (!value) {
    std::abort();
  }
  std::string out = quilltap::json::write_pretty(*value);
  benchmark::DoNotOptimize(out.data());
}

template <void (*Once)(const std::string&)>
void BM_ReadWrite(benchmark::State& state) {
  const std::string& file = conversation_file();
  for (auto _ : state) {
    Once(file);
  }
  report_memory(state, peak_heap_of([&] { Once(file); }));
}

BENCHMARK(BM_ReadWrite<ours_once>)
    ->Name("ours_record_read_write")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadWrite<nlohmann_once>)
    ->Name("nlohmann_parse_dump")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadWrite<ours_value_once>)
    ->Name("ours_value_read_write")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median of each benchmark for the summary lines.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const Run* ours = find("ours_record_read_write");
    const Run* theirs = find("nlohmann_parse_dump");
    if (ours == nullptr || theirs == nullptr) {
      return;
    }
    const double file = static_cast<double>(conversation_file().size());
    std::printf("\nfile: %.0f bytes (%.2f MiB)\n", file, file / (1 << 20));
    std::printf(
        "median read + write: ours %.2f ms, nlohmann %.2f ms -> ours is %.2fx faster "
        "(goal >= 1.5x)\n",
        ours->GetAdjustedRealTime(), theirs->GetAdjustedRealTime(),
        theirs->GetAdjustedRealTime() / ours->GetAdjustedRealTime());
    for (const Run* run : {ours, theirs, find("ours_value_read_write")}) {
      if (run == nullptr) {
        continue;
      }
      const double peak = run->counters.at("peak_heap_bytes").value;
      std::printf(
          "peak heap of one read + write, %s: %.0f bytes = %.2fx the file (goal <= 3x "
          "for ours)\n",
          run->run_name.function_name.c_str(), peak, peak / file);
    }
  }

 private:
  const Run* find(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? nullptr : &it->second;
  }

  std::map<std::string, Run> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
