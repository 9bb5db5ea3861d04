// Appending one message with 100, 1,000 and 10,000 stored conversations as the application
// wires the store (median time and bytes written per append; index.json is written by the
// store's thread), beside one durable atomic write of a file of the same size (the floor: a
// message is on disk before the append returns) and beside the store writing index.json at
// once. One prompt in a 50 MB conversation (acknowledged, and its whole cycle with the answer)
// with the resident memory it adds, beside one durable write of the 50 MB file. Opening a store
// of 1,000 conversations of 50 messages. The whole prompt as the application runs it: submitted
// to the message pipeline until the run worker has stored the answer of a real agent process
// and ended the run. Goals: <= 8 ms per append at 1,000 and the same at 10,000; a prompt in
// 50 MB <= 0.3 s, adding no more than 0.2x the file in memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "bench_summary.hpp"
#include "conversations/conversation_store.hpp"
#include "lan/api_state.hpp"
#include "lan/message_pipeline.hpp"
#include "platform/files.hpp"
#include "records/conversation.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;

std::string fmt_ms(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms", ms);
  return buf;
}
using quilltap::conversations::conversation_store::Background;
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
  const auto background = state.range(1) != 0 ? Background::kWorker : Background::kNone;
  const fs::path folder = fresh_folder("append");
  seed(folder, count - 1, 10);
  CountingFileOps ops;
  {
    ConversationStore store(folder, quilltap::util::system_clock(), ops, background);
    const std::string id =
        store.create_conversation("codex", std::nullopt, std::nullopt).value().id;
    ops.bytes = 0;
    std::uint64_t appends = 0;
    for (auto _ : state) {
      (void)store.append_conversation_message(id, "user", "one more prompt for the agent",
                                              std::nullopt, std::nullopt);
      ++appends;
    }
    state.counters["bytes_per_append"] =
        benchmark::Counter(static_cast<double>(ops.bytes) / static_cast<double>(appends));
  }  // the store's thread has written its last index.json
  fs::remove_all(folder);
}
// Second argument: 1 = the application's store (index.json written later by its thread),
// 0 = index.json rewritten by every append.
BENCHMARK(BM_AppendMessage)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor of an append: one durable atomic write (temp file, fsync, rename, folder fsync) of
// `range(0)` bytes.
void BM_DurableWrite(benchmark::State& state) {
  const fs::path folder = fresh_folder("floor");
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!quilltap::platform::write_file_atomic(folder / "floor.json", text)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_DurableWrite)
    ->Arg(8 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

constexpr std::size_t kBigFileBytes = 50u * 1000 * 1000;

// One conversation whose file is about 50 MB: 25,000 messages of 2 KB.
fs::path seed_big(const fs::path& folder, std::string* text_out) {
  Conversation c;
  c.id = "conv_0b16b16b";
  c.agent_id = "claude-code";
  c.title = "a long one";
  c.title_source = "auto";
  c.created_at_ms = 1767605400000;
  c.updated_at_ms = c.created_at_ms;
  const std::string text(1900, 'y');
  for (int m = 0; static_cast<std::size_t>(m) * 2000 < kBigFileBytes; ++m) {
    c.messages.push_back(TranscriptEntry{"msg_" + std::to_string(m), m % 2 ? "assistant" : "user",
                                         text, std::nullopt, "cmd_12345678", c.created_at_ms});
  }
  const std::string file = quilltap::records::write_conversation_file(c);
  std::ofstream(folder / (c.id + ".json")) << file;
  if (text_out != nullptr) {
    *text_out = file;
  }
  return folder / (c.id + ".json");
}

// One prompt in the 50 MB conversation as the LAN API and the run worker make it: the target's
// lookup, the prompt stored with its run id (acknowledged here, range(0) == 0), and also the
// run's end: the lookup of its model, the answer and the id cleared in one write as the run
// worker stores them (range(0) == 2), or in two writes (range(0) == 1, as it did before).
void BM_PromptIn50MB(benchmark::State& state) {
  const bool whole_cycle = state.range(0) != 0;
  const bool one_end_write = state.range(0) == 2;
  const fs::path folder = fresh_folder("big");
  const fs::path file = seed_big(folder, nullptr);
  const double file_bytes = static_cast<double>(fs::file_size(file));
  double rest = 0;
  double peak_growth = 0;
  {
    ConversationStore store(folder, quilltap::util::system_clock(),
                            quilltap::platform::real_file_ops(), Background::kWorker);
    const std::string id = "conv_0b16b16b";
    benchmark::DoNotOptimize(store.find_conversation_summary(id));
    rest = quilltap_bench::rss_bytes();
    quilltap_bench::reset_peak_rss();
    int n = 0;
    for (auto _ : state) {
      const std::string command = "cmd_" + std::to_string(10000000 + n++);
      benchmark::DoNotOptimize(store.find_conversation_summary(id));
      (void)store.append_conversation_prompt(id, "one more prompt for the agent", std::nullopt,
                                             command);
      if (one_end_write) {
        benchmark::DoNotOptimize(store.find_conversation_summary(id));
        (void)store.append_run_end(id, "assistant", "the answer", command);
      } else if (whole_cycle) {
        benchmark::DoNotOptimize(store.find_conversation_summary(id));
        (void)store.append_conversation_message(id, "assistant", "the answer", std::nullopt,
                                                command);
        store.clear_latest_command_id(id, command);
      }
    }
    peak_growth = quilltap_bench::peak_rss_bytes() - rest;
  }
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["rest_RSS_MB"] = rest / 1e6;
  state.counters["peak_growth_x_file"] = peak_growth / file_bytes;
  fs::remove_all(folder);
}
BENCHMARK(BM_PromptIn50MB)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

// The whole prompt in the 50 MB conversation as the application runs it: the message pipeline
// settles the conversation, stores the prompt with its run id and queues the run (the reply is
// ready here: the counter ack_ms); the run worker starts the agent (a real child process that
// prints one line), stores its answer and ends the run. Timed until the command is completed
// and the conversation holds the answer with its run id cleared.
void BM_WholePromptIn50MB(benchmark::State& state) {
  namespace lan = quilltap::lan;
  const fs::path data = fresh_folder("whole");
  const fs::path folder = data / "conversations";
  fs::create_directories(folder);
  const fs::path file = seed_big(folder, nullptr);
  const double file_bytes = static_cast<double>(fs::file_size(file));
  const fs::path agent = data / "agent.sh";
  std::ofstream(agent) << "#!/bin/sh\necho 'the answer'\n";
  fs::permissions(agent, fs::perms::owner_all);
  const std::string id = "conv_0b16b16b";

  std::mutex mutex;
  std::condition_variable changed;
  quilltap::shell::EventSink sink = [&](std::string_view, const quilltap::json::Value&) {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  };
  auto& clock = quilltap::util::system_clock();
  double rest = 0;
  double peak_growth = 0;
  double ack_ms = 0;
  {
    auto store = std::make_shared<ConversationStore>(
        folder, clock, quilltap::platform::real_file_ops(), Background::kWorker);
    lan::api_state::ApiStores stores{
        lan::pairing_store::load_pairing_store_at(data / "pairing.json", clock),
        std::make_shared<quilltap::conversations::approval_gate::ApprovalGate>(
            data / "approval.json", clock),
        std::make_shared<quilltap::providers::model_prefs::ModelPrefs>(data / "models.json", clock),
        std::make_shared<quilltap::providers::workdir_prefs::WorkdirPrefs>(data / "workdirs.json",
                                                                           clock),
        store,
    };
    lan::api_state::ApiState api = lan::api_state::make_api_state(
        {"dev-1", "2026-01-01T00:00:00+00:00"}, "127.0.0.1", std::move(stores), sink, {});
    api.agents.set({{"claude-code", "Claude Code", agent.string(), "1.0.0", true, true}});
    const auto before = store->find_conversation_summary(id);
    rest = quilltap_bench::rss_bytes();
    quilltap_bench::reset_peak_rss();
    std::uint64_t messages = before ? before->message_count : 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const auto outcome = lan::message_pipeline::process_message(
          api, "one more prompt for the agent", id, std::nullopt, std::nullopt);
      ack_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
      const auto* reply = std::get_if<quilltap::records::ApiReply>(&outcome);
      if (reply == nullptr || !reply->command_id) {
        state.SkipWithError("prompt refused");
        break;
      }
      const std::string command = *reply->command_id;
      const auto ended = [&] {
        const auto status = api.commands->find(command);
        const auto summary = store->find_conversation_summary(id);
        return status && status->status == "completed" && summary &&
               summary->latest_command_id != command && summary->message_count == messages + 2;
      };
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(60), ended)) {
        state.SkipWithError("the run did not end");
        break;
      }
      messages += 2;
    }
    peak_growth = quilltap_bench::peak_rss_bytes() - rest;
  }
  state.counters["file_MB"] = file_bytes / 1e6;
  state.counters["rest_RSS_MB"] = rest / 1e6;
  state.counters["peak_growth_x_file"] = peak_growth / file_bytes;
  state.counters["ack_ms"] = ack_ms / static_cast<double>(state.iterations());
  fs::remove_all(data);
}
BENCHMARK(BM_WholePromptIn50MB)->Iterations(5)->Unit(benchmark::kMillisecond);

// The floor of a prompt there: one durable atomic write of the 50 MB file.
void BM_DurableWrite50MB(benchmark::State& state) {
  const fs::path folder = fresh_folder("bigfloor");
  std::string text;
  seed_big(folder, &text);
  for (auto _ : state) {
    if (!quilltap::platform::write_file_atomic(folder / "floor.json", text)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_DurableWrite50MB)->Iterations(5)->Unit(benchmark::kMillisecond);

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quilltap_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto row = [&](const std::string& what, const std::string& name, double goal_ms,
                       const std::string& peer_name, const std::string& peer_what) {
    const double ms = reporter.ms(name);
    const double peer = reporter.ms(peer_name);
    if (ms < 0 || peer < 0) {
      return;
    }
    quilltap_bench::print_row(what, fmt_ms(ms), peer_what + " " + fmt_ms(peer), ms / peer,
                              "<= " + fmt_ms(goal_ms), ms <= goal_ms);
  };
  row("append one message, 1,000 conversations", "BM_AppendMessage/1000/1/repeats:5", 8,
      "BM_DurableWrite/8192/repeats:5", "one durable 8 KiB write");
  row("append one message, 10,000 conversations", "BM_AppendMessage/10000/1/repeats:5", 8,
      "BM_AppendMessage/1000/1/repeats:5", "the same at 1,000");
  row("append one message, 1,000, index at once (before)", "BM_AppendMessage/1000/0/repeats:5", 8,
      "BM_AppendMessage/1000/1/repeats:5", "index later");
  row("one prompt in a 50 MB conversation, acknowledged", "BM_PromptIn50MB/0/iterations:5", 300,
      "BM_DurableWrite50MB/iterations:5", "one durable write of the file");
  row("one prompt in a 50 MB conversation, with its answer", "BM_PromptIn50MB/2/iterations:5", 300,
      "BM_DurableWrite50MB/iterations:5", "one durable write of the file");
  row("one prompt in a 50 MB conversation, with its answer in two writes (before)",
      "BM_PromptIn50MB/1/iterations:5", 300, "BM_PromptIn50MB/2/iterations:5", "in one write");
  row("one prompt in a 50 MB conversation, submitted until its run has ended",
      "BM_WholePromptIn50MB/iterations:5", 300, "BM_DurableWrite50MB/iterations:5",
      "one durable write of the file");
  for (const char* name : {"BM_PromptIn50MB/0/iterations:5", "BM_PromptIn50MB/2/iterations:5",
                           "BM_WholePromptIn50MB/iterations:5"}) {
    const double growth = reporter.counter(name, "peak_growth_x_file");
    if (growth >= 0) {
      std::printf(
          "ROW memory of %s: resting %.0f MB for a %.0f MB file, peak growth %.2fx the file"
          " | goal growth <= 0.2x: %s\n",
          name, reporter.counter(name, "rest_RSS_MB"), reporter.counter(name, "file_MB"), growth,
          growth <= 0.2 ? "met" : "NOT met");
    }
  }
  benchmark::Shutdown();
  return 0;
}
