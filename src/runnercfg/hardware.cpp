// The machine's measurement and the settings recommended for it.
#include "runnercfg/hardware.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/machine.h"
#include "diskusage/diskusage.h"

namespace wendrix::runnercfg {

namespace {

// The processors as counted when the process started.
const std::int64_t kProcessors = base::UsableProcessors();

}  // namespace

Hardware Detect(const std::string& work_dir) {
  Hardware hw;
  hw.CPUs = kProcessors;
  hw.MemoryMB = static_cast<std::int64_t>(base::PhysicalMemory() >> 20);
  std::string p = work_dir;
  while (!p.empty()) {
    if (auto space = diskusage::Usage(p)) {
      hw.DiskFree = static_cast<std::int64_t>(space->free >> 30);
      hw.DiskSize = static_cast<std::int64_t>(space->total >> 30);
      break;
    }
    std::string parent = std::filesystem::path(p).parent_path().string();
    if (parent == p) break;
    p = parent;
  }
  return hw;
}

Settings Recommend(const Hardware& hw) {
  Settings s = Defaults();
  const std::int64_t n = std::max<std::int64_t>(hw.CPUs, 1);
  const std::int64_t spare = n - 1;
  const std::int64_t by_cpu = std::max<std::int64_t>(1, spare / 2);
  const std::int64_t by_mem =
      hw.MemoryMB > 0 ? std::max<std::int64_t>(1, (hw.MemoryMB - 1024) / 2048) : 1;
  const std::int64_t by_disk = hw.DiskFree > 0 ? std::max<std::int64_t>(1, hw.DiskFree / 10) : 64;
  s.Concurrency = std::max<std::int64_t>(1, std::min({by_cpu, by_mem, by_disk, std::int64_t{8}}));
  const double per = std::max(1.0, double(spare) / double(s.Concurrency));
  s.CPUs = double(static_cast<std::int64_t>(per * 2)) / 2;
  if (hw.MemoryMB > 0) {
    std::int64_t mem = (hw.MemoryMB - 1024) / s.Concurrency;
    if (mem < 512) mem = 512;
    s.MemoryMB = mem & ~std::int64_t{0xff};
  }
  s.PidsLimit = 4096;
  if (hw.DiskFree > 0) {
    s.MaxImages = std::clamp<std::int64_t>(hw.DiskFree / 2, 5, 50);
    s.MaxDiskGB = std::max<std::int64_t>(5, hw.DiskFree * 6 / 10);
    s.PruneCacheGB = std::max<std::int64_t>(2, hw.DiskFree / 10);
  }
  return s;
}

nlohmann::ordered_json HardwareJSON(const Hardware& hw) {
  return nlohmann::ordered_json{{"CPUs", hw.CPUs},
                                {"MemoryMB", hw.MemoryMB},
                                {"DiskFree", hw.DiskFree},
                                {"DiskSize", hw.DiskSize}};
}

}  // namespace wendrix::runnercfg
