// The machine's own figures (load, uptime, processors, memory) behind a small interface, so that
// the metric collection can be tested on fixture files or a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace solbrane {

struct LoadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
};

// One processor package.
struct CpuDescription {
  std::string modelName;
  int64_t cores = 0;  // physical cores of the package
  double mhz = 0;
  int64_t cacheSizeBytes = 0;
  std::vector<std::string> flags;
};

struct MemoryFigures {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
  double usedPercent = 0;  // (total - available) / total × 100; 0 when total is 0
};

// Each read fills what it could and gives an error for what it could not: the caller decides
// whether partial figures are stored.
class SystemReader {
 public:
  virtual ~SystemReader() = default;
  virtual Status loadAverages(LoadAverages& out) = 0;
  virtual Status uptimeSeconds(uint64_t& out) = 0;
  virtual Status cpuDescriptions(std::vector<CpuDescription>& out) = 0;
  virtual Status logicalCpus(int64_t& out) = 0;
  // The busy percentage of every logical CPU over `interval`; blocks for it.
  virtual Status cpuBusyPercents(std::chrono::milliseconds interval, std::vector<double>& out) = 0;
  virtual Status memory(MemoryFigures& out) = 0;
};

// Linux, over <root>/proc. The pause between the two /proc/stat reads is injectable so that
// tests can change the fixture in between instead of sleeping.
class ProcReader final : public SystemReader {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  explicit ProcReader(const std::filesystem::path& root = "/", Pause pause = nullptr);

  Status loadAverages(LoadAverages& out) override;
  Status uptimeSeconds(uint64_t& out) override;
  Status cpuDescriptions(std::vector<CpuDescription>& out) override;
  Status logicalCpus(int64_t& out) override;
  Status cpuBusyPercents(std::chrono::milliseconds interval, std::vector<double>& out) override;
  Status memory(MemoryFigures& out) override;

 private:
  std::filesystem::path proc_;
  Pause pause_;
};

}  // namespace solbrane
