// Private to serve/. The server-side tables kubectl prints (meta.k8s.io/v1
// Table): the columns of each type and the cells of one object, as a
// Kubernetes API server fills them, every age measured from a given moment
// (the bundle's collection) instead of now.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

namespace meshgather {

struct TableColumn {
  const char* name;
  const char* type;
  const char* format;
  int priority;  // 1: shown with -o wide only
};

// The columns for objects of `group`/`plural`.
std::vector<TableColumn> TableColumns(std::string_view group, std::string_view plural);

// The cells of `obj` for those columns, into `cells` (an array). Sets
// `*completed` for pods that ended (Succeeded or Failed), which kubectl
// hides unless asked.
void TableCells(std::string_view group, std::string_view plural, const rapidjson::Value& obj,
                std::chrono::system_clock::time_point now, rapidjson::Value* cells,
                rapidjson::Document::AllocatorType& a, bool* completed);

// Go's duration.HumanDuration: "45s", "3m20s", "61m", "5h3m", "30h", "3d4h",
// "200d", "3y10d", "9y".
std::string HumanDuration(std::chrono::seconds d);
// The age of an RFC 3339 time at `now`; "<unknown>" when it does not parse.
std::string AgeAt(std::string_view timestamp, std::chrono::system_clock::time_point now);

}  // namespace meshgather
