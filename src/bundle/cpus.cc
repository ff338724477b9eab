/*
 * Finds how many CPUs the process may keep busy: the size of its affinity mask, lowered to the
 * tightest cgroup CPU quota. Each line of /proc/self/cgroup names one of the process's cgroups,
 * and for those with CPU control the limit files are read from the cgroup's own directory up to
 * the mount point. A limit of 0 means "none" throughout, so a missing or malformed file adds no
 * limit and leaves those found elsewhere in force.
 */
#include "bundle/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace meshgather {

namespace {

bool ReadSmallFile(const std::string& path, std::string* out) { return !ReadWholeFile(path, out); }

// Takes a minus sign because cgroup version 1 writes a quota of -1 for "no limit"; CpusOf then
// turns the negative value into 0.
bool ParseCount(std::string_view s, long long* v) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return false;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  long long n = 0;
  for (char c : s) {
    // The bound is checked before the multiplication, so n never gets far past 10 * 2^50 and
    // cannot overflow.
    if (c < '0' || c > '9' || n > (1LL << 50)) return false;
    n = n * 10 + (c - '0');
  }
  *v = neg ? -n : n;
  return true;
}

// Whole CPUs for `quota` microseconds per `period`, rounded up; 0 for none.
int CpusOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // A quota of 150000 per 100000 gives (150000 + 99999) / 100000 = 2 CPUs.
  long long cpus = (quota + period - 1) / period;
  // Capped before the cast, so that a huge quota cannot wrap the int.
  return cpus > 1 << 20 ? 1 << 20 : static_cast<int>(cpus);
}

// "max 100000" or "<quota> <period>".
int CpuMaxLimit(const std::string& text) {
  std::istringstream ss(text);
  std::string quota, period;
  ss >> quota >> period;
  long long q = 0, p = 0;
  if (quota == "max" || !ParseCount(quota, &q) || !ParseCount(period, &p)) return 0;
  return CpusOf(q, p);
}

int CfsLimit(const std::string& dir) {
  std::string quota, period;
  long long q = 0, p = 0;
  if (!ReadSmallFile(dir + "/cpu.cfs_quota_us", &quota) ||
      !ReadSmallFile(dir + "/cpu.cfs_period_us", &period) || !ParseCount(quota, &q) ||
      !ParseCount(period, &p)) {
    return 0;
  }
  return CpusOf(q, p);
}

// The smallest non-zero limit of `dir` + `path` and each of its parents up
// to `dir` itself.
template <typename F>
int SmallestUpwards(const std::string& dir, std::string path, F limit_of) {
  int best = 0;
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // For "/a/b" this asks about dir/a/b, dir/a and then dir; a bare "/" has been stripped to ""
    // and asks about dir once.
    int l = limit_of(dir + path);
    if (l > 0 && (best == 0 || l < best)) best = l;
    if (path.empty()) return best;
    size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

void Keep(int* best, int l) {
  if (l > 0 && (*best == 0 || l < *best)) *best = l;
}

}  // namespace

int CgroupCpuLimit(const std::string& procSelfCgroup, const std::string& root) {
  int best = 0;
  std::istringstream lines(procSelfCgroup);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-ID:controller-list:cgroup-path
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string id = line.substr(0, a);
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    // Version 2 has a single line of the form "0::/path", with no controllers named.
    if (id == "0" && controllers.empty()) {
      auto cpu_max = [](const std::string& dir) {
        std::string text;
        return ReadSmallFile(dir + "/cpu.max", &text) ? CpuMaxLimit(text) : 0;
      };
      Keep(&best, SmallestUpwards(root, path, cpu_max));
      continue;
    }
    std::istringstream names(controllers);
    bool cpu = false;
    for (std::string n; std::getline(names, n, ',');) cpu = cpu || n == "cpu";
    if (!cpu) continue;
    // The controller is mounted under its own name or the joined list.
    for (const std::string& mount : {root + "/cpu", root + "/" + controllers}) {
      // A mount that does not exist yields 0, which Keep ignores.
      Keep(&best, SmallestUpwards(mount, path, CfsLimit));
    }
  }
  return best;
}

int UsableCpus() {
  int cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = CPU_COUNT(&set);
  } else {
    cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));  // more CPUs than a cpu_set_t holds
  }
  std::string cgroup;
  if (ReadSmallFile("/proc/self/cgroup", &cgroup)) {
    int limit = CgroupCpuLimit(cgroup, "/sys/fs/cgroup");
    if (limit > 0 && limit < cpus) cpus = limit;
  }
  return cpus < 1 ? 1 : cpus;
}

}  // namespace meshgather
