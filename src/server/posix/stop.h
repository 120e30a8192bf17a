// When the resident process was told to stop, and the waits that a stop shortens: what every
// process of the pool (the holding process, a worker, a child that carries a reply on) looks at.
#pragma once

#include <poll.h>

namespace posix {

// How often a waiting process looks whether it has been told to stop.
constexpr int stop_check_ms = 250;

// Catches SIGTERM, SIGINT and SIGHUP without SA_RESTART, so that a wait ends at once; ignores
// SIGPIPE.
void catch_stop_signals();
// When the process was told to stop, on monotonic_ms's clock; 0 while it has not been.
long long stopped_at();
// A poll's wait towards the moment given: at most stop_check_ms, none once it has passed.
int poll_wait(long long until);
// Waits until fd is ready for events, at most until the moment given, and once the process is
// told to stop, at most the stop grace; false on that moment or a failure.
bool wait_for(int fd, short events, long long limit);

}  // namespace posix
