// The service configuration file written by the administrator beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace solbrane {

// Every value is a JSON string in the file; missing keys stay empty.
struct Config {
  std::string HTTPS;
  std::string PortAPI;
  std::string RunUser;
  std::string name;
  std::string ip;
  std::string description;
  std::string location;
  std::string webserver;
  // "true": the registration verbs do not verify the web server's certificate. Meant only for a
  // first installation, before the web server's certificate is in the trust folder.
  std::string webserverInsecureTLS;
  // Installation settings that replace built-in secrets: the initial passwords of the two
  // default accounts.
  std::string adminPassword;
  std::string adminORLPassword;
  // "true": results an output could not deliver are kept on disk until its peer takes them.
  std::string outputSpool;
  // The bound of each output's spool in MiB; empty: 1024.
  std::string outputSpoolMaxMB;
};

// Decodes the first JSON value of `text`; whatever follows it is ignored. Keys match without
// regard to case and unknown keys are ignored; when a key appears twice, the later one wins.
// A null value leaves the key empty. A value of another type for a known key, a first value that
// is neither an object nor null, and text that is not JSON are errors.
Result<Config> decodeConfig(std::string_view text);

// Reads and decodes the file. A decoding failure also prints the "Error decoding" line on
// standard output; an open failure is returned without a message of its own.
Result<Config> getConfigService(const std::filesystem::path& path);

}  // namespace solbrane
