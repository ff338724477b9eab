// Private to report/. The state of the mesh namespace's pods, read from the
// pod list: phase, ready containers, restarts, each container's waiting
// reason and last termination, node, age at collection; and the problems
// those say, in plain words.
#pragma once

#include <vector>

#include <rapidjson/document.h>

#include "report/facts.h"

namespace meshgather::report {

// One pod object of the list; `collected` is the collection's start.
PodFacts AnalyzePod(const rapidjson::Value& pod, Time collected);

// The pods with problems first, then by restarts and name; cut to kTopPods.
PodsFacts SummarizePods(std::vector<PodFacts> pods);

}  // namespace meshgather::report
