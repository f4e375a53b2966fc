// Memory figures of a live process from /proc, for the benchmarks that weigh a process:
// resident set now and at its peak (VmRSS, VmHWM from /proc/PID/status), and the
// proportional and unique set sizes from /proc/PID/smaps_rollup (Pss; Private_Clean +
// Private_Dirty as USS). VmRSS and VmHWM count every resident page of the shared libraries;
// Pss shares those pages out among the processes that map them, and USS leaves them out.
// smaps_rollup exists only while the process lives, so a peak of Pss or USS is the highest of
// samples taken while it runs.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace dovevav::bench {

struct ProcMemory {
  long rss_kib = 0, hwm_kib = 0, pss_kib = 0, uss_kib = 0;
};

// The figures of process `pid` ("self" for this one); false when it has gone.
inline bool ReadProcMemory(const std::string& pid, ProcMemory* m) {
  *m = ProcMemory();
  bool any = false;
  // Lines "Key:   1234 kB"; the first line of smaps_rollup names the address range instead.
  auto scan = [&](const std::string& file, auto&& take) {
    std::ifstream in("/proc/" + pid + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key;
      long value = 0;
      if (fields >> key >> value) take(key, value);
    }
  };
  scan("status", [&](const std::string& key, long value) {
    if (key == "VmRSS:") m->rss_kib = value;
    if (key == "VmHWM:") m->hwm_kib = value;
  });
  scan("smaps_rollup", [&](const std::string& key, long value) {
    if (key == "Pss:") {
      m->pss_kib = value;
      any = true;
    }
    if (key == "Private_Clean:" || key == "Private_Dirty:") m->uss_kib += value;
  });
  return any;
}

}  // namespace dovevav::bench
