/*
 * Checks that ProcReader turns the text files of a fake /proc into typed figures, and that a
 * missing file becomes an error status. Each test builds its own fixture and passes the fixture's
 * root to the reader, which adds the path below it. CPU load needs two reads of stat with a pause
 * between them, so those tests pass a callback that replaces the wait and can rewrite the file
 * meanwhile. The last test reads the machine's own /proc and therefore asks only for figures above
 * zero.
 */
#include "metrics/system_reader.h"

#include <gtest/gtest.h>

#include "proc_fixture.h"

namespace solbrane {
namespace {

TEST(ProcReader, ReadsLoadUptimeAndMemory) {
  const ProcFixture proc;
  ProcReader reader(proc.root());
  LoadAverages load;
  ASSERT_TRUE(reader.loadAverages(load).ok());
  EXPECT_DOUBLE_EQ(load.load1, 0.25);
  EXPECT_DOUBLE_EQ(load.load5, 0.5);
  EXPECT_DOUBLE_EQ(load.load15, 1.75);
  uint64_t uptime = 0;
  ASSERT_TRUE(reader.uptimeSeconds(uptime).ok());
  EXPECT_EQ(uptime, 86400u);
  MemoryFigures memory;
  ASSERT_TRUE(reader.memory(memory).ok());
  // 8388608 kB times 1024 is 2^33 bytes. The shift needs the 64-bit type, as the result does not
  // fit an int.
  EXPECT_EQ(memory.totalBytes, uint64_t{8} << 30);
  EXPECT_EQ(memory.availableBytes, uint64_t{2} << 30);
  EXPECT_DOUBLE_EQ(memory.usedPercent, 75.0);
}

TEST(ProcReader, DescribesOneProcessorPerPackage) {
  const ProcFixture proc;
  ProcReader reader(proc.root());
  std::vector<CpuDescription> cpus;
  ASSERT_TRUE(reader.cpuDescriptions(cpus).ok());
  // The four processor entries carry the physical ids 0, 0, 1, 1, so they fold into two
  // descriptions, while the logical count stays at four.
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].modelName, "Test CPU @ 2.40GHz");
  EXPECT_EQ(cpus[0].cores, 2);
  EXPECT_DOUBLE_EQ(cpus[0].mhz, 2400.0);
  EXPECT_EQ(cpus[0].cacheSizeBytes, 512 * 1024);
  EXPECT_EQ(cpus[0].flags, (std::vector<std::string>{"fpu", "vme", "sse2"}));
  int64_t logical = 0;
  ASSERT_TRUE(reader.logicalCpus(logical).ok());
  EXPECT_EQ(logical, 4);
}

TEST(ProcReader, MeasuresEachCpuBetweenTwoReadsOfStat) {
  const ProcFixture proc;
  std::chrono::milliseconds paused{0};
  ProcReader reader(proc.root(), [&](std::chrono::milliseconds span) {
    paused = span;
    proc.write("stat", ProcFixture::statText(30, 70));
  });
  std::vector<double> busy;
  ASSERT_TRUE(reader.cpuBusyPercents(std::chrono::seconds(1), busy).ok());
  // The reader hands over the span it was asked for, and the test spends no time waiting.
  EXPECT_EQ(paused, std::chrono::seconds(1));
  ASSERT_EQ(busy.size(), 2u);
  // 30 busy ticks out of 30 + 70 are 30 %; the large starting counts cancel out.
  EXPECT_DOUBLE_EQ(busy[0], 30.0);
  EXPECT_DOUBLE_EQ(busy[1], 0.0);  // no ticks at all counts as idle
}

TEST(ProcReader, MissingFilesAreErrors) {
  const ProcFixture proc;
  for (const char* name : {"loadavg", "uptime", "meminfo", "cpuinfo", "stat"}) proc.remove(name);
  ProcReader reader(proc.root(), [](std::chrono::milliseconds) {});
  LoadAverages load;
  uint64_t uptime = 0;
  MemoryFigures memory;
  std::vector<CpuDescription> cpus;
  std::vector<double> busy;
  int64_t logical = 0;
  EXPECT_FALSE(reader.loadAverages(load).ok());
  EXPECT_FALSE(reader.uptimeSeconds(uptime).ok());
  EXPECT_FALSE(reader.memory(memory).ok());
  EXPECT_FALSE(reader.cpuDescriptions(cpus).ok());
  EXPECT_FALSE(reader.logicalCpus(logical).ok());
  EXPECT_FALSE(reader.cpuBusyPercents(std::chrono::seconds(1), busy).ok());
  // The failed read left the caller's figures at their initial zero.
  EXPECT_EQ(memory.totalBytes, 0u);
}

TEST(ProcReader, TheRealMachineGivesFigures) {
  ProcReader reader("/", [](std::chrono::milliseconds) {});
  MemoryFigures memory;
  ASSERT_TRUE(reader.memory(memory).ok());
  EXPECT_GT(memory.totalBytes, 0u);
  int64_t logical = 0;
  ASSERT_TRUE(reader.logicalCpus(logical).ok());
  EXPECT_GT(logical, 0);
}

}  // namespace
}  // namespace solbrane
