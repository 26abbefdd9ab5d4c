// The path of results to the local result files: the ingestion routes post each result, and one
// thread renders its lines, gathers them per file and writes each file's share of a run of
// results in one write.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "connectors/result_files.h"
#include "connectors/result_view.h"
#include "core/background_queue.h"
#include "core/clock.h"
#include "logging/file_system.h"
#include "logging/rotating_writer.h"
#include "result/result_record.h"

namespace solbrane {

class LossLines;
struct StatusCounters;

// The lines of results held per file until written out together, with the names of their
// results for the loss lines. Not thread-safe: one thread gathers and writes.
class GatheredLines {
 public:
  // Adds the lines of `result` for the files of `family`: the CSV summary and details when
  // `csv`, then the JSON ones when `json`.
  void add(ResultFamily family, Shape shape, const data2solbraneStruct& result, bool csv,
           bool json);

  // Writes each file's lines with as few writes as rotation allows, then holds none. A lost line
  // is counted and told by `writers`.
  void writeTo(ResultLineWriters& writers);

 private:
  void hold(ResultWriter writer, std::string_view line, std::string_view name);

  std::array<std::string, kResultWriterCount> pending_;
  std::array<LineNames, kResultWriterCount> names_;
};

// Posted results wait in a queue of their own; its thread takes those of a couple of
// milliseconds at a time rather than being woken for each, and writes their lines with one write
// per file. When the disk cannot keep up, post() waits for room (about 2 KiB a result) instead
// of memory growing. Every line lost, unbound files included, is counted in
// `counters.resultFiles` and told to `losses`, its time on `clock`; the files rotate on `clock`
// and are compressed and pruned on `housekeeping`. Each must outlive the sink.
//
// Thread-safe. Destroying the sink writes the lines of every result already posted.
class ResultLineSink {
 public:
  ResultLineSink(const Clock& clock, StatusCounters& counters, LossLines& losses,
                 BackgroundQueue& housekeeping);
  ResultLineSink(const ResultLineSink&) = delete;
  ResultLineSink& operator=(const ResultLineSink&) = delete;

  // Points the files at `dataDir`; until then every line is lost (and counted).
  void bind(const std::filesystem::path& dataDir, const RotationPolicy& policy,
            FileSystem& files = realFileSystem());

  // Queues the lines of `result` for the files of `family` (see GatheredLines::add). Waits only
  // while the queue is full.
  void post(ResultFamily family, Shape shape, data2solbraneStruct result, bool csv, bool json);

  // Whether post() would find room now without waiting; a hint, as another caller may take it.
  bool hasRoom();

  // Blocks until the lines of every result posted before the call are written or lost.
  void drain();

 private:
  ResultLineWriters writers_;
  GatheredLines gathered_;  // the queue's thread only
  BackgroundQueue queue_;   // last: it ends first, writing what is queued
};

}  // namespace solbrane
