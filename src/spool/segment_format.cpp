/*
 * Encodes spool records as checksummed frames and scans them back. A frame is a header with
 * payload length and CRC-32, then the payload: version, time and four length-prefixed texts, with
 * all numbers little-endian. scanSegment() checks the magic and passes the rest to scanFrames(),
 * which stops at the first bad frame and reports how many bytes before it are valid.
 * appendFrame(), decodePayload() and frameBytes() share one layout and must change together.
 */
#include "spool/segment_format.h"

#include <array>
#include <optional>

#include <zlib.h>

namespace solbrane {
namespace {

// The payload's own layout version: a reader refuses what it does not know.
constexpr unsigned char kPayloadVersion = 1;
// The version byte, the time and the four texts' lengths.
constexpr std::size_t kPayloadFixedBytes = 1 + sizeof(std::uint64_t) + 4 * sizeof(std::uint32_t);
constexpr unsigned kByteBits = 8;
constexpr unsigned kByteMask = 0xFF;

// Lowest byte first, whatever the machine's own order: a 32-bit 0x01020304 is stored as 04 03 02
// 01.
template <typename Unsigned>
void appendLittleEndian(std::string& out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    out += static_cast<char>((value >> (kByteBits * i)) & kByteMask);
  }
}

// The caller must make sure that at least sizeof(Unsigned) bytes are there; nothing is checked
// here.
template <typename Unsigned>
Unsigned readLittleEndian(std::string_view bytes) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended where char
    // is signed and spoil the higher bits.
    value |= static_cast<Unsigned>(static_cast<unsigned char>(bytes[i])) << (kByteBits * i);
  }
  return value;
}

void appendText(std::string& out, std::string_view text) {
  appendLittleEndian(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// The length bytes are covered too, so a changed length shows as a mismatch even if the payload is
// intact.
std::uint32_t checksum(std::string_view lengthBytes, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(lengthBytes.data()),
              static_cast<uInt>(lengthBytes.size()));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<std::uint32_t>(crc);
}

// Reads the payload's fields in order; each read fails past the end.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : rest_(bytes) {}

  template <typename Unsigned>
  std::optional<Unsigned> number() {
    if (rest_.size() < sizeof(Unsigned)) return std::nullopt;
    const auto value = readLittleEndian<Unsigned>(rest_);
    rest_.remove_prefix(sizeof(Unsigned));
    return value;
  }

  bool text(std::string& into) {
    const auto size = number<std::uint32_t>();
    // Checked before the text is taken, so a length beyond the payload fails instead of giving a
    // shortened text.
    if (!size || rest_.size() < *size) return false;
    into.assign(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return true;
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<SpoolRecord> decodePayload(std::string_view payload) {
  PayloadReader reader(payload);
  const auto version = reader.number<std::uint8_t>();
  if (!version || *version != kPayloadVersion) return std::nullopt;
  const auto spooledAt = reader.number<std::uint64_t>();
  if (!spooledAt) return std::nullopt;
  SpoolRecord record;
  record.spooledAtMs = static_cast<std::int64_t>(*spooledAt);
  // The order must match appendFrame(). done() also refuses a payload with bytes left over after
  // the last text.
  if (!reader.text(record.resultName) || !reader.text(record.linePrefix) ||
      !reader.text(record.variant) || !reader.text(record.body) || !reader.done()) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

void appendFrame(std::string& out, const SpoolRecord& record) {
  // out may already hold earlier frames of the batch, so positions are counted from here.
  const std::size_t frameStart = out.size();
  // Reserves the header with zeros, as length and checksum are known only once the payload is
  // written.
  out.append(kFrameHeaderBytes, '\0');
  out += static_cast<char>(kPayloadVersion);
  appendLittleEndian(out, static_cast<std::uint64_t>(record.spooledAtMs));
  appendText(out, record.resultName);
  appendText(out, record.linePrefix);
  appendText(out, record.variant);
  appendText(out, record.body);
  const std::size_t payloadBytes = out.size() - frameStart - kFrameHeaderBytes;
  std::string lengthBytes;
  appendLittleEndian(lengthBytes, static_cast<std::uint32_t>(payloadBytes));
  // A view into out, so it is used for the checksum before out is modified again.
  const std::string_view payload = std::string_view(out).substr(frameStart + kFrameHeaderBytes);
  std::string checksumBytes;
  appendLittleEndian(checksumBytes, checksum(lengthBytes, payload));
  out.replace(frameStart, lengthBytes.size(), lengthBytes);
  out.replace(frameStart + lengthBytes.size(), checksumBytes.size(), checksumBytes);
}

SegmentScan scanSegment(std::string_view bytes) {
  SegmentScan scan;
  // validBytes stays 0, so load() cuts such a file to nothing and deletes it.
  if (bytes.size() < kSegmentMagic.size()) {
    if (!bytes.empty()) scan.damage = "unfinished segment header";
    return scan;
  }
  if (bytes.substr(0, kSegmentMagic.size()) != kSegmentMagic) {
    scan.notASegment = true;
    scan.damage = "not a spool segment";
    return scan;
  }
  scan = scanFrames(bytes.substr(kSegmentMagic.size()));
  // scanFrames() counts from after the magic, while callers truncate by file position.
  scan.validBytes += kSegmentMagic.size();
  return scan;
}

std::size_t frameBytes(const SpoolRecord& record) {
  // The fixed part is 1 + 8 + 16 = 25 bytes, so texts totalling 15 bytes make a 40-byte payload
  // plus the header.
  return kFrameHeaderBytes + kPayloadFixedBytes + record.resultName.size() +
         record.linePrefix.size() + record.variant.size() + record.body.size();
}

SegmentScan scanFrames(std::string_view bytes) {
  SegmentScan scan;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    if (rest.size() < kFrameHeaderBytes) {
      scan.damage = "unfinished frame header";
      return scan;
    }
    const auto length = readLittleEndian<std::uint32_t>(rest);
    if (length == 0 || length > kMaxFramePayload) {
      scan.damage = "frame length out of range";
      return scan;
    }
    // The header size is subtracted from the rest, which is known to be at least that long, so
    // nothing can wrap.
    if (rest.size() - kFrameHeaderBytes < length) {
      scan.damage = "unfinished frame";
      return scan;
    }
    const std::string_view payload = rest.substr(kFrameHeaderBytes, length);
    if (checksum(rest.substr(0, sizeof(std::uint32_t)), payload) !=
        readLittleEndian<std::uint32_t>(rest.substr(sizeof(std::uint32_t)))) {
      scan.damage = "checksum mismatch";
      return scan;
    }
    std::optional<SpoolRecord> record = decodePayload(payload);
    if (!record) {
      scan.damage = "unreadable record";
      return scan;
    }
    scan.records.push_back(std::move(*record));
    at += kFrameHeaderBytes + length;
    // Moves only past fully decoded frames, so cutting here keeps exactly the records returned.
    scan.validBytes = at;
  }
  return scan;
}

}  // namespace solbrane
