#include "store/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <string>

namespace solbrane {
namespace {

enum class Fault : std::uint8_t { kNone, kFailWrites, kFull, kReadOnly };

std::atomic<Fault> currentFault{Fault::kNone};
std::atomic<uint64_t> roomLeft{0};  // bytes still writable while kFull
sqlite3_vfs* defaultVfs = nullptr;  // set once, before the VFS is registered

// The default VFS's file follows ours in the same allocation (szOsFile covers both).
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }
const sqlite3_io_methods& realMethods(sqlite3_file* file) { return *realOf(file)->pMethods; }

// What a write of `amount` bytes meets now.
int writeFault(uint64_t amount) {
  switch (currentFault.load()) {
    case Fault::kFailWrites:
      return SQLITE_IOERR_WRITE;
    case Fault::kFull: {
      uint64_t left = roomLeft.load();
      do {
        if (left < amount) {
          roomLeft.store(0);  // a disk that refused a write stays full
          return SQLITE_FULL;
        }
      } while (!roomLeft.compare_exchange_weak(left, left - amount));
      return SQLITE_OK;
    }
    case Fault::kNone:
    case Fault::kReadOnly:
      break;
  }
  return SQLITE_OK;
}

int faultClose(sqlite3_file* file) { return realMethods(file).xClose(realOf(file)); }

int faultRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return realMethods(file).xRead(realOf(file), out, amount, offset);
}

int faultWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = writeFault(static_cast<uint64_t>(amount)); rc != SQLITE_OK) return rc;
  return realMethods(file).xWrite(realOf(file), data, amount, offset);
}

int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (currentFault.load() == Fault::kFailWrites) return SQLITE_IOERR_TRUNCATE;
  return realMethods(file).xTruncate(realOf(file), size);
}

int faultSync(sqlite3_file* file, int flags) {
  if (currentFault.load() == Fault::kFailWrites) return SQLITE_IOERR_FSYNC;
  return realMethods(file).xSync(realOf(file), flags);
}

int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realMethods(file).xFileSize(realOf(file), size);
}
int faultLock(sqlite3_file* file, int level) {
  return realMethods(file).xLock(realOf(file), level);
}
int faultUnlock(sqlite3_file* file, int level) {
  return realMethods(file).xUnlock(realOf(file), level);
}
int faultCheckReservedLock(sqlite3_file* file, int* out) {
  return realMethods(file).xCheckReservedLock(realOf(file), out);
}
int faultFileControl(sqlite3_file* file, int op, void* arg) {
  return realMethods(file).xFileControl(realOf(file), op, arg);
}
int faultSectorSize(sqlite3_file* file) { return realMethods(file).xSectorSize(realOf(file)); }
int faultDeviceCharacteristics(sqlite3_file* file) {
  return realMethods(file).xDeviceCharacteristics(realOf(file));
}
int faultShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return realMethods(file).xShmMap(realOf(file), page, size, extend, out);
}
int faultShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realMethods(file).xShmLock(realOf(file), offset, n, flags);
}
void faultShmBarrier(sqlite3_file* file) { realMethods(file).xShmBarrier(realOf(file)); }
int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realMethods(file).xShmUnmap(realOf(file), deleteFlag);
}
int faultFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return realMethods(file).xFetch(realOf(file), offset, amount, out);
}
int faultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return realMethods(file).xUnfetch(realOf(file), offset, page);
}

// Version 3, as the default VFS's files: shared memory (WAL) and memory-mapped reads.
constexpr int kIoMethodsVersion = 3;
const sqlite3_io_methods kFaultMethods = {
    kIoMethodsVersion,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    faultFetch,
    faultUnfetch,
};

int faultOpen(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags,
              int* outFlags) {
  auto* self = reinterpret_cast<FaultFile*>(file);
  self->real = reinterpret_cast<sqlite3_file*>(self + 1);
  constexpr int kWriting = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // What the default VFS does when it may not open the file for writing: opens it to read.
  if (currentFault.load() == Fault::kReadOnly && (flags & SQLITE_OPEN_MAIN_DB) != 0 &&
      (flags & SQLITE_OPEN_READWRITE) != 0) {
    flags = (flags & ~kWriting) | SQLITE_OPEN_READONLY;
  }
  const int rc = defaultVfs->xOpen(defaultVfs, name, self->real, flags, outFlags);
  // SQLite closes a file whose methods are set, even after a failed open.
  self->base.pMethods = self->real->pMethods != nullptr ? &kFaultMethods : nullptr;
  return rc;
}

}  // namespace

FaultVfs::FaultVfs() {
  defaultVfs = sqlite3_vfs_find(nullptr);
  // The default VFS's other calls do not depend on which VFS they are called through.
  static sqlite3_vfs vfs = *defaultVfs;
  static const std::string name(kFaultVfsName);
  vfs.pNext = nullptr;
  vfs.zName = name.c_str();
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + defaultVfs->szOsFile;
  vfs.xOpen = faultOpen;
  sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
}

FaultVfs& FaultVfs::instance() {
  static FaultVfs* vfs = new FaultVfs();  // registered for the life of the process
  return *vfs;
}

void FaultVfs::failWrites() { currentFault.store(Fault::kFailWrites); }

void FaultVfs::fullAfter(uint64_t bytes) {
  roomLeft.store(bytes);
  currentFault.store(Fault::kFull);
}

void FaultVfs::openReadOnly() { currentFault.store(Fault::kReadOnly); }

void FaultVfs::heal() { currentFault.store(Fault::kNone); }

}  // namespace solbrane
