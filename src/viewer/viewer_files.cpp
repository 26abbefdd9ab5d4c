/*
 * Pairs each embedded file with a content type once, on first use, and answers both look-ups from
 * that one unchanging table, so the pointers and spans handed out stay valid until static objects
 * are destroyed at exit.
 */
#include "viewer/viewer_files.h"

#include <array>
#include <vector>

#include "viewer/embedded_files.h"

namespace solbrane {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".png", "image/png"},
}};

std::string_view typeOf(std::string_view name) {
  for (const auto& [extension, type] : kTypes) {
    // The whole suffix must match, case included: "a.json" does not end with ".js", so it passes
    // that earlier entry and gets the JSON type.
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

const std::vector<ViewerFile>& table() {
  // Concurrent first callers wait for this one initialization; later calls only read.
  static const std::vector<ViewerFile> files = [] {
    std::vector<ViewerFile> out;
    out.reserve(viewer_detail::kEmbeddedFileCount);
    for (std::size_t i = 0; i < viewer_detail::kEmbeddedFileCount; ++i) {
      const auto& file = viewer_detail::kEmbeddedFiles[i];
      out.push_back({file.name, file.bytes, typeOf(file.name)});
    }
    return out;
  }();
  return files;
}

}  // namespace

const ViewerFile* viewerFile(std::string_view name) {
  for (const ViewerFile& file : table()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

std::span<const ViewerFile> viewerFiles() { return table(); }

}  // namespace solbrane
