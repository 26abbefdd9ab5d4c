/*
 * Builds the PEM text of the roots to trust: the system bundle first, then the files of one folder
 * in sorted name order. Both sources pass through appendCertificates(), which decodes each
 * certificate block and writes it out again, so the pool holds only what OpenSSL could parse and
 * its count grows by the same number. The folder is listed completely before any file is opened,
 * and a listing that fails ends the load with an empty pool, without even the system roots.
 */
#include "outbound/trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/system_error.h"
#include "core/text.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

fs::path systemRootsFile() {
  // The same variable OpenSSL itself honours, so that an operator's override applies here too.
  const char* overridden =
      std::getenv(X509_get_default_cert_file_env());  // NOLINT(concurrency-mt-unsafe)
  // A variable that is set but empty counts as unset, and the built-in path is used.
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return X509_get_default_cert_file();
}

// Closes the stream on each way out of listFolder(). A unique_ptr does not call its deleter on
// null, so a failed opendir() needs no check here.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Listing {
  std::vector<std::string> names;
  FolderFailure failure = FolderFailure::kNone;
  std::string error;
};

// Entries are not filtered by type or extension, so a subfolder or a stray text file is listed
// too, and the loader then tries it like the others.
Listing listFolder(const fs::path& folder) {
  Listing listing;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (dir == nullptr) {
    listing.failure = FolderFailure::kOpen;
    listing.error = fmt::format("open {}: {}", folder.string(), errnoText());
    return listing;
  }
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or a stale value would turn a normal end into kList.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe): own stream
    if (entry == nullptr) {
      if (errno != 0) {
        listing.failure = FolderFailure::kList;
        listing.error = fmt::format("readdir {}: {}", folder.string(), errnoText());
      }
      break;
    }
    // The view points into the stream's own buffer, which the next readdir() may overwrite;
    // emplace_back() makes the copy that lasts.
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  // A stable order, whatever order the file system keeps its entries in.
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

}  // namespace

// A bundle that cannot be read is not logged here; the caller sees only a count of 0.
TrustPool systemRoots() {
  TrustPool pool;
  Result<std::string> bundle = readWholeFile(systemRootsFile());
  if (bundle.ok()) appendCertificates(pool, bundle.value());
  return pool;
}

// Other block types are passed over: a text with a certificate, a private key and a second
// certificate adds 2. The pool is changed only after the walk, from the collected output.
std::size_t appendCertificates(TrustPool& pool, std::string_view pemText) {
  const BioPtr in(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())), &BIO_free);
  const BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  if (in == nullptr || out == nullptr) return 0;
  std::size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Text between blocks is skipped; the end of the input (or damage) ends the walk.
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      // d2i_X509() moves the pointer it is given past the bytes it read. A separate cursor keeps
      // `data` at the start of the block, as OPENSSL_free() needs.
      const unsigned char* cursor = data;
      X509* certificate = d2i_X509(nullptr, &cursor, length);
      if (certificate != nullptr && PEM_write_bio_X509(out.get(), certificate) == 1) ++added;
      X509_free(certificate);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the walk ends on a "no start line" error by design
  char* text = nullptr;
  // `text` points into the buffer owned by `out`, so it is copied into the pool and not freed.
  const long size = BIO_get_mem_data(out.get(), &text);
  if (size > 0) pool.pem.append(text, static_cast<std::size_t>(size));
  pool.count += added;
  return added;
}

std::string folderMissingLine(std::string_view loaderName, const fs::path& folder) {
  return fmt::format(
      "{} - The certificates folder {} is missing. It should exist and contain at least the "
      "solbrane certificate file solbrane.pem",
      loaderName, folder.string());
}

std::string checkFolderLine(std::string_view loaderName, const fs::path& folder) {
  return fmt::format("{} - check certificates folder {} and adding any certificates it may contain",
                     loaderName, folder.string());
}

// Take a.pem good, b.pem without a certificate and c.pem good. A loader that stops gets kBadFile
// with the roots and a.pem in the pool, and c.pem is not read. Otherwise c.pem is added too and
// the failure stays kNone, the bad file showing only in the log.
FolderLoad loadCertificatesFolder(const fs::path& folder, const FolderLoader& loader) {
  FolderLoad load;
  const Listing listing = listFolder(folder);
  if (listing.failure == FolderFailure::kOpen) {
    logger().error("{} - issue opening certificates folder {} with error {}", loader.name,
                   folder.string(), listing.error);
    load.failure = FolderFailure::kOpen;
    return load;
  }
  if (listing.failure == FolderFailure::kList) {
    logger().error("{} - issue reading certificates folder {} with error {}", loader.name,
                   folder.string(), listing.error);
    load.failure = FolderFailure::kList;
    return load;
  }

  load.pool = systemRoots();
  // Names were sorted as plain strings, so 10.pem comes before 9.pem; the logged index counts from
  // 0 in that order.
  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    const std::string path = folder.string() + "/" + listing.names[i];
    logger().log(loader.progressLevel,
                 fmt::format("{} - {} adding certificate {}", loader.name, i, path));
    Result<std::string> content = readWholeFile(path);
    bool bad = false;
    if (!content.ok()) {
      logger().error("{} - Failed to append {} to RootCAs: {}", loader.name, quoteText(path),
                     content.error().text);
      bad = true;
    } else if (appendCertificates(load.pool, content.value()) == 0) {
      logger().error("{} - No certs appended, using system certs only", loader.name);
      bad = true;
    }
    if (bad && loader.stopAtFirstBadFile) {
      load.failure = FolderFailure::kBadFile;
      return load;
    }
  }
  return load;
}

}  // namespace solbrane
