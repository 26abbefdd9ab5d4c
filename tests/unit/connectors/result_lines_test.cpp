#include "connectors/result_lines.h"

#include <gtest/gtest.h>

#include <set>

#include "connectors/result_files.h"

namespace solbrane {
namespace {

// A line break inside a field would forge a record: each CR and LF becomes one blank, and
// every other byte, control characters and non-ASCII text included, stays as it was.
TEST(CsvLine, LineBreaksInsideAFieldBecomeBlanks) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"ok", "ok"},
      {"a\r\nb", "a  b"},
      {"\n\nfirst,forged,record\n", "  first,forged,record "},
      {"\rlead", " lead"},
      {"t\tv\vf\fz\0e"sv, "t\tv\vf\fz\0e"sv},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
  };
  for (const auto& c : cases) {
    const LineField fields[] = {{"name", "n"}, {"mg", c.text}, {"map", "{}", true}};
    EXPECT_EQ(csvLine(fields), "n," + std::string(c.written) + ",{}") << c.text;
  }
}

TEST(ResultFiles, KindNamesChooseTheirFamiliesExactly) {
  EXPECT_EQ(familyOfKindName("tcp"), ResultFamily::kTcp);
  EXPECT_EQ(familyOfKindName("nslookup"), ResultFamily::kNslookup);
  EXPECT_EQ(familyOfKindName("db"), ResultFamily::kDb);
  EXPECT_EQ(familyOfKindName("sys"), ResultFamily::kSys);
  for (const char* other : {"Tcp", "DB", "mysql", ""}) {
    EXPECT_EQ(familyOfKindName(other), std::nullopt) << other;
  }
  EXPECT_EQ(familyWriter(ResultFamily::kDb, LinePart::kDetails, LineFormat::kJson),
            ResultWriter::logJSONDbDetails);
  EXPECT_EQ(familyWriter(ResultFamily::kApp, LinePart::kDetails, LineFormat::kCsv), std::nullopt);
}

// Every writer belongs to exactly one family's file, and every file name is distinct.
TEST(ResultFiles, TheFamiliesCoverEveryWriterOnce) {
  std::set<ResultWriter> writers;
  std::set<std::string_view> names;
  for (int f = 0; f <= static_cast<int>(ResultFamily::kApp); ++f) {
    for (const LinePart part : {LinePart::kSummary, LinePart::kDetails}) {
      for (const LineFormat format : {LineFormat::kCsv, LineFormat::kJson}) {
        if (const auto w = familyWriter(static_cast<ResultFamily>(f), part, format)) {
          EXPECT_TRUE(writers.insert(*w).second) << resultFileName(*w);
          EXPECT_TRUE(names.insert(resultFileName(*w)).second) << resultFileName(*w);
          EXPECT_EQ(resultFileName(*w).ends_with(".json"), format == LineFormat::kJson);
          EXPECT_EQ(resultFileName(*w).find("Details") != std::string_view::npos,
                    part == LinePart::kDetails);
        }
      }
    }
  }
  EXPECT_EQ(writers.size(), kResultWriterCount);
}

}  // namespace
}  // namespace solbrane
