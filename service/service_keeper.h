// Keeps the service running where no service manager does (the plain
// backend): the service's process stays as a small parent that runs the
// service itself in a worker process and starts it again when it fails.
#pragma once

#include <functional>

#include "service/restart_delay.h"

namespace remote {

// Runs serve in a forked worker until the service is told to stop. A worker
// that ends by a signal or with a code other than 0 is started again after
// the delays of ServiceRestartDelay; one that ends with 0 ends this too.
// SIGTERM, SIGINT and SIGHUP to this process are passed on to the worker and
// end the loop, without a restart, once the worker has ended. The worker ends
// with this process (SIGKILL when it dies). Call it before any thread runs;
// returns the exit code of the service (0 when stopped).
int keep_service_running(const std::function<int()>& serve, const ServiceRestartDelay::Delays& delays);

// Whether "run" keeps itself running: set by the plain backend's start.
bool restart_on_failure_wanted();

// The delays from QEV_CONNECT_SERVICE_RESTART_MS ("FIRST,SECOND,LATER" in
// milliseconds; tests shorten them), else 5 s, 5 s and 30 s.
ServiceRestartDelay::Delays service_restart_delays();

}  // namespace remote
