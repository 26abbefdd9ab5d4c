/*
 * Builds the handlers for the two log routes. Each factory returns a closure that holds its own
 * copies of the paths, so a handler can be called long after the factory's argument is gone. The
 * first handler reads the tail of the live log and answers it as JSON. The second lists the log
 * files, zips them, prunes old archives and sends the file just written, in that order.
 */
#include "logfiles/log_routes.h"

#include <string>

#include "http/answers.h"
#include "http/file_answer.h"
#include "install/directory_tree.h"
#include "logfiles/log_archive.h"
#include "logfiles/log_tail.h"
#include "logging/logger.h"
#include "logging/time_track.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace http = boost::beast::http;

Handler handleGetPartServerLogfile(const fs::path& installDir) {
  return [file = installDir / dirs::kLog / "solbrane.log"](RequestContext& context) {
    const TimeTrack timing("==> handleGetPartServerLogfile");
    const LogTail tail = readLogTail(file, tailByteCount(context.param("nbbytes")));
    switch (tail.failure) {
      case LogTail::Failure::kOpen:
        logger().error("handleGetPartServerLogfile - {}: {}", file.string(), tail.error);
        return HttpResponse{HttpStatus::internal_server_error, 11};
      case LogTail::Failure::kRead:
        return textAnswer(HttpStatus::internal_server_error, tail.error);
      case LogTail::Failure::kNone:
        break;
    }
    return makeAnswer(HttpStatus::ok, kJsonType, tailJson(tail.bytes));
  };
}

Handler handleGetServerLogfiles(const fs::path& installDir) {
  return [installDir, folder = installDir / kArchiveFolder](RequestContext& context) {
    const TimeTrack timing("==> handleGetServerLogfiles");
    const auto invalidName = [] {
      return codeMessageText(HttpStatus::bad_request, 400, "Invalid file name");
    };
    const std::string name(context.param("filename"));
    // The check comes before the join below, because a name such as "../x" would lead out of the
    // folder and an absolute one would replace `folder` altogether.
    if (!isPlainFileName(name)) return invalidName();
    auto files = listFiles(installDir, dirs::kLog);
    if (!files.ok()) {
      logger().error("handleGetServerLogfiles - {}", files.error().text);
      return HttpResponse{HttpStatus::internal_server_error, 11};
    }
    const fs::path target = folder / name;
    const ZipOutcome zipped = zipMe(installDir, files.value(), target);
    if (!zipped.status.ok()) {
      logger().error("handleGetServerLogfiles - {}", zipped.status.error().text);
    }
    // A name the file system refuses is as invalid as one with a slash.
    if (zipped.nameRefused) return invalidName();
    // Pruning runs after zipping so that the new archive counts among those kept. A failure here
    // is only logged, since the download does not depend on it.
    if (Status pruned = pruneArchives(folder, kArchivesKept); !pruned.ok()) {
      logger().error("handleGetServerLogfiles - {}", pruned.error().text);
    }
    HttpResponse answer = fileAnswer(context.request(), target, "application/octet-stream");
    // Only answers that deliver or confirm the file get the download headers; an error answer is
    // left as it is.
    if (answer.result() == HttpStatus::ok || answer.result() == HttpStatus::partial_content ||
        answer.result() == HttpStatus::not_modified) {
      answer.set("Content-Description", "File Transfer");
      answer.set("Content-Transfer-Encoding", "binary");
      answer.set(http::field::content_disposition, attachmentDisposition(name));
    }
    return answer;
  };
}

}  // namespace solbrane
