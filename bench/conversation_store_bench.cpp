// Appending one message with 100, 1,000 and 10,000 stored conversations (median time and bytes
// written per append, index rewrite and syncs included), and opening a store of 1,000
// conversations of 50 messages. Goals: <= 10 ms per append at 1,000; <= 50 ms to open.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "conversations/conversation_store.hpp"
#include "platform/files.hpp"
#include "records/conversation.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using quilltap::conversations::conversation_store::ConversationStore;
using quilltap::records::Conversation;
using quilltap::records::TranscriptEntry;

// Counts the bytes the store hands to the file layer.
class CountingFileOps final : public quilltap::platform::FileOps {
 public:
  std::atomic<std::uint64_t> bytes{0};
  int create_exclusive(const fs::path& p, int& fd) override {
    return real().create_exclusive(p, fd);
  }
  int write_all(int fd, std::string_view b) override {
    bytes += b.size();
    return real().write_all(fd, b);
  }
  int sync(int fd) override { return real().sync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
  int remove(const fs::path& p) override { return real().remove(p); }
  int sync_folder(const fs::path& f) override { return real().sync_folder(f); }

 private:
  static quilltap::platform::FileOps& real() { return quilltap::platform::real_file_ops(); }
};

fs::path fresh_folder(const std::string& name) {
  std::random_device rd;
  const fs::path folder =
      fs::temp_directory_path() / ("quilltap-bench-" + name + "-" + std::to_string(rd()));
  fs::create_directories(folder);
  return folder;
}

// Writes `count` conversation files of `messages` messages each.
void seed(const fs::path& folder, int count, int messages) {
  for (int i = 0; i < count; ++i) {
    Conversation c;
    c.id = "conv_" + std::to_string(10000000 + i);
    c.agent_id = "claude-code";
    c.title = "Conversation " + std::to_string(i);
    c.title_source = "auto";
    c.created_at_ms = 1767605400000 + i;
    c.updated_at_ms = c.created_at_ms;
    for (int m = 0; m < messages; ++m) {
      c.messages.push_back(TranscriptEntry{"msg_" + std::to_string(m), m % 2 ? "assistant" : "user",
                                           std::string(200, 'x'), std::nullopt, "cmd_12345678",
                                           c.created_at_ms});
    }
    std::ofstream(folder / (c.id + ".json")) << quilltap::records::write_conversation_file(c);
  }
}

void BM_AppendMessage(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const fs::path folder = fresh_folder("append");
  seed(folder, count - 1, 10);
  CountingFileOps ops;
  ConversationStore store(folder, quilltap::util::system_clock(), ops);
  const std::string id = store.create_conversation("codex", std::nullopt, std::nullopt).id;
  ops.bytes = 0;
  std::uint64_t appends = 0;
  for (auto _ : state) {
    store.append_conversation_message(id, "user", "one more prompt for the agent", std::nullopt,
                                      std::nullopt);
    ++appends;
  }
  state.counters["bytes_per_append"] =
      benchmark::Counter(static_cast<double>(ops.bytes) / static_cast<double>(appends));
  fs::remove_all(folder);
}
BENCHMARK(BM_AppendMessage)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The index text alone (no file work), for the CPU share of an append.
void BM_WriteIndexText(benchmark::State& state) {
  std::vector<quilltap::records::ConversationSummary> summaries;
  for (int i = 0; i < 1000; ++i) {
    Conversation c;
    c.id = "conv_" + std::to_string(10000000 + i);
    c.agent_id = "claude-code";
    c.title = "Conversation " + std::to_string(i);
    summaries.push_back(quilltap::records::conversation_summary(c));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(quilltap::records::write_conversation_index(summaries));
  }
}
BENCHMARK(BM_WriteIndexText)->Unit(benchmark::kMillisecond);

void BM_OpenStore(benchmark::State& state) {
  const fs::path folder = fresh_folder("open");
  seed(folder, 1000, 50);
  for (auto _ : state) {
    ConversationStore store(folder, quilltap::util::system_clock());
    benchmark::DoNotOptimize(store.find_conversation("conv_10000000"));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
