// The two routes that give the service log to any token holder.
#pragma once

#include <filesystem>

#include "http/router.h"

namespace solbrane {

// GET /partServerlogfile/:nbbytes: the last nbbytes bytes of log/solbrane.log under
// `installDir` and a line feed, as a JSON string (tailByteCount reads the count). 500 with an
// empty body when the log cannot be opened, 500 with the reason (text) when it cannot be read.
Handler handleGetPartServerLogfile(const std::filesystem::path& installDir);

// GET /serverlogfiles/:filename: zips the files of log/ to log-archives/<filename> (the newest
// kArchivesKept archives are kept) and sends that file as a download. 400 for a name that is not
// a plain file name, 500 with an empty body when the log folder cannot be listed; an archive
// that could not be written whole is logged and what was written is sent.
Handler handleGetServerLogfiles(const std::filesystem::path& installDir);

}  // namespace solbrane
