// When the resident process was told to stop (set in the signal handler), and the waits that a
// stop shortens.
#include "server/posix/stop.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "fastcgi/pace.h"
#include "platform/posix/internal.h"

namespace posix {

namespace {

// 0 while the process has not been told to stop; set in the signal handler, where clock_gettime
// may be called and a lock-free atomic written.
std::atomic<long long> stop_time{0};
static_assert(std::atomic<long long>::is_always_lock_free);

void on_stop(int) {
    if (stop_time.load() == 0) stop_time.store(posix::monotonic_ms());
}

}  // namespace

long long stopped_at() {
    return stop_time.load();
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int poll_wait(long long until) {
    const long long left = until - posix::monotonic_ms();
    return static_cast<int>(left <= 0 ? 0 : std::min<long long>(left, stop_check_ms));
}

bool wait_for(int fd, short events, long long limit) {
    for (;;) {
        long long until = limit;
        if (const long long stop = stopped_at())
            until = std::min(until, stop + fastcgi::stop_grace_ms);
        if (posix::monotonic_ms() >= until) return false;
        pollfd ready{fd, events, 0};
        // Not retried: a stop signal shortens the wait, so the loop looks again.
        const int r = ::poll(&ready, 1, poll_wait(until));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace posix
