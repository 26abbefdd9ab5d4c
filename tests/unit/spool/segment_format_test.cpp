/*
 * Builds spool segments in memory and checks what a scan makes of them. A segment here is the
 * magic followed by one frame per record; segmentOf writes it through appendFrame and scanSegment
 * reads it back. The scan returns the records it could read, the number of leading bytes that hold
 * them, and a text for whatever stopped it. The tests cover an undamaged segment, one with a bad
 * tail after good frames, and bytes that do not begin with the whole magic.
 */
#include "spool/segment_format.h"

#include <string>

#include <gtest/gtest.h>

namespace solbrane {
namespace {

// The time is fixed and the prefix is derived from the name, so two calls with the same name and
// body give equal records. The tests rely on this when they rebuild an expected record instead of
// keeping the first one.
SpoolRecord record(const std::string& name, std::string body) {
  return {.spooledAtMs = 1'702'540'800'123,
          .resultName = name,
          .linePrefix = "sendURLData2ES - [" + name + "]",
          .body = std::move(body)};
}

std::string segmentOf(const std::vector<SpoolRecord>& records) {
  std::string bytes(kSegmentMagic);
  for (const SpoolRecord& r : records) appendFrame(bytes, r);
  return bytes;
}

TEST(SegmentFormat, RecordsReadBackWholeAndInOrder) {
  const std::vector<SpoolRecord> records = {record("first", "{\"index\":{}}\n{\"a\":1}\n"),
                                            record("", ""),  // empty texts are kept as such
                                            record("binary", std::string("\0\xff\n\r", 4)),
                                            [] {
                                              // The one record here that sets variant, so a frame
                                              // that dropped the field would fail the comparison
                                              // of records below.
                                              SpoolRecord form =
                                                  record("scenario", "m,a=b v=1 1\n");
                                              form.variant = "application/x-www-form-urlencoded";
                                              return form;
                                            }(),
                                            record("long", std::string(300'000, 'x'))};
  const std::string bytes = segmentOf(records);
  const SegmentScan scan = scanSegment(bytes);
  EXPECT_EQ(scan.records, records);
  EXPECT_EQ(scan.validBytes, bytes.size());
  // frameBytes has to predict what appendFrame really writes, header included: the magic plus the
  // sum over the records must equal the size of the segment.
  std::size_t framed = kSegmentMagic.size();
  for (const SpoolRecord& r : records) framed += frameBytes(r);
  EXPECT_EQ(framed, bytes.size());
  EXPECT_EQ(scan.damage, "");
  EXPECT_FALSE(scan.notASegment);
}

// Whatever a crash or damage leaves after two whole frames is cut, and the two are kept.
TEST(SegmentFormat, ADamagedTailIsCutAndEverythingBeforeItKept) {
  const std::string whole = segmentOf({record("a", "one"), record("b", "two")});
  const std::string third = [] {
    std::string frame;
    appendFrame(frame, record("c", "three"));
    return frame;
  }();
  // Works on a copy, so third stays whole for the other cases. The XOR with 0x20 turns over a
  // single bit, which the checksum must already notice.
  const auto flipped = [&](std::size_t at) {
    std::string frame = third;
    frame[at] = static_cast<char>(frame[at] ^ 0x20);
    return frame;
  };
  struct Case {
    const char* what;
    std::string tail;
    const char* damage;
  };
  // Both bad lengths must be reported as out of range. The second has no payload behind it, so a
  // scan that compared the length with the remaining bytes first would call it an unfinished frame
  // instead.
  const Case cases[] = {
      {"nothing after the frames", "", ""},
      {"half a frame header", third.substr(0, 5), "unfinished frame header"},
      {"a header without its payload", third.substr(0, kFrameHeaderBytes), "unfinished frame"},
      {"a payload cut short", third.substr(0, third.size() - 1), "unfinished frame"},
      {"a payload byte changed", flipped(third.size() - 2), "checksum mismatch"},
      {"the checksum changed", flipped(5), "checksum mismatch"},
      {"a zero length", std::string(kFrameHeaderBytes + 4, '\0'), "frame length out of range"},
      {"a length past the largest frame", std::string("\xff\xff\xff\xff\0\0\0\0", 8),
       "frame length out of range"},
  };
  for (const Case& c : cases) {
    const SegmentScan scan = scanSegment(whole + c.tail);
    ASSERT_EQ(scan.records.size(), 2U) << c.what;
    EXPECT_EQ(scan.records[1], record("b", "two")) << c.what;
    // validBytes ends exactly at the last whole frame, so cutting the file there removes the tail
    // and no record.
    EXPECT_EQ(scan.validBytes, whole.size()) << c.what;
    EXPECT_EQ(scan.damage, c.damage) << c.what;
  }
}

TEST(SegmentFormat, AFileWithoutTheMagicIsNotReadAsASegment) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* damage;
    bool notASegment;
  };
  // An empty file and a beginning of the magic can both come from an interrupted creation, so
  // neither sets notASegment. Bytes that contradict the magic do. In all three cases no byte
  // counts as valid.
  const Case cases[] = {
      {"empty (created, nothing written yet)", "", "", false},
      {"magic cut short", std::string(kSegmentMagic.substr(0, 3)), "unfinished segment header",
       false},
      {"another file", "timestamp,name,status\n", "not a spool segment", true},
  };
  for (const Case& c : cases) {
    const SegmentScan scan = scanSegment(c.bytes);
    EXPECT_TRUE(scan.records.empty()) << c.what;
    EXPECT_EQ(scan.validBytes, 0U) << c.what;
    EXPECT_EQ(scan.damage, c.damage) << c.what;
    EXPECT_EQ(scan.notASegment, c.notASegment) << c.what;
  }
}

}  // namespace
}  // namespace solbrane
