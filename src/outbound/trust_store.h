// The roots the outbound client trusts in HTTPS mode: the system's roots plus every certificate
// found in the PEM files of config/ssl/certificates.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace solbrane {

// Trusted roots as one PEM text, ready to hand to the TLS layer.
struct TrustPool {
  std::string pem;
  std::size_t count = 0;
};

// The system's roots (the file named by SSL_CERT_FILE, or the platform's bundle); an empty pool
// when they cannot be read.
TrustPool systemRoots();

// Adds every certificate block of `pemText` that parses; returns how many were added.
std::size_t appendCertificates(TrustPool& pool, std::string_view pemText);

// Who loads the folder: their name leads every line, and the routes log the progress lines at
// info level where start-up uses debug.
struct FolderLoader {
  std::string_view name;    // "initRestClient", "reloadCertificates", ...
  LogLevel progressLevel;   // level of the "check folder" and "adding certificate" lines
  bool stopAtFirstBadFile;  // a file that cannot be read or holds no certificate ends it
};

enum class FolderFailure { kNone, kOpen, kList, kBadFile };

struct FolderLoad {
  TrustPool pool;
  FolderFailure failure = FolderFailure::kNone;
};

// Loads the system roots and then the folder's files in name order, logging each step. Failures
// are logged; unless the loader stops at the first bad file, loading goes on past them.
FolderLoad loadCertificatesFolder(const std::filesystem::path& folder, const FolderLoader& loader);

// "<name> - The certificates folder <folder> is missing. It should exist and ..."
std::string folderMissingLine(std::string_view loaderName, const std::filesystem::path& folder);

// "<name> - check certificates folder <folder> and adding any certificates it may contain"
std::string checkFolderLine(std::string_view loaderName, const std::filesystem::path& folder);

}  // namespace solbrane
