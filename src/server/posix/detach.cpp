// Long replies (downloads) that leave a resident worker: the fork, the child's end, and the
// worker's care of its children.
#include "server/posix/detach.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>

#include "platform/posix/internal.h"

namespace {

// How often a waiting worker looks whether its children have ended.
constexpr int child_check_ms = 20;

}  // namespace

namespace posix {

namespace {

// A place among the pool's children, where one is free.
bool take_place(detached_replies& carried) {
    if (!carried.pool) return true;
    int now = carried.pool->load();
    do {
        if (now >= carried.most) return false;
    } while (!carried.pool->compare_exchange_weak(now, now + 1));
    carried.mine->fetch_add(1);
    return true;
}

void give_place(detached_replies& carried) {
    if (!carried.pool) return;
    carried.mine->fetch_sub(1);
    carried.pool->fetch_sub(1);
}

}  // namespace

bool fork_to_carry_reply_on(detached_replies& carried, int channel, int listener) {
    reap_detached(carried, false);
    if (!take_place(carried)) return false;
    const pid_t worker = ::getpid();
    switch (const pid_t pid = ::fork()) {
        case -1:
            give_place(carried);
            return false;
        case 0:
            // The child. The worker's channel is the worker's alone: a byte of the child's on it
            // would break the worker's next message.
            ::close(channel);
            // Nor may it hold the listening socket, which a restarted program binds again.
            if (listener >= 0) ::close(listener);
            carried.children.clear();
            carried.pool = carried.mine = nullptr;  // the worker's count, which its reaping keeps
#ifdef __linux__
            // A worker that ends, however it ends, stops its children too; one that ended before
            // this line has been replaced as parent already.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != worker) ::raise(SIGTERM);
#endif
            return true;  // on with the reply, alone
        default:
            // The worker: the child has the reply, and the worker's copy of it unwinds.
            carried.children.push_back(pid);
            throw reply_carried_elsewhere{};
    }
}

void reap_detached(detached_replies& carried, bool stopping) {
    std::erase_if(carried.children, [&carried](pid_t pid) {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        const bool ended = r == pid || (r < 0 && errno == ECHILD);
        if (ended) give_place(carried);
        return ended;
    });
    if (stopping && !carried.stop_passed) {
        for (const pid_t pid : carried.children) ::kill(pid, SIGTERM);
        carried.stop_passed = true;
    }
}

void end_detached(detached_replies& carried, long long left_ms) {
    const long long until = posix::monotonic_ms() + left_ms;
    reap_detached(carried, true);
    while (!carried.children.empty() && posix::monotonic_ms() < until) {
        ::usleep(child_check_ms * 1000);
        reap_detached(carried, true);
    }
    for (const pid_t pid : carried.children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        give_place(carried);
    }
    carried.children.clear();
}

void end_detached_child(int fd, long long left_ms) {
    ::shutdown(fd, SHUT_WR);
    const long long until = posix::monotonic_ms() + left_ms;
    char dropped[4096];
    for (;;) {
        const long long left = until - posix::monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
    // Nothing of the worker's is run again in the child: its destructors and exit handlers
    // belong to the worker's copy of the process.
    ::_exit(0);
}

}  // namespace posix
