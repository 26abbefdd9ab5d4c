// The table the build generates (src/viewer/embed_files.cmake): each embedded file's name and
// bytes. Private to this folder.
#pragma once

#include <cstddef>
#include <string_view>

namespace solbrane::viewer_detail {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace solbrane::viewer_detail
