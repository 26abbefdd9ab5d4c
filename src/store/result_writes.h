// The writes of posted results into bucket `data` of store `solbrane`: each result is stored
// under its name, the latest one winning, through a group-commit writer of its own.
#pragma once

#include <string>
#include <string_view>

#include "store/group_writer.h"
#include "store/registry.h"

namespace solbrane {

class LossLines;
struct StoreCounters;

// The writer of results into store `solbrane` of `dbs` (label "updateDATAnTTLKVs"), counting in
// `counters` and telling its losses to `losses`; each must outlive it. It gathers a few
// milliseconds of results per transaction and holds no more than it commits in about 30 ms.
GroupCommitWriter makeResultWriter(StoreRegistry& dbs, StoreCounters& counters, LossLines& losses);

// Stores one posted result under its name through the group-commit writer; returns at once.
// A result not stored (a missing bucket, a refused key such as an empty name, a failed
// transaction) is counted as failed and reported as a loss by the writer. The time to live is
// not taken apart here: the sweep reads it back from the stored body.
void updateDATAnTTLKVs(GroupCommitWriter& writer, std::string_view bucket, std::string_view title,
                       std::string byteValue);

}  // namespace solbrane
