/*
 * Turns the text files under <root>/proc into load, uptime, processor and memory figures. Each
 * read opens its file afresh, cuts the text into lines, fields or key/value blocks, and converts
 * the pieces it needs; no figures are kept between calls. The cutting helpers return views into
 * the text they were given, so that text has to outlive them. CPU load is the one figure that
 * needs two reads, with the pause in between, because the kernel's counters only ever give totals.
 */
#include "metrics/system_reader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "core/file_io.h"
#include "core/number_text.h"
#include "core/text.h"

namespace solbrane {
namespace {

// The blank-separated fields of a line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  // Runs of blanks count as one separator and blanks at either end give no field, so the result
  // holds no empty strings and is empty for a blank line.
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Blank lines inside the text are kept, since cpuBlocks needs them as separators, but a final line
// feed adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<double> realOf(std::string_view text) { return wholeNumber<double>(text); }

std::optional<uint64_t> countOf(std::string_view text) { return wholeNumber<uint64_t>(text); }

Error readError(const std::filesystem::path& file, std::string_view what) {
  return Error{"read " + file.string() + ": " + std::string(what)};
}

// The "key : value" pairs of one /proc/cpuinfo block.
using CpuBlock = std::map<std::string, std::string, std::less<>>;

// A blank line or one without a colon closes the current block. It opens a new one only if the
// current block has entries, so several such lines in a row leave no empty blocks. When a key
// repeats within a block, emplace keeps the first value.
std::vector<CpuBlock> cpuBlocks(std::string_view text) {
  std::vector<CpuBlock> blocks(1);
  for (std::string_view line : linesOf(text)) {
    const size_t colon = line.find(':');
    if (trimWhiteSpace(line).empty() || colon == std::string_view::npos) {
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    blocks.back().emplace(std::string(trimWhiteSpace(line.substr(0, colon))),
                          std::string(trimWhiteSpace(line.substr(colon + 1))));
  }
  // The block opened last is still empty when the text ends in a separator or has no pairs at all;
  // empty text therefore gives no blocks.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// The result points into the block or into the fallback's text, so it must be copied before either
// goes away.
std::string_view fieldOr(const CpuBlock& block, std::string_view key,
                         std::string_view fallback = {}) {
  const auto found = block.find(key);
  return found == block.end() ? fallback : std::string_view(found->second);
}

// "512 KB" as bytes; a bare number counts as kilobytes, as /proc writes it.
int64_t cacheBytes(std::string_view text) {
  const std::vector<std::string_view> fields = fieldsOf(text);
  if (fields.empty()) return 0;
  const std::optional<uint64_t> size = countOf(fields[0]);
  if (!size) return 0;
  // "512 KB" gives 512 × 1024 = 524288 and "8 MB" gives 8 × 1048576 = 8388608; a unit not matched
  // below also counts as kilobytes.
  int64_t unit = 1024;
  if (fields.size() > 1 && (fields[1] == "MB" || fields[1] == "M")) unit = int64_t{1} << 20;
  if (fields.size() > 1 && (fields[1] == "B")) unit = 1;
  return static_cast<int64_t>(*size) * unit;
}

struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};

// The per-CPU lines "cpuN ..." of /proc/stat, in order.
Status readCpuTimes(const std::filesystem::path& file, std::vector<CpuTimes>& out) {
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  out.clear();
  for (std::string_view line : linesOf(text.value())) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    // The length test drops the "cpu" line that sums all processors, which would otherwise be
    // taken for one more CPU.
    if (fields.empty() || fields[0].size() <= 3 || !fields[0].starts_with("cpu")) continue;
    CpuTimes times;
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const uint64_t ticks = countOf(fields[i]).value_or(0);
      times.total += ticks;
      // Waiting for I/O counts as idle time: "cpu0 100 0 50 800 50 0 0 0" gives total 1000 and
      // idle 850.
      if (i == 4 || i == 5) times.idle += ticks;
    }
    out.push_back(times);
  }
  if (out.empty()) return readError(file, "no per-CPU lines");
  return success();
}

}  // namespace

ProcReader::ProcReader(const std::filesystem::path& root, Pause pause)
    : proc_(root / "proc"), pause_(std::move(pause)) {
  // Tests the member, because the parameter has already been moved from.
  if (!pause_) pause_ = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
}

Status ProcReader::loadAverages(LoadAverages& out) {
  const std::filesystem::path file = proc_ / "loadavg";
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  const std::vector<std::string_view> fields = fieldsOf(trimWhiteSpace(text.value()));
  if (fields.size() < 3) return readError(file, "fewer than three load averages");
  const std::optional<double> one = realOf(fields[0]);
  const std::optional<double> five = realOf(fields[1]);
  const std::optional<double> fifteen = realOf(fields[2]);
  // Filled before the check, so that one bad number costs only itself: it reads as 0 beside the
  // two good ones, and the caller still gets the error.
  out = {one.value_or(0), five.value_or(0), fifteen.value_or(0)};
  if (!one || !five || !fifteen) return readError(file, "a load average is not a number");
  return success();
}

Status ProcReader::uptimeSeconds(uint64_t& out) {
  const std::filesystem::path file = proc_ / "uptime";
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  const std::vector<std::string_view> fields = fieldsOf(trimWhiteSpace(text.value()));
  const std::optional<double> seconds = fields.empty() ? std::nullopt : realOf(fields[0]);
  // The sign is checked before the cast below, since converting a negative double to an unsigned
  // type is undefined.
  if (!seconds || *seconds < 0) return readError(file, "no uptime");
  out = static_cast<uint64_t>(std::floor(*seconds));
  return success();
}

Status ProcReader::cpuDescriptions(std::vector<CpuDescription>& out) {
  out.clear();
  Result<std::string> text = readWholeFile(proc_ / "cpuinfo");
  if (!text.ok()) return text.error();
  // One description per package ("physical id"), in the order the packages first appear.
  std::vector<std::string> order;
  // The map finds packages already seen but sorts its ids as text, "10" before "2"; `order` keeps
  // the order of appearance.
  std::map<std::string, CpuDescription, std::less<>> packages;
  for (const CpuBlock& block : cpuBlocks(text.value())) {
    // Blocks that describe no processor, such as the board details some ARM kernels append, are
    // left out.
    if (block.find("processor") == block.end()) continue;
    const std::string id(fieldOr(block, "physical id", "0"));
    if (packages.find(id) != packages.end()) continue;
    CpuDescription cpu;
    cpu.modelName = fieldOr(block, "model name");
    cpu.cores = static_cast<int64_t>(countOf(fieldOr(block, "cpu cores")).value_or(0));
    cpu.mhz = realOf(fieldOr(block, "cpu MHz")).value_or(0);
    cpu.cacheSizeBytes = cacheBytes(fieldOr(block, "cache size"));
    std::string_view flags = fieldOr(block, "flags");
    // ARM kernels list the processor's capabilities under "Features" instead of "flags".
    if (flags.empty()) flags = fieldOr(block, "Features");
    for (std::string_view flag : fieldsOf(flags)) cpu.flags.emplace_back(flag);
    order.push_back(id);
    packages.emplace(id, std::move(cpu));
  }
  out.reserve(order.size());
  for (const std::string& id : order) out.push_back(std::move(packages[id]));
  return success();
}

// Counts every processor block, so two hardware threads of one core count as two, whereas
// cpuDescriptions gives one entry per package.
Status ProcReader::logicalCpus(int64_t& out) {
  Result<std::string> text = readWholeFile(proc_ / "cpuinfo");
  if (!text.ok()) return text.error();
  out = 0;
  for (const CpuBlock& block : cpuBlocks(text.value())) {
    if (block.find("processor") != block.end()) ++out;
  }
  return success();
}

Status ProcReader::cpuBusyPercents(std::chrono::milliseconds interval, std::vector<double>& out) {
  out.clear();
  const std::filesystem::path file = proc_ / "stat";
  std::vector<CpuTimes> before;
  if (Status read = readCpuTimes(file, before); !read.ok()) return read;
  pause_(interval);
  std::vector<CpuTimes> after;
  if (Status read = readCpuTimes(file, after); !read.ok()) return read;
  // The number of CPUs listed may change during the pause; the shorter list bounds the index.
  const size_t count = std::min(before.size(), after.size());
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Converted before subtracting, so that a counter that fell gives a negative difference
    // instead of wrapping to a huge unsigned one. With total up by 200 and idle by 150, the CPU
    // was 25% busy.
    const double total = static_cast<double>(after[i].total) - static_cast<double>(before[i].total);
    const double idle = static_cast<double>(after[i].idle) - static_cast<double>(before[i].idle);
    // Counters that went backwards (a CPU brought back online) read as idle.
    const double busy = total > 0 ? (total - idle) / total * 100.0 : 0.0;
    // The idle sum can fall while the total rises, which would put the result above 100.
    out.push_back(std::clamp(busy, 0.0, 100.0));
  }
  return success();
}

Status ProcReader::memory(MemoryFigures& out) {
  const std::filesystem::path file = proc_ / "meminfo";
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  std::optional<uint64_t> totalKb;
  std::optional<uint64_t> availableKb;
  for (std::string_view line : linesOf(text.value())) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    if (fields[0] == "MemTotal:") totalKb = countOf(fields[1]);
    if (fields[0] == "MemAvailable:") availableKb = countOf(fields[1]);
  }
  out.totalBytes = totalKb.value_or(0) * 1024;
  out.availableBytes = availableKb.value_or(0) * 1024;
  out.usedPercent = 0;
  // Keeps the division away from zero and the unsigned subtraction from wrapping. 16000000 kB in
  // total with 4000000 kB available gives 75.
  if (out.totalBytes > 0 && out.availableBytes <= out.totalBytes) {
    out.usedPercent = static_cast<double>(out.totalBytes - out.availableBytes) /
                      static_cast<double>(out.totalBytes) * 100.0;
  }
  if (!totalKb || !availableKb) return readError(file, "MemTotal or MemAvailable missing");
  return success();
}

}  // namespace solbrane
