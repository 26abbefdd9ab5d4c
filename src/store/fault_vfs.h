// A file-system seam for tests: a SQLite VFS, registered under kFaultVfsName, that hands every
// call to the default VFS and, when told, fails as a broken or full disk would, or opens the
// store files read-only as the default VFS does with a file it may not write (an immutable
// file, a read-only mount). Stores opened with this VFS name see the faults; no other store is
// affected, and the process only registers it when a test asks for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace solbrane {

inline constexpr std::string_view kFaultVfsName = "solbrane-fault";

class FaultVfs {
 public:
  // The process's fault VFS, registered on first use; healthy at first. Thread-safe.
  static FaultVfs& instance();

  // From now on every write, sync and truncation fails with a disk I/O error.
  void failWrites();
  // Writes go on until `bytes` more bytes are written; a write that would pass that fails as a
  // full disk does (SQLITE_FULL), and so do all later ones.
  void fullAfter(uint64_t bytes);
  // Store files opened for writing from now on are opened read-only, without an error.
  void openReadOnly();
  // Back to health: files written and opened as usual.
  void heal();

 private:
  FaultVfs();
};

}  // namespace solbrane
