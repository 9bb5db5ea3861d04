#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quilltap::fakes {

// A launcher whose programs are scripted answers: each known program prints its text at once
// and ends with its status; an unknown program cannot be started. Records every start.
class FakeProcessLauncher final : public platform::ProcessLauncher {
 public:
  struct Answer {
    std::string standard_output;
    std::string standard_error;
    int exit_code = 0;
    // When not empty, standard output is these reads, one per read call.
    std::vector<std::string> output_reads = {};
  };

  void add(std::string program, Answer answer) { answers_[std::move(program)] = std::move(answer); }

  Result<std::unique_ptr<platform::ChildProcess>> start(
      const platform::ProcessSpec& spec) override {
    std::lock_guard lock(mutex_);
    started_.push_back(spec);
    const auto it = answers_.find(spec.program);
    if (it == answers_.end()) {
      return make_error("os", "No such file or directory");
    }
    return std::unique_ptr<platform::ChildProcess>(new Child(it->second));
  }

  // The programs started so far, in order.
  std::vector<std::string> started_programs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& spec : started_) {
      out.push_back(spec.program);
    }
    return out;
  }
  std::vector<platform::ProcessSpec> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  class Child final : public platform::ChildProcess {
   public:
    explicit Child(Answer answer) : answer_(std::move(answer)) {}
    int id() const override { return 1; }
    Result<std::size_t> read(platform::OutputStream stream, std::span<char> buffer) override {
      if (stream == platform::OutputStream::standard_output && !answer_.output_reads.empty()) {
        if (next_read_ == answer_.output_reads.size()) {
          return std::size_t{0};
        }
        // A scripted read larger than the buffer is handed over in buffer-sized parts.
        const auto& chunk = answer_.output_reads[next_read_];
        const std::size_t n = std::min(buffer.size(), chunk.size() - read_offset_);
        std::memcpy(buffer.data(), chunk.data() + read_offset_, n);
        read_offset_ += n;
        if (read_offset_ == chunk.size()) {
          ++next_read_;
          read_offset_ = 0;
        }
        return n;
      }
      auto& text = stream == platform::OutputStream::standard_output ? answer_.standard_output
                                                                     : answer_.standard_error;
      auto& offset = stream == platform::OutputStream::standard_output ? out_offset_ : err_offset_;
      const std::size_t n = std::min(buffer.size(), text.size() - offset);
      std::memcpy(buffer.data(), text.data() + offset, n);
      offset += n;
      return n;
    }
    void close_stream(platform::OutputStream) override {}
    void cancel_reads() override {}
    Result<platform::ExitStatus> wait() override {
      return platform::ExitStatus{answer_.exit_code, std::nullopt};
    }
    Result<std::optional<platform::ExitStatus>> wait_for(std::chrono::milliseconds) override {
      return std::optional<platform::ExitStatus>(
          platform::ExitStatus{answer_.exit_code, std::nullopt});
    }
    void kill() override {}

   private:
    Answer answer_;
    std::size_t out_offset_ = 0;
    std::size_t err_offset_ = 0;
    std::size_t next_read_ = 0;
    std::size_t read_offset_ = 0;  // within output_reads[next_read_]
  };

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, Answer> answers_;
  std::vector<platform::ProcessSpec> started_;
};

}  // namespace quilltap::fakes
