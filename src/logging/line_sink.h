#pragma once

#include <string_view>

#include "core/result.h"

namespace solbrane {

// A destination for whole lines of text. Implementations are thread-safe and write each call's
// bytes as one unit, never interleaved with another call's.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Status write(std::string_view bytes) = 0;
};

// Standard error, written with one system call per line where the line allows it.
class StderrSink final : public LineSink {
 public:
  Status write(std::string_view bytes) override;
};

// Drops every line: for a process that has been told to log nothing more.
class DiscardSink final : public LineSink {
 public:
  Status write(std::string_view /*bytes*/) override { return success(); }
};

}  // namespace solbrane
