// The verbs that announce the relay to the management web server: `install`, `register` and
// `migrate`. They print their progress for the operator and log it through the service logger.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "registration/webserver_link.h"

namespace solbrane {

// What the verbs need from the service shell. Each step reports its own outcome.
struct ServiceSteps {
  std::function<void()> initstart;           // the service's start-up, in this console process
  std::function<void()> installService;      // installs the service
  std::function<void()> startService;        // starts the installed service
  std::function<void()> stopServiceQuietly;  // stops it; a failure is not reported
};

// `arguments` are those after the verb.
void installVerb(const WebserverLink& link, std::span<const std::string> arguments,
                 const ServiceSteps& steps);
void registerVerb(const WebserverLink& link, std::span<const std::string> arguments,
                  const ServiceSteps& steps);
void migrateVerb(const WebserverLink& link, std::span<const std::string> arguments,
                 const ServiceSteps& steps);

}  // namespace solbrane
