#include <string>
#include <vector>

#include "logging/logger.h"
#include "shell/verbs.h"

int main(int argc, char** argv) {
  const int status = solbrane::runCommandLine(std::vector<std::string>(argv, argv + argc));
  // Threads of the service may still run: end without tearing down what they use.
  solbrane::exitProcess(status);
}
