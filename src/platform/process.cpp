#include "platform/process.hpp"

#include "platform/child_runner.hpp"

namespace quilltap::platform {
namespace {

// After a kill, the streams get this long to report their end before the reads are cancelled.
constexpr std::chrono::milliseconds kKillGrace(1000);

}  // namespace

int ExitStatus::code_or_signal() const {
  if (code) {
    return *code;
  }
  return signal ? 128 + *signal : -1;
}

Result<CapturedOutput> run_and_capture(ProcessLauncher& launcher, const ProcessSpec& spec,
                                       std::chrono::milliseconds time_limit) {
  CapturedOutput out;
  ChildRunSettings settings;
  settings.time_limit = time_limit;
  // The output may stay open until the limit (a program the child started outside its group can
  // hold it), and a second past a kill at the limit; then what still holds it is killed.
  settings.output_grace = std::chrono::milliseconds(0);
  settings.kill_grace = kKillGrace;
  settings.kill_group_when_output_held = true;
  ChildOutput output;
  output.bytes = [&out](OutputStream stream, std::string_view bytes) {
    (stream == OutputStream::standard_output ? out.standard_output : out.standard_error)
        .append(bytes);
    return true;
  };
  auto run = run_child(launcher, spec, settings, output);
  if (!run.ok()) {
    return run.error();
  }
  if (run.value().status.ok()) {
    out.status = run.value().status.value();
  }
  out.timed_out = run.value().timed_out;
  return out;
}

}  // namespace quilltap::platform
