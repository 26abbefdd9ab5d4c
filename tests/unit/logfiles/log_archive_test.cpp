/*
 * Exercises the listing, zipping and pruning of log files on real files in a temporary folder.
 * Tests create their inputs with writeFile, call listFiles, zipMe or pruneArchives, and then look
 * at what is on disk. readZip opens finished archives with libzip directly, so names, contents,
 * compression method and times are read back without the code under test. The LogArchive fixture
 * gives each test its own TempDir and log capture.
 */
#include "logfiles/log_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the content has been
// handed to the file system when this returns. The parent folders come first because ofstream does
// not create them.
void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

struct Entry {
  std::string name;
  std::string content;
  std::int32_t method = 0;
  std::time_t mtime = 0;
};

// The entries of the zip archive at `path`, in their order in the central directory.
std::vector<Entry> readZip(const fs::path& path) {
  int code = 0;
  // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers disagree
  // fails to open instead of yielding entries.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(archive, nullptr) << "zip error " << code;
  // EXPECT_NE records the failure but carries on, so this return keeps the null handle out of the
  // calls below. The caller then sees an empty list.
  if (archive == nullptr) return {};
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The name in stat belongs to the archive, so it is copied here, before zip_discard releases
    // it. The content string is sized to the uncompressed length up front because zip_fread fills
    // it in place.
    Entry entry{stat.name, std::string(stat.size, '\0'), stat.comp_method, stat.mtime};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size),
              static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  // The archive was only read, so it is released without the write-back that zip_close stands for.
  zip_discard(archive);
  return entries;
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// Gives local midnight on 1 January 1980, the earliest time the DOS date fields of a zip can hold:
// tm_year counts from 1900 and a zero tm_mon is January. Those fields carry no zone and libzip
// reads them as local time, so the value has to be computed on the machine. The -1 lets mktime
// work out daylight saving itself.
std::time_t dosEpochLocal() {
  std::tm parts{};
  parts.tm_year = 80;
  parts.tm_mday = 1;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST(IsPlainFileName, RefusesPathsAndControlCharacters) {
  // A name of exactly kFileNameMaxBytes is accepted, and the same name with one more byte is
  // refused below.
  const std::string longest(kFileNameMaxBytes, 'a');
  for (const std::string& good :
       std::vector<std::string>{"logs.zip", "a", ".hidden.zip", "...", "logs 2024.zip",
                                "journal-été.zip", "a..b", "a; filename=evil.exe", longest}) {
    EXPECT_TRUE(isPlainFileName(good)) << good;
  }
  EXPECT_FALSE(isPlainFileName(longest + "a"));
  using namespace std::string_view_literals;
  // The sv suffix matters for the entry with an embedded NUL: a plain literal would become a view
  // that ends at the NUL, leaving just "a", which is a valid name.
  const std::string_view refused[] = {
      "",      ".",          "..",  "a/b",    "/logs.zip",          "logs.zip/", "a\\b",
      "..\\x", "c:logs.zip", "a:b", "a\0b"sv, "a\r\nX-Injected: 1", "tab\there", "del\x7f"};
  for (std::string_view bad : refused) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

class LogArchive : public testing::Test {
 protected:
  TempDir dir_;
  const fs::path& base() const { return dir_.path(); }
  CaptureLog log_;
};

// Byte order puts B (0x42) before a (0x61), the hyphen of solbrane-2024 (0x2d) before the dot of
// solbrane.log (0x2e), and é, whose first byte is 0xC3, after z. A folder's files appear where the
// folder's own name sorts, so those of b stand between a.log and c. The empty folder, the symlink
// and the pipe must not be listed.
TEST_F(LogArchive, ListsRegularFilesDepthFirstInByteOrder) {
  for (const char* name :
       {"log/solbrane.log", "log/b/x.log", "log/b/a/deep.log", "log/B.log", "log/a.log",
        "log/c/z.log", "log/solbrane-2024.log.gz", "log/é.log", "log/z"}) {
    writeFile(base() / name, name);
  }
  fs::create_directories(base() / "log/empty");
  fs::create_symlink(base() / "log/a.log", base() / "log/link.log");
  ASSERT_EQ(::mkfifo((base() / "log/pipe").c_str(), 0600), 0);

  const auto files = listFiles(base(), "log");
  ASSERT_TRUE(files.ok()) << files.error().text;
  EXPECT_EQ(files.value(),
            (std::vector<std::string>{"log/B.log", "log/a.log", "log/b/a/deep.log", "log/b/x.log",
                                      "log/c/z.log", "log/solbrane-2024.log.gz", "log/solbrane.log",
                                      "log/z", "log/é.log"}));
  EXPECT_TRUE(log_.logged("trace", "==> listFiles took "));
}

// A missing folder counts as an empty list, not as an error, and it exists with mode 0755
// afterwards.
TEST_F(LogArchive, CreatesAMissingLogFolder) {
  const auto files = listFiles(base(), "log");
  ASSERT_TRUE(files.ok()) << files.error().text;
  EXPECT_TRUE(files.value().empty());
  struct stat info {};
  ASSERT_EQ(::stat((base() / "log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755U);
}

TEST_F(LogArchive, ALogFolderThatIsAFileFailsTheList) {
  writeFile(base() / "log", "not a folder");
  EXPECT_FALSE(listFiles(base(), "log").ok());
}

TEST_F(LogArchive, ZipsEachFileDeflatedWithoutTime) {
  writeFile(base() / "log/solbrane.log", std::string(10000, 'a') + "end\n");
  writeFile(base() / "log/sub/old.log", "old\n");
  writeFile(base() / "log/empty.log", "");
  // The archive must keep this order, which is why the contents are later checked by position: 1
  // is solbrane.log and 2 is old.log.
  const std::vector<std::string> files = {"log/empty.log", "log/solbrane.log", "log/sub/old.log"};
  const fs::path target = base() / kArchiveFolder / "logs.zip";

  const Status zipped = zipMe(base(), files, target).status;
  ASSERT_TRUE(zipped.ok()) << zipped.error().text;
  const auto entries = readZip(target);
  EXPECT_EQ(namesOf(entries), files);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.mtime, dosEpochLocal()) << entry.name;
  }
  EXPECT_EQ(entries.at(1).content, std::string(10000, 'a') + "end\n");
  EXPECT_EQ(entries.at(2).content, "old\n");
  // The inputs hold over 10000 bytes, so a size below 1000 shows that the data really was
  // compressed and not just labelled as deflated.
  EXPECT_LT(fs::file_size(target), 1000U);

  struct stat info {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  // Nothing left under a temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  EXPECT_TRUE(log_.logged("trace", "==> zipMe took "));
  EXPECT_TRUE(log_.logged("trace", "==> addFileToZip took "));
}

TEST_F(LogArchive, ReplacesAnEarlierArchive) {
  writeFile(base() / "log/one.log", "1");
  const fs::path target = base() / kArchiveFolder / "logs.zip";
  ASSERT_TRUE(zipMe(base(), {"log/one.log"}, target).status.ok());
  writeFile(base() / "log/two.log", "2");
  ASSERT_TRUE(zipMe(base(), {"log/one.log", "log/two.log"}, target).status.ok());
  EXPECT_EQ(namesOf(readZip(target)), (std::vector<std::string>{"log/one.log", "log/two.log"}));
}

TEST_F(LogArchive, AnEmptyListGivesAnEmptyArchive) {
  const fs::path target = base() / kArchiveFolder / "logs.zip";
  ASSERT_TRUE(zipMe(base(), {}, target).status.ok());
  // A zip without entries consists only of its end-of-central-directory record, which takes 22
  // bytes when it has no comment.
  EXPECT_EQ(fs::file_size(target), 22U);
  EXPECT_TRUE(readZip(target).empty());
}

TEST_F(LogArchive, AFileThatCannotBeOpenedStopsTheAddingAndKeepsWhatWasAdded) {
  writeFile(base() / "log/a.log", "a");
  writeFile(base() / "log/c.log", "c");
  const fs::path target = base() / kArchiveFolder / "logs.zip";
  // b.log does not exist. Adding stops there, so c.log is left out although it could be read, yet
  // the archive with a.log is still completed and valid.
  const Status zipped = zipMe(base(), {"log/a.log", "log/b.log", "log/c.log"}, target).status;
  ASSERT_FALSE(zipped.ok());
  EXPECT_EQ(zipped.error().text,
            "Failed to add file log/b.log to zip: Error opening file log/b.log: No such file or "
            "directory");
  EXPECT_EQ(namesOf(readZip(target)), std::vector<std::string>{"log/a.log"});
}

TEST_F(LogArchive, AnArchiveThatCannotBeCreatedIsReported) {
  writeFile(base() / "log/a.log", "a");
  writeFile(base() / "blocked", "a file where the folder should be");
  // The parent of the target is a regular file, so no archive can be created in it. The name
  // itself is fine, hence nameRefused stays false.
  const ZipOutcome zipped = zipMe(base(), {"log/a.log"}, base() / "blocked" / "logs.zip");
  ASSERT_FALSE(zipped.status.ok());
  EXPECT_TRUE(zipped.status.error().text.starts_with("Failed to open zip for writing: "))
      << zipped.status.error().text;
  EXPECT_FALSE(zipped.nameRefused);
}

// A name the file system does not store leaves nothing behind and is told apart from the other
// failures (the route answers it as an invalid name).
TEST_F(LogArchive, ANameTheFileSystemRefusesIsToldApart) {
  writeFile(base() / "log/a.log", "a");
  const fs::path folder = base() / kArchiveFolder;
  // 300 bytes is more than the 255 that common file systems allow for one name. The folder is
  // still created, and the last check needs it to exist.
  const ZipOutcome refused = zipMe(base(), {"log/a.log"}, folder / std::string(300, 'n'));
  ASSERT_FALSE(refused.status.ok());
  EXPECT_TRUE(refused.nameRefused);
  EXPECT_EQ(refused.status.error().text, "Failed to open zip for writing: File name too long");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(LogArchive, KeepsTheNewestArchives) {
  const fs::path folder = base() / kArchiveFolder;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 13; ++i) {
    const fs::path path = folder / ("logs-" + std::to_string(i) + ".zip");
    writeFile(path, "zip");
    // Writing sets the modification time to now, so it is changed afterwards. logs-0 becomes 60
    // minutes old and logs-12 48 minutes, which makes a higher number a newer archive.
    fs::last_write_time(path, now - std::chrono::minutes(60 - i));
  }
  writeFile(folder / ".partial-1-1", "being written");
  writeFile(folder / ".partial-1-2", "abandoned");
  fs::last_write_time(folder / ".partial-1-2", now - std::chrono::hours(2));

  // Of the 13 archives the ten newest stay, logs-3 to logs-12. The partial files do not count
  // towards the ten: the recent one is kept because it may still be in use, and the two-hour-old
  // one is deleted.
  ASSERT_TRUE(pruneArchives(folder, 10).ok());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Sorting as text puts logs-10 before logs-3.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".partial-1-1", "logs-10.zip", "logs-11.zip", "logs-12.zip",
                                      "logs-3.zip", "logs-4.zip", "logs-5.zip", "logs-6.zip",
                                      "logs-7.zip", "logs-8.zip", "logs-9.zip"}));
}

}  // namespace
}  // namespace solbrane
