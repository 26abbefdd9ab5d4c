// The bytes of a spool segment: a file header, then framed records appended one after another.
// A frame is its payload's length and a checksum over length and payload, so that a reader
// finds where a write that a crash cut short begins and keeps everything before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace solbrane {

// What a spooled result needs to be sent again: never a credential, which comes from the
// settings applied when it is sent.
struct SpoolRecord {
  std::int64_t spooledAtMs = 0;  // Unix time in milliseconds
  std::string resultName;        // names the result in drop lines
  std::string linePrefix;        // its success and failure lines' "<lines> - [kind][name]"
  // What the output's request depends on besides the settings, such as a content type that
  // follows the result's kind; empty for most outputs.
  std::string variant{};
  std::string body;  // the output's request body for this one result

  bool operator==(const SpoolRecord&) const = default;
};

// The first bytes of every segment; a file without them is not a segment.
inline constexpr std::string_view kSegmentMagic{"SBSPOOL\x01", 8};
// A frame's length and checksum.
inline constexpr std::size_t kFrameHeaderBytes = 8;
// No frame is longer: a length past it is damage, not a record.
inline constexpr std::size_t kMaxFramePayload = 64U << 20U;

// Appends the frame of `record` to `out`.
void appendFrame(std::string& out, const SpoolRecord& record);

// What reading a segment found.
struct SegmentScan {
  std::vector<SpoolRecord> records;  // every whole record, in order
  std::size_t validBytes = 0;        // where the first damaged or unfinished frame starts
  // Empty when the segment ends cleanly after its last frame; otherwise why the bytes from
  // `validBytes` on were not read (an unfinished write, a checksum that does not match, ...).
  std::string damage;
  bool notASegment = false;  // the file does not start with the magic (and is not empty)
};

// Reads every frame of a segment's bytes. A segment cut short inside its magic, a frame or a
// payload reads as far as its last whole frame.
SegmentScan scanSegment(std::string_view bytes);

// The same for bytes that start at a frame inside a segment (after its magic): `validBytes`
// counts from their start.
SegmentScan scanFrames(std::string_view frames);

// How many bytes the frame of `record` takes.
std::size_t frameBytes(const SpoolRecord& record);

}  // namespace solbrane
