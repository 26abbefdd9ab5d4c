#include "connectors/result_files.h"

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "core/file_io.h"

namespace solbrane {
namespace {

TEST(ResultLineWriters, WriteWholeLinesOnceBoundEachToItsFile) {
  const TempDir root;
  ResultLineWriters writers;
  EXPECT_FALSE(writers.writeLine(ResultWriter::logCSVUrl, "early").ok());  // not bound yet

  writers.bind(root.path(), {});
  ASSERT_TRUE(writers.writeLine(ResultWriter::logCSVUrl, "a;b").ok());
  ASSERT_TRUE(writers.writeLine(ResultWriter::logCSVUrl, "c;d\n").ok());
  ASSERT_TRUE(writers.writeLine(ResultWriter::logJSONApp, R"({"x":1})").ok());
  EXPECT_EQ(readWholeFile(root.path() / "solbrane_dataUrl.csv").value(), "a;b\nc;d\n");
  EXPECT_EQ(readWholeFile(root.path() / "solbrane_dataApp.json").value(), "{\"x\":1}\n");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "solbrane_data.csv"));  // opened on use

  EXPECT_EQ(resultFileName(ResultWriter::logCSV), "solbrane_data.csv");
  EXPECT_EQ(resultFileName(ResultWriter::logJSONNslookupDetails),
            "solbrane_dataNslookupDetails.json");
  EXPECT_EQ(resultFileName(ResultWriter::logJSONApp), "solbrane_dataApp.json");
}

}  // namespace
}  // namespace solbrane
