// How many CPUs the process may keep busy: what its CPU affinity allows,
// cut down by a cgroup CPU quota (inside a container, the usual limit).
// Private to bundle/ and its tests and benchmarks.
#pragma once

#include <string>

namespace meshgather {

// The number of CPUs the process may use, at least 1.
int UsableCpus();

// The CPU limit that the cgroups in `procSelfCgroup` (the text of
// /proc/self/cgroup) put on the process, as whole CPUs rounded up, read
// below the cgroup file system mounted at `root`; 0 when there is none.
// Version 2 reads cpu.max, version 1 cpu.cfs_quota_us and
// cpu.cfs_period_us; every cgroup from the process's own up to the root
// counts, and the smallest limit wins.
int CgroupCpuLimit(const std::string& procSelfCgroup, const std::string& root);

}  // namespace meshgather
