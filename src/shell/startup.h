// Start-up: process initialisation (every invocation) and the service body.
#pragma once

#include "install/process_values.h"
#include "shell/runtime.h"

namespace solbrane {

// Runs before the verb is looked at: SIGXFSZ ignored, the service logger on standard error, the
// local address and host name, and the installation directory, which it returns with them. Ends
// the process when the installation directory is unknown.
ProcessValues initialiseProcess();

// Brings the service's own state into service: the accounts, the settings, the service log file
// and the result folder, the default accounts, the outbound client of the configured mode.
// Reports failures in the service log only.
void initstart(Runtime& runtime);

// Starts gocronTask on a thread of its own: two minutes later (or SOLBRANE_JOBS_DELAY seconds)
// the backup, sweep and metric jobs are added to the scheduler. They read their values from the
// runtime's settings at every run.
void startScheduledJobs(Runtime& runtime);

// The service body: initstart, then the REST API until the process ends.
[[noreturn]] void runServiceBody(Runtime& runtime);

}  // namespace solbrane
