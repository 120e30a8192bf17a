// Long replies (downloads) that leave a resident worker: the fork, the child's end, and the
// worker's care of its children.
#include "platform/posix/detach.h"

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
bool take_place(detached_replies& own) {
    if (!own.pool) return true;
    int now = own.pool->load();
    do {
        if (now >= own.most) return false;
    } while (!own.pool->compare_exchange_weak(now, now + 1));
    own.mine->fetch_add(1);
    return true;
}

void give_place(detached_replies& own) {
    if (!own.pool) return;
    own.mine->fetch_sub(1);
    own.pool->fetch_sub(1);
}

}  // namespace

bool detach_reply(detached_replies& own, int channel, int listener) {
    reap_detached(own, false);
    if (!take_place(own)) return false;
    const pid_t worker = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        give_place(own);
        return false;
    }
    if (pid == 0) {
        // The worker's channel is the worker's alone: a byte of the child's on it would break
        // the worker's next message.
        ::close(channel);
        // Nor may it hold the listening socket, which a restarted program binds again.
        if (listener >= 0) ::close(listener);
        own.children.clear();
        own.pool = own.mine = nullptr;  // the worker's count, which its own reaping keeps
#ifdef __linux__
        // A worker that ends, however it ends, stops its children too; one that ended before
        // this line has been replaced as parent already.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != worker) ::raise(SIGTERM);
#endif
        return true;
    }
    own.children.push_back(pid);
    throw reply_detached{};
}

void reap_detached(detached_replies& own, bool stopping) {
    std::erase_if(own.children, [&own](pid_t pid) {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        const bool ended = r == pid || (r < 0 && errno == ECHILD);
        if (ended) give_place(own);
        return ended;
    });
    if (stopping && !own.stop_passed) {
        for (const pid_t pid : own.children) ::kill(pid, SIGTERM);
        own.stop_passed = true;
    }
}

void end_detached(detached_replies& own, long long left_ms) {
    const long long until = posix::monotonic_ms() + left_ms;
    reap_detached(own, true);
    while (!own.children.empty() && posix::monotonic_ms() < until) {
        ::usleep(child_check_ms * 1000);
        reap_detached(own, true);
    }
    for (const pid_t pid : own.children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        give_place(own);
    }
    own.children.clear();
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
