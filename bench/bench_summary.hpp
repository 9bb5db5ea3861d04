#pragma once

// The closing table of a benchmark binary: each row compares a figure with its peer measured in
// the same run (the machines are shared and noisy, so only ratios within one run mean much).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quilltap_bench {

// Prints the runs as the console reporter does and keeps, for each benchmark, the median real
// time (or the only one) in milliseconds and its counters.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
        continue;
      }
      const std::string name = run.run_name.str();
      const double ms = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      ms_[name] = ms;
      cpu_ms_[name] = run.GetAdjustedCPUTime() *
                      benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                      benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [key, counter] : run.counters) {
        counters_[name][key] = counter.value;
      }
    }
  }

  // The median real time of `name` ("BM_X/1000/repeats:5", as the table shows it without the
  // aggregate suffix), or a negative value when it did not run.
  double ms(const std::string& name) const {
    const auto it = ms_.find(name);
    return it == ms_.end() ? -1.0 : it->second;
  }
  // The same in CPU time of the benchmark's thread (what the code costs on a loaded machine).
  double cpu_ms(const std::string& name) const {
    const auto it = cpu_ms_.find(name);
    return it == cpu_ms_.end() ? -1.0 : it->second;
  }
  double counter(const std::string& name, const std::string& key) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) {
      return -1.0;
    }
    const auto c = it->second.find(key);
    return c == it->second.end() ? -1.0 : c->second;
  }

 private:
  std::map<std::string, double> ms_;
  std::map<std::string, double> cpu_ms_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

// One line of the closing table: "what: figure (peer: ...) ratio R, goal G: met|not met".
inline void print_row(const std::string& what, const std::string& figure, const std::string& peer,
                      double ratio, const std::string& goal, bool met) {
  std::printf("ROW %s: %s | peer %s | ratio %.2f | goal %s: %s\n", what.c_str(), figure.c_str(),
              peer.c_str(), ratio, goal.c_str(), met ? "met" : "NOT met");
}

// This process's resident set and its peak since the last reset_peak_rss(), in bytes (Linux
// /proc; 0 elsewhere).
inline double rss_field_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == field + ":") {
      double kb = 0;
      status >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return 0;
}
inline double rss_bytes() { return rss_field_bytes("VmRSS"); }
inline double peak_rss_bytes() { return rss_field_bytes("VmHWM"); }
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace quilltap_bench
