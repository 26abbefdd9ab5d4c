// The HTTP(S) listener of the REST API.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/router.h"
#include "status/counters.h"

namespace solbrane {

struct ListenerConfig {
  std::string typeServer;  // label of the banner, "API"
  std::string port;        // decimal port text (or a service name known to the system)
  bool tls = false;
  std::filesystem::path certificateFile;  // PEM chain, with tls
  std::filesystem::path privateKeyFile;   // PEM key, with tls
  std::string bannerAddress;              // the local address shown in the banner
  unsigned threads = 0;                   // I/O threads; 0: one per core
  unsigned workers = 8;                   // threads for handlers that may block
};

// Prints the banner, then serves `router`'s routes on every interface until serving fails, and
// returns that failure. It never returns while serving. The limits and time-outs are those of
// http/limits.h. Connections, answers and refusals are counted in `counters`, which must outlive
// the serving.
Status serve(const ListenerConfig& config, std::shared_ptr<const Router> router,
             ListenerCounters& counters);

// serve, ending the process when serving fails: "ERROR: <error>" on standard output and the
// fatal line "ListenAndServe: <error>".
[[noreturn]] void server(const ListenerConfig& config, std::shared_ptr<const Router> router,
                         ListenerCounters& counters);

}  // namespace solbrane
