// A console reporter that also keeps each benchmark's CPU time and wall-clock time per
// iteration, so that a benchmark's main() can print ratios against a baseline measured in the
// same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                times[r.benchmark_name()] = r.GetAdjustedCPUTime();
                real_times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;       // CPU time
    std::map<std::string, double> real_times;  // wall-clock time
};

}  // namespace kestrune::bench
