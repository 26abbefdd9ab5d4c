// A fake /proc under a temporary root, for the reader and the collection.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace solbrane {

class ProcFixture {
 public:
  ProcFixture() {
    std::filesystem::create_directories(root_.path() / "proc");
    write("loadavg", "0.25 0.50 1.75 1/123 4567\n");
    write("uptime", "86400.73 170000.10\n");
    write("meminfo",
          "MemTotal:        8388608 kB\nMemFree:          100000 kB\n"
          "MemAvailable:    2097152 kB\nBuffers:            1000 kB\n");
    // Two packages of two cores each, one thread per core.
    std::string cpuinfo;
    for (int cpu = 0; cpu < 4; ++cpu) {
      cpuinfo += "processor\t: " + std::to_string(cpu) +
                 "\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.40GHz\n"
                 "cpu MHz\t\t: 2400.000\ncache size\t: 512 KB\nphysical id\t: " +
                 std::to_string(cpu / 2) + "\ncpu cores\t: 2\nflags\t\t: fpu vme sse2\n\n";
    }
    write("cpuinfo", cpuinfo);
    write("stat", statText(0, 0));
  }

  // /proc/stat after `busy` busy and `idle` idle ticks on cpu0 and none on cpu1.
  static std::string statText(int busy, int idle) {
    return "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 " + std::to_string(1000 + busy) + " 0 0 " +
           std::to_string(5000 + idle) +
           " 0 0 0 0 0 0\ncpu1 1000 0 0 5000 0 0 0 0 0 0\n"
           "intr 1 2 3\n";
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root_.path() / "proc" / name, std::ios::trunc) << text;
  }
  void remove(const std::string& name) const {
    std::filesystem::remove(root_.path() / "proc" / name);
  }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
};

}  // namespace solbrane
