// Private to report/. The run's own log (the entry `logs`): its lines read
// as records, the settings the run logged, and each ERROR with the step it
// belongs to and what it cost the bundle.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reader/run_log.h"
#include "report/facts.h"

namespace meshgather::report {

// What the rest of the bundle says, for telling what an error cost.
struct BundleIndex {
  std::set<std::string> entries;  // every entry name
  std::string meshNamespace;
  // The mesh namespace's pods in list order, each with its containers.
  std::vector<std::pair<std::string, std::vector<std::string>>> podContainers;
  // False when the bundle had more names than were kept.
  bool complete = true;
};

class RunLogAnalyzer {
 public:
  void Feed(std::string_view bytes);
  void Finish();
  // The facts, with each error's cost worked out against `index`; also fills
  // the settings, times and mesh namespace of `info`.
  RunFacts Facts(const BundleIndex& index, BundleInfo* info);

 private:
  void Line(std::string_view line);

  std::string carry_;
  RunFacts run_;
  std::string step_ = "start of the run";
  struct Pending {
    RunError error;
    RunLogRecord line;
  };
  std::vector<Pending> errors_;
  std::vector<Setting> settings_;
  std::string started_, completed_, mesh_namespace_;
  bool analyze_ran_ = false;
};

}  // namespace meshgather::report
