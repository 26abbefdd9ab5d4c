// The API viewer's static files, embedded in the executable at build time: the page and its
// start-up script of our own, and the stylesheets, scripts and icons of the viewer package
// (web/package.json). A copied binary serves them with no file beside it.
#pragma once

#include <span>
#include <string_view>

namespace solbrane {

struct ViewerFile {
  std::string_view name;         // as served under /docs/, e.g. "swagger-ui.css"
  std::string_view bytes;        // the file's bytes, in the executable's read-only data
  std::string_view contentType;  // by the name's extension
};

// The file of that name (no folder part); nullptr for any other name.
const ViewerFile* viewerFile(std::string_view name);

// Every embedded file, in no particular order.
std::span<const ViewerFile> viewerFiles();

}  // namespace solbrane
