#pragma once

#include <string>
#include <vector>

namespace solbrane {

// The whole command line: process initialisation, the configuration file, then the verb in
// args[1] (none or an unknown one runs the service). Returns the exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace solbrane
