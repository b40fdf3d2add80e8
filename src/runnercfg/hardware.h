// The machine a runner works on (hardware.cpp): its processors, memory and the free and total
// space of the work folder's disk, and the settings that fit them, proposed on the runner panel.
// Uses base, diskusage and the settings record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "runnercfg/settings.h"

namespace wendrix::runnercfg {

// In whole units; 0 where nothing could be measured.
struct Hardware {
  std::int64_t CPUs = 0;      // Logical processors usable by the process.
  std::int64_t MemoryMB = 0;  // Total physical memory in MiB.
  std::int64_t DiskFree = 0;  // GiB of the work folder's file system the process may still use.
  std::int64_t DiskSize = 0;  // GiB of that file system in all.
};

// Measures the machine, its processors as base::UsableProcessors() counted when the process
// started; a work folder that does not exist yet is measured on its nearest existing parent.
// Never fails.
Hardware Detect(const std::string& work_dir);
// The settings that suit the machine: about two processors and 2 GiB per job, one processor and
// 1 GiB kept for the host, some 10 GiB of disk per job, at most 8 jobs.
Settings Recommend(const Hardware& hw);

// {"CPUs", "MemoryMB", "DiskFree", "DiskSize"}, in the record's order.
nlohmann::ordered_json HardwareJSON(const Hardware& hw);

}  // namespace wendrix::runnercfg
