#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace solbrane {

struct CommandOutput {
  int exitStatus = 0;  // the exit status, or 128 + signal number
  std::string output;  // standard output and standard error together
};

// Runs a program (looked up on PATH, no shell involved) and waits for it.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

}  // namespace solbrane
