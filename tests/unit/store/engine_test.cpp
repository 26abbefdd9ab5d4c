/*
 * Exercises the store engine on real files in temporary folders: key order, refused input,
 * rollback, snapshots, closing, file modes, copies and ways of opening. The fixture tests share
 * one store setup with an empty bucket b; data goes in through update and comes back through view,
 * which both run a callback on a transaction and hand back a Status. The tests on opening make
 * their own files, because they need one that is absent, damaged, read-only or laid out
 * beforehand. Where a file must be built or inspected without the engine, SQLite is called
 * directly.
 */
#include "store/engine.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../temp_dir.h"
#include "store/fault_vfs.h"

namespace solbrane {
namespace {

using Row = std::pair<std::string, std::optional<std::string>>;

class StoreEngine : public testing::Test {
 protected:
  void SetUp() override {
    // FilesKeepTheirBitsAndTheCopyIsAStore expects this mode on the store's files, so the two must
    // change together.
    auto opened = Store::open(root_.path() / "s.db", 0755);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    store_ = opened.value();
    ASSERT_TRUE(store_->update([](WriteTx& tx) { return tx.createBucketIfNotExists("b"); }).ok());
  }

  // Keeps the order in which forEach gives the entries, so comparing the result checks order as
  // well as content. A nested bucket becomes nullopt, which stays distinct from an empty value.
  std::vector<Row> rows(const BucketPath& bucket) {
    std::vector<Row> out;
    EXPECT_TRUE(store_
                    ->view([&](ReadTx& tx) {
                      return tx.forEach(
                          bucket, [&](std::string_view k, std::optional<std::string_view> v) {
                            // Both views are copied into owned strings, so the result holds no
                            // view once the callback has returned.
                            out.emplace_back(k, v ? std::optional<std::string>(*v) : std::nullopt);
                            return true;
                          });
                    })
                    .ok());
    return out;
  }

  // Each call is an update of its own, so two puts in a test are two separate transactions.
  Status put(std::string_view key, std::string_view value) {
    return store_->update([&](WriteTx& tx) { return tx.put("b", key, value); });
  }

  // Declared before store_ and so destroyed after it: the fixture lets go of its store handle
  // before the folder object goes.
  TempDir root_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreEngine, WalksKeysInAscendingByteOrderWithNestedBucketsWithoutValue) {
  // The explicit length keeps the zero byte; built from the literal alone, the string would be
  // just "a".
  const std::string zero("a\0", 2);
  for (const std::string& key : {std::string("b"), std::string("a"), zero, std::string("\xff"),
                                 std::string("A"), std::string("ab")}) {
    ASSERT_TRUE(put(key, "v" + key).ok()) << key;
  }
  // An empty value must come back as an empty string and not as nullopt, which marks a nested
  // bucket.
  ASSERT_TRUE(put("empty", "").ok());
  ASSERT_TRUE(store_->update([](WriteTx& tx) {
                      return tx.createBucketIfNotExists({"b", "nested"});
                    })
                  .ok());

  // 0x41 is less than 0x61, so A leads. A key comes before its own extensions, and a zero byte
  // before 'b', which gives a, a\0, ab. That 0xff is last shows that bytes compare unsigned: as a
  // signed char it would be -1 and come first. The nested bucket takes its place among the plain
  // keys.
  const std::vector<Row> expected = {
      {"A", "vA"}, {"a", "va"},   {zero, "v" + zero},       {"ab", "vab"},
      {"b", "vb"}, {"empty", ""}, {"nested", std::nullopt}, {"\xff", "v\xff"},
  };
  EXPECT_EQ(rows("b"), expected);
}

TEST_F(StoreEngine, RefusesBadKeysAndMixingKeysWithBuckets) {
  const struct {
    std::string key;
    const char* error;
  } refused[] = {
      {"", "key required"},
      {std::string(kMaxKeySize + 1, 'k'), "key too large"},
  };
  for (const auto& r : refused) EXPECT_EQ(put(r.key, "v").error().text, r.error);
  // The limit itself is allowed; one byte more was refused above.
  EXPECT_TRUE(put(std::string(kMaxKeySize, 'k'), "v").ok());

  ASSERT_TRUE(put("plain", "v").ok());
  ASSERT_TRUE(store_->update([](WriteTx& tx) {
                      return tx.createBucketIfNotExists({"b", "sub"});
                    })
                  .ok());
  // Keys and nested buckets of one parent share their names, so neither may take a name the other
  // holds.
  EXPECT_EQ(put("sub", "v").error().text, "incompatible value");
  EXPECT_EQ(store_->update([](WriteTx& tx) {
                    return tx.createBucketIfNotExists({"b", "plain"});
                  })
                .error()
                .text,
            "incompatible value");
  // remove takes away plain keys only; a nested bucket is refused and not dropped with its
  // contents.
  EXPECT_EQ(store_->update([](WriteTx& tx) { return tx.remove("b", "sub"); }).error().text,
            "incompatible value");
  // Only the last part of a path is created. The parent "no" does not exist, and it is not made on
  // the way.
  EXPECT_EQ(store_->update([](WriteTx& tx) {
                    return tx.createBucketIfNotExists({"no", "sub"});
                  })
                .error()
                .text,
            "bucket not found");
  EXPECT_EQ(store_->update([](WriteTx& tx) { return tx.put("missing", "k", "v"); }).error().text,
            "bucket not found");
  // Deleting what is not there is no error, whatever the key.
  EXPECT_TRUE(store_->update([](WriteTx& tx) { return tx.remove("b", "absent"); }).ok());
  // put refuses an empty key, but remove accepts it, since such a key can never be stored.
  EXPECT_TRUE(store_->update([](WriteTx& tx) { return tx.remove("b", ""); }).ok());
}

TEST_F(StoreEngine, AFailedTransactionLeavesNothingBehind) {
  const Status failed = store_->update([](WriteTx& tx) -> Status {
    // Had this put failed, its own error would come back and the text check below would fail. So
    // the bucket is empty because of the rollback, not because nothing was written.
    if (Status s = tx.put("b", "k", "v"); !s.ok()) return s;
    return Error{"changed my mind"};
  });
  EXPECT_EQ(failed.error().text, "changed my mind");
  EXPECT_TRUE(rows("b").empty());
}

TEST_F(StoreEngine, AReadTransactionSeesOneStateWhileWritersGoOn) {
  ASSERT_TRUE(put("k", "old").ok());
  std::optional<std::string> before;
  std::optional<std::string> after;
  ASSERT_TRUE(store_
                  ->view([&](ReadTx& tx) -> Status {
                    // This read comes before the commit, so the transaction has already settled on
                    // the old state when the writer changes the key.
                    before = tx.get("b", "k").value();
                    // A writer commits while this reader is open: it is not held up.
                    EXPECT_TRUE(put("k", "new").ok());
                    // The same transaction must still answer "old". Only the new transaction that
                    // rows opens below sees "new".
                    after = tx.get("b", "k").value();
                    return success();
                  })
                  .ok());
  EXPECT_EQ(before, "old");
  EXPECT_EQ(after, "old");
  EXPECT_EQ(rows("b"), (std::vector<Row>{{"k", "new"}}));
}

TEST_F(StoreEngine, TopLevelBucketsAreListedInByteOrder) {
  ASSERT_TRUE(store_
                  ->update([](WriteTx& tx) -> Status {
                    // The names are created out of order, so a list in order of creation would
                    // fail the comparison.
                    for (const char* name : {"user", "data", "ttl", "setting", "jwt"}) {
                      if (Status s = tx.createBucketIfNotExists(name); !s.ok()) return s;
                    }
                    // The nested bucket must be missing from the list, while b from SetUp must be
                    // in it.
                    return tx.createBucketIfNotExists({"data", "inner"});
                  })
                  .ok());
  std::vector<std::string> names;
  ASSERT_TRUE(store_
                  ->view([&](ReadTx& tx) -> Status {
                    names = tx.topLevelBuckets().value();
                    return success();
                  })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "data", "jwt", "setting", "ttl", "user"}));
}

TEST_F(StoreEngine, AClosedStoreRefusesTransactions) {
  store_->close();
  // The callbacks would return success, so the error can only come from the closed store itself.
  EXPECT_EQ(store_->view([](ReadTx&) { return success(); }).error().text, "database not open");
  EXPECT_EQ(store_->update([](WriteTx&) { return success(); }).error().text, "database not open");
}

// The value of b/k in the store file `copy`, opened as a store of its own.
std::optional<std::string> valueInCopy(const std::filesystem::path& copy) {
  auto reopened = Store::open(copy, 0755);
  // Failures become text in place of the value, so a bad copy fails the caller's comparison and
  // shows its reason there.
  if (!reopened.ok()) return "not a store: " + reopened.error().text;
  std::optional<std::string> value;
  const Status read = reopened.value()->view([&](ReadTx& tx) -> Status {
    value = tx.get("b", "k").value();
    return success();
  });
  if (!read.ok()) return "unreadable: " + read.error().text;
  return value;
}

TEST_F(StoreEngine, FilesKeepTheirBitsAndTheCopyIsAStore) {
  ASSERT_TRUE(put("k", "v").ok());
  struct stat info {};
  // The store is still open, so SQLite's write-ahead log and shared-memory file lie beside the
  // main file. They must carry the mode given to open as well.
  for (const char* name : {"s.db", "s.db-wal", "s.db-shm"}) {
    ASSERT_EQ(::stat((root_.path() / name).c_str(), &info), 0) << name;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
  }

  const auto copy = root_.path() / "copy.db";
  // 0655 differs from the store's 0755, which shows that the copy's mode comes from the argument
  // and not from the source file.
  ASSERT_TRUE(store_->copyTo(copy, 0655).ok());
  ASSERT_TRUE(put("k", "changed after the copy").ok());
  ASSERT_TRUE(store_->copyTo(copy, 0655).ok());  // an existing copy is replaced
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0655u);
  // No file with a name of the form partialCopyName makes may be left over after the copies.
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
  }

  EXPECT_EQ(valueInCopy(copy), "changed after the copy");
}

TEST_F(StoreEngine, CopiesToOneTargetAtOnceLeaveOneWholeCopy) {
  // The value spans many database pages, so copies that wrote into each other would be likely to
  // show as a damaged file or value.
  ASSERT_TRUE(put("k", std::string(100000, 'v')).ok());
  const auto copy = root_.path() / "copy.db";
  std::array<Status, 4> outcomes;
  std::vector<std::thread> copies;
  copies.reserve(outcomes.size());
  for (Status& outcome : outcomes) {
    // outcome refers to the array element itself, so the capture stays good when the loop moves
    // on. Each thread writes a different element, and they are read only after the joins, so no
    // lock is needed.
    copies.emplace_back([&] { outcome = store_->copyTo(copy, 0655); });
  }
  for (auto& thread : copies) thread.join();
  for (const Status& outcome : outcomes) EXPECT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(valueInCopy(copy), std::string(100000, 'v'));
}

TEST(PartialCopyName, ReadsBackItsTargetAndProcess) {
  EXPECT_EQ(partialCopyName("dir/s_2024-05-01_140700.db", 42, 7),
            "dir/s_2024-05-01_140700.db.partial-42-7");
  // The last mark in the name counts: a.partial-1.db.partial-2147483647-0 belongs to
  // a.partial-1.db. The process number must be plain digits from 1 to 2147483647, with a second
  // number after it. A -journal ending is still accepted, a -wal ending is not.
  const struct {
    std::string_view name;
    std::optional<std::pair<std::string_view, pid_t>> owner;
  } cases[] = {
      {"s.db.partial-42-7", std::pair{"s.db", 42}},
      {"s.db.partial-42-7-journal", std::pair{"s.db", 42}},
      {"a.partial-1.db.partial-2147483647-0", std::pair{"a.partial-1.db", 2147483647}},
      {"s.db", std::nullopt},
      {".partial-1-1", std::nullopt},  // no target
      {"s.db.partial-42", std::nullopt},
      {"s.db.partial-42-", std::nullopt},
      {"s.db.partial--7", std::nullopt},
      {"s.db.partial-0-7", std::nullopt},
      {"s.db.partial-2147483648-7", std::nullopt},  // past the largest process number
      {"s.db.partial-4x-7", std::nullopt},
      {"s.db.partial-42-7-wal", std::nullopt},
      {"s.db.partial-+42-7", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto owner = partialCopyOwner(c.name);
    // Fatal, because the checks below dereference both optionals once owner is known to be set.
    ASSERT_EQ(owner.has_value(), c.owner.has_value()) << c.name;
    if (!owner) continue;
    EXPECT_EQ(owner->target, c.owner->first) << c.name;
    EXPECT_EQ(owner->pid, c.owner->second) << c.name;
  }
}

TEST_F(StoreEngine, TheExtentOfABucketCountsItsKeysAndTheirBytes) {
  ASSERT_TRUE(put("k1", "12345").ok());
  ASSERT_TRUE(put("key2", "").ok());
  ASSERT_TRUE(store_->update([](WriteTx& tx) {
                      return tx.createBucketIfNotExists({"b", "nest"});
                    })
                  .ok());
  ReadTx::Extent extent;
  ASSERT_TRUE(store_
                  ->view([&](ReadTx& tx) -> Status {
                    Result<ReadTx::Extent> measured = tx.extent("b");
                    if (!measured.ok()) return measured.error();
                    extent = measured.value();
                    // A missing bucket measures as zero keys and is not an error. The made-up
                    // Error turns any other count into a failed view.
                    return tx.extent("missing").value().keys == 0 ? success() : Error{"missing"};
                  })
                  .ok());
  // The nested bucket counts as a key: k1, key2 and nest make three, with 2, 4 and 4 bytes of key.
  // The 5 value bytes all come from k1, as the empty value and the nested bucket add none.
  EXPECT_EQ(extent.keys, 3U);
  EXPECT_EQ(extent.keyBytes, 2U + 4U + 4U);
  EXPECT_EQ(extent.valueBytes, 5U);
}

TEST(StoreOpen, ReadOnlyOpensOnlyAnExistingStoreAndNeverWrites) {
  const TempDir root;
  EXPECT_FALSE(Store::openReadOnly(root.path() / "none.db").ok());
  // The refused open must not leave a new, empty file behind.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  const auto path = root.path() / "s.db";
  {
    // The block ends the life of this writable handle before the file is opened read-only.
    auto store = Store::open(path, 0755).value();
    ASSERT_TRUE(store
                    ->update([](WriteTx& tx) -> Status {
                      if (Status made = tx.createBucketIfNotExists("b"); !made.ok()) return made;
                      return tx.put("b", "k", "v");
                    })
                    .ok());
  }
  const auto reader = Store::openReadOnly(path);
  ASSERT_TRUE(reader.ok()) << reader.error().text;
  std::optional<std::string> value;
  ASSERT_TRUE(reader.value()
                  ->view([&](ReadTx& tx) -> Status {
                    Result<std::optional<std::string>> got = tx.get("b", "k");
                    if (!got.ok()) return got.error();
                    value = got.value();
                    return success();
                  })
                  .ok());
  EXPECT_EQ(value, "v");
  // The bucket and key exist and the put is a valid one, so the refusal comes from the way the
  // store was opened.
  EXPECT_EQ(reader.value()->update([](WriteTx& tx) { return tx.put("b", "k", "w"); }).error().text,
            kReadOnlyStore);
}

TEST(StoreOpen, AFileThatCanOnlyBeReadIsNoStoreToWriteTo) {
  // SQLite opens such a file (immutable, on a read-only mount) for reading without a word: its
  // writer would refuse every put and commit nothing.
  const TempDir root;
  const auto path = root.path() / "s.db";
  // Makes a valid store first, so the later refusal cannot be due to a missing or foreign file.
  ASSERT_TRUE(Store::open(path, 0755).ok());
  FaultVfs::instance().openReadOnly();
  const auto opened = Store::open(path, 0755, kFaultVfsName);
  // The fault is set on an instance shared by the whole process. It is healed before the
  // assertion, because a failing ASSERT returns at once and would leave the fault on for later
  // tests.
  FaultVfs::instance().heal();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "store file not writable: it can only be opened read-only");
  // The same file opens through the same VFS once that is healed, so only the read-only condition
  // caused the refusal.
  EXPECT_TRUE(Store::open(path, 0755, kFaultVfsName).ok());
}

TEST(StoreOpen, ReportsAFileThatIsNotAStore) {
  const TempDir root;
  { std::ofstream(root.path() / "junk.db") << std::string(8192, 'x'); }
  const auto opened = Store::open(root.path() / "junk.db", 0755);
  ASSERT_FALSE(opened.ok());
  // Looks for SQLite's wording within the message, so text the engine puts around it does not
  // matter.
  EXPECT_NE(opened.error().text.find("not a database"), std::string::npos) << opened.error().text;
}

// The schema text of table kv in the file at `path`.
std::string kvSchema(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // Stays empty when the file cannot be opened or has no kv entry.
  std::string sql;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name = 'kv'", -1, &statement,
                       nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      // Copied before the statement is finalized, which ends the life of the text SQLite lends
      // out.
      sql = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Runs after a failed open too, since SQLite usually hands out a handle even then and it must be
  // released.
  sqlite3_close(db);
  return sql;
}

// Rows are kept by row id, apart from the key index, so that finding a key never reads a large
// value's overflow pages. A file made earlier with the rows in the key's own tree still serves.
TEST(StoreOpen, KeepsRowsApartFromTheKeyIndexAndStillServesTheEarlierLayout) {
  // 65536 bytes are more than the largest SQLite page can hold beside its headers, so these values
  // spill onto overflow pages.
  constexpr size_t kLarge = size_t{64} << 10;
  constexpr int kKeys = 8;
  for (const bool earlier : {false, true}) {
    const TempDir root;
    const auto path = root.path() / "s.db";
    if (earlier) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      // WITHOUT ROWID keeps whole rows in the primary key's tree. The table is there before
      // Store::open runs, which then has to work with it.
      ASSERT_EQ(sqlite3_exec(db,
                             "CREATE TABLE kv(parent BLOB NOT NULL, key BLOB NOT NULL, value BLOB,"
                             " PRIMARY KEY(parent, key)) WITHOUT ROWID",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    auto store = Store::open(path, 0755).value();
    // Each key gets its own letter, 'a' for k0 up to 'h' for k7, so a value returned for the wrong
    // key is noticed.
    const auto valueOf = [&](int i) { return std::string(kLarge, static_cast<char>('a' + i)); };
    ASSERT_TRUE(store
                    ->update([&](WriteTx& tx) -> Status {
                      if (Status made = tx.createBucketIfNotExists("b"); !made.ok()) return made;
                      for (int i = 0; i < kKeys; ++i) {
                        if (Status put = tx.put("b", "k" + std::to_string(i), valueOf(i));
                            !put.ok()) {
                          return put;
                        }
                      }
                      // Replaces a large value by a small one in the same transaction, so none of
                      // the old 65536 bytes may show up in the read.
                      return tx.put("b", "k3", "small");
                    })
                    .ok());
    std::vector<std::string> values;
    ASSERT_TRUE(store
                    ->view([&](ReadTx& tx) {
                      return tx.forEach("b", [&](std::string_view, auto value) {
                        values.emplace_back(value.value_or("none"));
                        return true;
                      });
                    })
                    .ok());
    ASSERT_EQ(values.size(), size_t{kKeys}) << earlier;
    // values[i] belongs to key i only because the numbers have one digit. With more than ten keys,
    // k10 would sort before k2.
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(values[i], i == 3 ? "small" : valueOf(i)) << i;
    // Opening keeps an existing table's layout and does not convert it, while a store made by the
    // engine does not use WITHOUT ROWID.
    EXPECT_EQ(kvSchema(path).find("WITHOUT ROWID") != std::string::npos, earlier);
  }
}

}  // namespace
}  // namespace solbrane
