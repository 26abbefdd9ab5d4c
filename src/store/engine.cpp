#include "store/engine.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/system_error.h"

namespace solbrane {
namespace {

constexpr int kBusyTimeoutMs = 60'000;  // another process's write lock is waited out
constexpr size_t kMaxReaders = 8;

const Error kNotOpen{"database not open"};
const Error kIncompatible{"incompatible value"};
const Error kBucketNotFound{"bucket not found"};
const Error kNotWritable{"store file not writable: it can only be opened read-only"};

Status checkKey(std::string_view key) {
  if (key.empty()) return Error{"key required"};
  if (key.size() > kMaxKeySize) return Error{"key too large"};
  return success();
}

}  // namespace

// ---- BucketPath -----------------------------------------------------------------------------

BucketPath::BucketPath(std::initializer_list<std::string_view> names) {
  for (const auto name : names) append(name);
}

BucketPath::BucketPath(const std::vector<std::string>& names) {
  for (const auto& name : names) append(name);
}

void BucketPath::append(std::string_view name) {
  lastStart_ = encoded_.size();
  const auto size = static_cast<uint32_t>(name.size());
  encoded_ += static_cast<char>(size >> 24);
  encoded_ += static_cast<char>(size >> 16);
  encoded_ += static_cast<char>(size >> 8);
  encoded_ += static_cast<char>(size);
  encoded_ += name;
  ++depth_;
}

std::string_view BucketPath::parentEncoded() const {
  return std::string_view(encoded_).substr(0, lastStart_);
}

BucketPath BucketPath::parent() const {
  BucketPath out;
  out.encoded_ = std::string(parentEncoded());
  size_t offset = 0;
  while (offset < out.encoded_.size()) {
    out.lastStart_ = offset;
    const auto* bytes = reinterpret_cast<const unsigned char*>(out.encoded_.data() + offset);
    const uint32_t size = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                          (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    offset += 4 + size;
    ++out.depth_;
  }
  return out;
}

std::string_view BucketPath::lastName() const {
  return std::string_view(encoded_).substr(lastStart_ + 4);
}

// ---- Connection -----------------------------------------------------------------------------

// One SQLite connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  enum StatementId {
    kRowKind,
    kGet,
    kWalk,
    kWalkFrom,
    kExtent,
    kInsertBucket,
    kPut,
    kDelete,
    kCount
  };
  // The writer makes the file a store; readers read it; a read-only reader may not change the
  // file at all.
  enum class Role { kWriter, kReader, kReadOnly };

  // `vfs` names the SQLite VFS to go through; empty for the default one.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, Role role,
                                                  const std::string& vfs) {
    auto connection = std::unique_ptr<Connection>(new Connection());
    const int access = role == Role::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(path.c_str(), &connection->db_, access | SQLITE_OPEN_NOMUTEX,
                        vfs.empty() ? nullptr : vfs.c_str()) != SQLITE_OK) {
      return Error{connection->db_ != nullptr ? sqlite3_errmsg(connection->db_) : "out of memory"};
    }
    sqlite3_busy_timeout(connection->db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(connection->db_, 1);
    const bool writer = role == Role::kWriter;
    // SQLite opens a file it may not write (immutable, on a read-only mount) for reading
    // instead, without an error: such a writer would refuse every put and commit nothing.
    if (writer && sqlite3_db_readonly(connection->db_, "main") == 1) return Error{kNotWritable};
    if (writer) {
      // 16 KiB pages keep a result of up to about 16 KB on its own page instead of spilling
      // into overflow pages, which would multiply what every put writes. Applies to new files.
      if (Status s = connection->exec("PRAGMA page_size=16384"); !s.ok()) return s.error();
      if (Status s = connection->exec("PRAGMA journal_mode=WAL"); !s.ok()) return s.error();
      // The rows live by row id and the keys in an index of their own: finding a key compares
      // keys only. With the rows in the key's tree instead, a value above a quarter page
      // spilled, and every comparison on the way to a key read such a row's overflow pages
      // whole: a put of a 64 KB result copied megabytes. Files made the other way still work.
      if (Status s = connection->exec(
              "CREATE TABLE IF NOT EXISTS kv(parent BLOB NOT NULL, key BLOB NOT NULL, value BLOB,"
              " PRIMARY KEY(parent, key))");
          !s.ok()) {
        return s.error();
      }
    }
    // Every commit reaches the disk before it is reported.
    if (Status s = connection->exec("PRAGMA synchronous=FULL"); !s.ok()) return s.error();
    // Enough cache to hold the working set of results; the default 2 MB rereads every page.
    if (Status s =
            connection->exec(writer ? "PRAGMA cache_size=-65536" : "PRAGMA cache_size=-16384");
        !s.ok()) {
      return s.error();
    }
    if (Status s = connection->prepareAll(); !s.ok()) return s.error();
    return connection;
  }

  ~Connection() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      Error failure{message != nullptr ? message : sqlite3_errmsg(db_)};
      sqlite3_free(message);
      return failure;
    }
    return success();
  }

  Error lastError() const { return Error{sqlite3_errmsg(db_)}; }
  sqlite3* handle() const { return db_; }

  // A prepared statement, reset and with its bindings cleared when the guard ends.
  class Bound {
   public:
    Bound(Connection& connection, StatementId id)
        : connection_(connection), statement_(connection.statements_[id]) {}
    ~Bound() {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    Bound& blob(int index, std::string_view bytes) {
      // A zero-length blob must stay a blob: a null pointer would bind SQL NULL.
      if (bytes.empty()) {
        sqlite3_bind_zeroblob(statement_, index, 0);
      } else {
        sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
      }
      return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(statement_); }
    Status run() {
      const int rc = step();
      if (rc == SQLITE_DONE || rc == SQLITE_ROW) return success();
      return connection_.lastError();
    }
    bool isNull(int column) { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string_view column(int index) {
      const void* data = sqlite3_column_blob(statement_, index);
      const int size = sqlite3_column_bytes(statement_, index);
      if (data == nullptr) return {};
      return {static_cast<const char*>(data), static_cast<size_t>(size)};
    }
    int64_t integer(int column) { return sqlite3_column_int64(statement_, column); }
    int changes() { return sqlite3_changes(connection_.db_); }

   private:
    Connection& connection_;
    sqlite3_stmt* statement_;
  };

 private:
  Connection() = default;

  Status prepareAll() {
    constexpr std::array<const char*, kCount> sql = {
        "SELECT value IS NULL FROM kv WHERE parent = ?1 AND key = ?2",
        "SELECT value FROM kv WHERE parent = ?1 AND key = ?2",
        "SELECT key, value FROM kv WHERE parent = ?1 ORDER BY key",
        "SELECT key, value FROM kv WHERE parent = ?1 AND key >= ?2 ORDER BY key",
        // length() of a blob is read from the row's header: the values are not loaded.
        "SELECT count(*), coalesce(sum(length(key)), 0), coalesce(sum(length(value)), 0)"
        " FROM kv WHERE parent = ?1",
        "INSERT INTO kv(parent, key, value) VALUES (?1, ?2, NULL)",
        "INSERT INTO kv(parent, key, value) VALUES (?1, ?2, ?3) ON CONFLICT(parent, key)"
        " DO UPDATE SET value = excluded.value WHERE kv.value IS NOT NULL",
        "DELETE FROM kv WHERE parent = ?1 AND key = ?2 AND value IS NOT NULL",
    };
    for (size_t i = 0; i < sql.size(); ++i) {
      if (sqlite3_prepare_v3(db_, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i],
                             nullptr) != SQLITE_OK) {
        return lastError();
      }
    }
    return success();
  }

  sqlite3* db_ = nullptr;
  std::array<sqlite3_stmt*, kCount> statements_{};
};

namespace {

enum class RowKind { kAbsent, kValue, kBucket };

// What the row `key` under the encoded parent is.
Result<RowKind> rowKind(Connection& connection, std::string_view parent, std::string_view key) {
  Connection::Bound statement(connection, Connection::kRowKind);
  statement.blob(1, parent).blob(2, key);
  const int rc = statement.step();
  if (rc == SQLITE_DONE) return RowKind::kAbsent;
  if (rc != SQLITE_ROW) return connection.lastError();
  return statement.integer(0) != 0 ? RowKind::kBucket : RowKind::kValue;
}

Status requireBucket(Connection& connection, const BucketPath& bucket) {
  if (bucket.empty()) return kBucketNotFound;
  const Result<RowKind> kind = rowKind(connection, bucket.parentEncoded(), bucket.lastName());
  if (!kind.ok()) return kind.error();
  if (kind.value() != RowKind::kBucket) return kBucketNotFound;
  return success();
}

}  // namespace

// ---- ReadTx ---------------------------------------------------------------------------------

Result<bool> ReadTx::bucketExists(const BucketPath& bucket) {
  if (bucket.empty()) return false;
  const Result<RowKind> kind = rowKind(connection_, bucket.parentEncoded(), bucket.lastName());
  if (!kind.ok()) return kind.error();
  return kind.value() == RowKind::kBucket;
}

Result<std::optional<std::string>> ReadTx::get(const BucketPath& bucket, std::string_view key) {
  Connection::Bound statement(connection_, Connection::kGet);
  statement.blob(1, bucket.encoded()).blob(2, key);
  const int rc = statement.step();
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return connection_.lastError();
  if (statement.isNull(0)) return std::optional<std::string>();  // a nested bucket
  return std::optional<std::string>(statement.column(0));
}

namespace {

// The rows of a bound walk statement, in its order, until `visit` says stop.
Status walkRows(Connection& connection, Connection::Bound& statement,
                const ReadTx::Visitor& visit) {
  for (;;) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) return success();
    if (rc != SQLITE_ROW) return connection.lastError();
    std::optional<std::string_view> value;
    if (!statement.isNull(1)) value = statement.column(1);
    if (!visit(statement.column(0), value)) return success();
  }
}

}  // namespace

Status ReadTx::forEach(const BucketPath& bucket, const Visitor& visit) {
  Connection::Bound statement(connection_, Connection::kWalk);
  statement.blob(1, bucket.encoded());
  return walkRows(connection_, statement, visit);
}

Status ReadTx::forEachFrom(const BucketPath& bucket, std::string_view from, const Visitor& visit) {
  Connection::Bound statement(connection_, Connection::kWalkFrom);
  statement.blob(1, bucket.encoded()).blob(2, from);
  return walkRows(connection_, statement, visit);
}

Result<std::vector<std::string>> ReadTx::topLevelBuckets() {
  std::vector<std::string> names;
  const Status walked =
      forEach(BucketPath::root(), [&](std::string_view key, std::optional<std::string_view> value) {
        if (!value) names.emplace_back(key);
        return true;
      });
  if (!walked.ok()) return walked.error();
  return names;
}

Result<ReadTx::Extent> ReadTx::extent(const BucketPath& bucket) {
  Connection::Bound statement(connection_, Connection::kExtent);
  statement.blob(1, bucket.encoded());
  if (statement.step() != SQLITE_ROW) return connection_.lastError();
  return Extent{static_cast<uint64_t>(statement.integer(0)),
                static_cast<uint64_t>(statement.integer(1)),
                static_cast<uint64_t>(statement.integer(2))};
}

// ---- WriteTx --------------------------------------------------------------------------------

Status WriteTx::createBucketIfNotExists(const BucketPath& bucket) {
  if (bucket.empty() || bucket.lastName().empty()) return Error{"bucket name required"};
  if (bucket.lastName().size() > kMaxKeySize) return Error{"key too large"};
  const Result<RowKind> kind = rowKind(connection_, bucket.parentEncoded(), bucket.lastName());
  if (!kind.ok()) return kind.error();
  if (kind.value() == RowKind::kBucket) return success();
  if (kind.value() == RowKind::kValue) return kIncompatible;
  if (!bucket.parentEncoded().empty()) {
    // A nested bucket needs its parent.
    if (Status parent = requireBucket(connection_, bucket.parent()); !parent.ok()) return parent;
  }
  Connection::Bound insert(connection_, Connection::kInsertBucket);
  insert.blob(1, bucket.parentEncoded()).blob(2, bucket.lastName());
  return insert.run();
}

namespace {

// What a put is refused for before the store is read: the key's and the value's limits.
Status checkPut(std::string_view key, std::string_view value) {
  if (Status valid = checkKey(key); !valid.ok()) return valid;
  if (value.size() > kMaxValueSize) return Error{"value too large"};
  return success();
}

Status writeValue(Connection& connection, const BucketPath& bucket, std::string_view key,
                  std::string_view value) {
  Connection::Bound statement(connection, Connection::kPut);
  statement.blob(1, bucket.encoded()).blob(2, key).blob(3, value);
  if (Status ran = statement.run(); !ran.ok()) return ran;
  if (statement.changes() == 0) return kIncompatible;  // the key is a nested bucket
  return success();
}

}  // namespace

Status WriteTx::put(const BucketPath& bucket, std::string_view key, std::string_view value) {
  if (Status valid = checkPut(key, value); !valid.ok()) return valid;
  if (Status exists = requireBucket(connection_, bucket); !exists.ok()) return exists;
  return writeValue(connection_, bucket, key, value);
}

Status WriteTx::putInExistingBucket(const BucketPath& bucket, std::string_view key,
                                    std::string_view value) {
  if (Status valid = checkPut(key, value); !valid.ok()) return valid;
  return writeValue(connection_, bucket, key, value);
}

Status WriteTx::remove(const BucketPath& bucket, std::string_view key) {
  // An empty or oversized key cannot be stored, so it is simply absent.
  if (Status exists = requireBucket(connection_, bucket); !exists.ok()) return exists;
  int changes = 0;
  {
    Connection::Bound statement(connection_, Connection::kDelete);
    statement.blob(1, bucket.encoded()).blob(2, key);
    if (Status ran = statement.run(); !ran.ok()) return ran;
    changes = statement.changes();
  }
  if (changes == 0) {
    const Result<RowKind> kind = rowKind(connection_, bucket.encoded(), key);
    if (!kind.ok()) return kind.error();
    if (kind.value() == RowKind::kBucket) return kIncompatible;
  }
  return success();
}

// ---- Store ----------------------------------------------------------------------------------

Store::Store(std::filesystem::path path, bool readOnly, std::string_view vfs)
    : path_(std::move(path)), readOnly_(readOnly), vfs_(vfs) {}

Store::~Store() { close(); }

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path, mode_t mode,
                                           std::string_view vfs) {
  // Create the file ourselves so that it gets exactly the requested bits; SQLite gives its
  // side files (-wal, -shm) the bits of the main file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    (void)::fchmod(fd, mode);
    ::close(fd);
  } else if (errno != EEXIST) {
    return Error{errnoText()};
  }
  auto store = std::shared_ptr<Store>(new Store(path, /*readOnly=*/false, vfs));
  Result<std::unique_ptr<Connection>> writer =
      Connection::open(path, Connection::Role::kWriter, store->vfs_);
  if (!writer.ok()) return writer.error();
  store->writer_ = std::move(writer.value());
  return store;
}

Result<std::shared_ptr<Store>> Store::openReadOnly(const std::filesystem::path& path,
                                                   std::string_view vfs) {
  auto store = std::shared_ptr<Store>(new Store(path, /*readOnly=*/true, vfs));
  // One reader now, so that a file that cannot be read as a store is reported at once.
  Result<std::unique_ptr<Connection>> reader = store->takeReader();
  if (!reader.ok()) return reader.error();
  store->returnReader(std::move(reader.value()));
  return store;
}

void Store::close() {
  std::unique_lock lifecycle(lifecycle_);
  if (closed_) return;
  closed_ = true;
  std::lock_guard writerLock(writerMutex_);
  writer_.reset();
  std::lock_guard readersLock(readersMutex_);
  idleReaders_.clear();
  openReaders_ = 0;
}

Result<std::unique_ptr<Connection>> Store::takeReader() {
  std::unique_lock lock(readersMutex_);
  readerFree_.wait(lock, [this] { return !idleReaders_.empty() || openReaders_ < kMaxReaders; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  ++openReaders_;
  lock.unlock();
  Result<std::unique_ptr<Connection>> opened = Connection::open(
      path_, readOnly_ ? Connection::Role::kReadOnly : Connection::Role::kReader, vfs_);
  if (!opened.ok()) {
    lock.lock();
    --openReaders_;
    readerFree_.notify_one();
  }
  return opened;
}

void Store::returnReader(std::unique_ptr<Connection> reader) {
  {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(reader));
  }
  readerFree_.notify_one();
}

Status Store::view(const std::function<Status(ReadTx&)>& fn) {
  std::shared_lock lifecycle(lifecycle_);
  if (closed_) return kNotOpen;
  Result<std::unique_ptr<Connection>> reader = takeReader();
  if (!reader.ok()) return reader.error();
  Connection& connection = *reader.value();
  Status outcome = connection.exec("BEGIN");
  if (outcome.ok()) {
    // Reading once pins the snapshot at the start of the transaction.
    outcome = connection.exec("SELECT 1 FROM kv LIMIT 1");
    if (outcome.ok()) {
      ReadTx tx(connection);
      outcome = fn(tx);
    }
    (void)connection.exec("ROLLBACK");
  }
  returnReader(std::move(reader.value()));
  return outcome;
}

Status Store::update(const std::function<Status(WriteTx&)>& fn) {
  std::shared_lock lifecycle(lifecycle_);
  if (closed_) return kNotOpen;
  if (readOnly_) return Error{std::string(kReadOnlyStore)};
  std::lock_guard writerLock(writerMutex_);
  Connection& connection = *writer_;
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  WriteTx tx(connection);
  Status outcome = fn(tx);
  if (outcome.ok()) {
    outcome = connection.exec("COMMIT");
    if (outcome.ok()) return outcome;
  }
  (void)connection.exec("ROLLBACK");
  return outcome;
}

Status Store::verifyIntegrity() {
  std::shared_lock lifecycle(lifecycle_);
  if (closed_) return kNotOpen;
  Result<std::unique_ptr<Connection>> reader = takeReader();
  if (!reader.ok()) return reader.error();
  std::string report;
  char* message = nullptr;
  const int rc = sqlite3_exec(
      reader.value()->handle(), "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        if (!text.empty()) text += "; ";
        text += values[0] != nullptr ? values[0] : "";
        return 0;
      },
      &report, &message);
  Status outcome;
  if (rc != SQLITE_OK) {
    outcome = Error{message != nullptr ? message : "integrity check failed"};
  } else if (report != "ok") {
    outcome = Error{report};
  }
  sqlite3_free(message);
  returnReader(std::move(reader.value()));
  return outcome;
}

namespace {

constexpr std::string_view kPartialMark = ".partial-";
constexpr std::string_view kJournalSuffix = "-journal";

// The decimal number that is all of `digits` (no sign, no blank); nothing otherwise.
std::optional<uint64_t> wholeNumber(std::string_view digits) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string partialCopyName(std::string_view target, pid_t pid, uint64_t n) {
  return fmt::format("{}{}{}-{}", target, kPartialMark, pid, n);
}

std::optional<PartialCopy> partialCopyOwner(std::string_view name) {
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  const size_t mark = name.rfind(kPartialMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view numbers = name.substr(mark + kPartialMark.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = wholeNumber(numbers.substr(0, dash));
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()) ||
      !wholeNumber(numbers.substr(dash + 1))) {
    return std::nullopt;
  }
  return PartialCopy{name.substr(0, mark), static_cast<pid_t>(*pid)};
}

Status Store::copyTo(const std::filesystem::path& target, mode_t mode) {
  std::shared_lock lifecycle(lifecycle_);
  if (closed_) return kNotOpen;
  // Build the copy beside the target and move it into place whole, so that a failed copy never
  // replaces a good one; each copy has a partial file of its own, so two copies to one target
  // (two backups in one second) never write into each other's.
  static std::atomic<uint64_t> copies{0};
  const std::filesystem::path partial =
      partialCopyName(target.native(), ::getpid(), copies.fetch_add(1));
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{fmt::format("create {}: {}", partial.string(), errnoText())};
  (void)::fchmod(fd, mode);
  ::close(fd);

  Result<std::unique_ptr<Connection>> reader = takeReader();
  if (!reader.ok()) {
    ::unlink(partial.c_str());
    return reader.error();
  }
  Status copied;
  {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(reader.value()->handle(), "VACUUM INTO ?1", -1, &statement, nullptr) !=
        SQLITE_OK) {
      copied = reader.value()->lastError();
    } else {
      sqlite3_bind_text(statement, 1, partial.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(statement) != SQLITE_DONE) copied = reader.value()->lastError();
      sqlite3_finalize(statement);
    }
  }
  returnReader(std::move(reader.value()));
  if (copied.ok() && ::rename(partial.c_str(), target.c_str()) != 0) {
    copied = Error{fmt::format("rename {}: {}", partial.string(), errnoText())};
  }
  if (!copied.ok()) ::unlink(partial.c_str());
  return copied;
}

}  // namespace solbrane
