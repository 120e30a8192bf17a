// The holding process of the resident pool: its loop takes every connection's requests in as
// they arrive, hands each that has arrived to a free worker with its connection's descriptor,
// hears what the workers and the children give back, and starts a worker again where one has
// died. Who holds what at each step: holder.h.
#include "server/posix/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fastcgi/pace.h"
#include "platform/posix/internal.h"
#include "server/posix/answer.h"
#include "server/posix/stop.h"

namespace posix {

namespace {

std::atomic<worker_claim>& worker_slot(holder& pool, const worker_process& w) {
    return pool.board->worker[static_cast<std::size_t>(&w - pool.workers.data())];
}

// The worker's side of the fork: it keeps no descriptor of the holding process (a connection it
// closes must close for its peer), and is given what it answers with.
[[noreturn]] void become_worker(holder& pool, worker_process& w, int channel) {
    for (const auto& c : pool.open)
        if (!c->closed) ::close(c->fd);
    for (const worker_process& other : pool.workers)
        if (other.channel >= 0) ::close(other.channel);
    if (pool.handback[0] >= 0) ::close(pool.handback[0]);
    const std::size_t index = static_cast<std::size_t>(&w - pool.workers.data());
    // On the heap: it lives until the worker exits, and holds large buffers.
    const std::unique_ptr<worker_side> made(new worker_side{
        .channel = channel,
        .listener = pool.listener,
        .board = *pool.board,
        .self = index,
        .workers = pool.workers.size(),
        .silence_ms = pool.silence_ms,
        .downloads = {.pool = &pool.board->detached,
                      .mine = &pool.board->detached_of[index],
                      .most = static_cast<int>(most_detached_per_worker * pool.workers.size())},
        .room = {.counts = pool.board->spooled,
                 .processes = most_workers + 1,
                 .self = index,
                 .folder = pool.room.folder},
    });
    worker_side& self = *made;
    self.ends = {.children = &self.downloads,
                 .channel = self.channel,
                 .listener = self.listener,
                 .handback = pool.handback[1],
                 .silence_ms = pool.silence_ms};
    std::exit(run_worker(self, pool.stream, pool.handler));
}

void start_worker(holder& pool, worker_process& w) {
    worker_slot(pool, w).store(worker_claim::idle);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("folderview: socketpair");
        worker_slot(pool, w).store(worker_claim::absent);
        w.restart_at = posix::monotonic_ms() + restart_pause_ms;
        return;
    }
    switch (const pid_t pid = ::fork()) {
        case 0:
            ::close(ends[0]);
            become_worker(pool, w, ends[1]);
        case -1:
            ::close(ends[1]);
            worker_slot(pool, w).store(worker_claim::absent);
            std::perror("folderview: fork");
            ::close(ends[0]);
            w.restart_at = posix::monotonic_ms() + restart_pause_ms;
            return;
        default: {
            ::close(ends[1]);
            const timeval limit{worker_io_seconds, 0};
            ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            w.pid = pid;
            w.channel = ends[0];
            w.started = posix::monotonic_ms();
            w.holding = nullptr;
        }
    }
}

// A worker that has ended or broken: the connection it held is closed, and another is started,
// after a pause where it had only just started.
void worker_gone(holder& pool, worker_process& w, long long now) {
    // A connection it had parked closes with it, and its files and its children's places go too
    // (the children end with it).
    worker_slot(pool, w).store(worker_claim::absent);
    const std::size_t index = static_cast<std::size_t>(&w - pool.workers.data());
    pool.board->spooled[index].store(0);
    pool.board->detached.fetch_sub(pool.board->detached_of[index].exchange(0));
    if (w.holding) {
        close_connection(*w.holding);
        w.holding->at = phase::idle;  // no longer held: its record goes
    }
    w.holding = nullptr;
    ::close(w.channel);
    w.channel = -1;
    ::kill(w.pid, SIGKILL);
    int status = 0;
    posix::retry_interrupted([&] { return ::waitpid(w.pid, &status, 0); });
    if (!stopped_at())
        std::fprintf(stderr, "folderview: worker %d ended (%s %d); starting another\n",
                     static_cast<int>(w.pid), WIFSIGNALED(status) ? "signal" : "status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    w.pid = -1;
    w.restart_at = now - w.started < restart_pause_ms ? now + restart_pause_ms : now;
}

// A message from a worker: the connection of the request it was sent (answered) or word that it
// keeps it parked (kept), a connection of its own for this process to hold (given_over), or a
// nudge, to look at the claims again.
void hear_worker(holder& pool, worker_process& w, long long now) {
    std::string bytes;
    received_descriptors got;
    handover back;
    int fd = -1;
    if (!receive_message(w.channel, bytes, got) || !take_message(bytes, got, back, fd)) {
        worker_gone(pool, w, now);
        return;
    }
    const bool about_held = back.kind == message_kind::answered || back.kind == message_kind::kept;
    if (back.kind == message_kind::nudge && fd < 0 && back.file < 0) return;
    if ((about_held && (fd >= 0 || !w.holding)) ||
        (back.kind == message_kind::given_over && fd < 0) ||
        (!about_held && back.kind != message_kind::given_over)) {
        refuse_message(back, fd);
        worker_gone(pool, w, now);
        return;
    }
    // The reply's file is counted here from now on; the worker gives its count up.
    if (back.file >= 0) pool.room.counts[pool.room.self].fetch_add(back.file_size);
    if (back.kind == message_kind::given_over) {
        taken_over(pool, fd, back, now);
        return;
    }
    held_connection& c = *w.holding;
    w.holding = nullptr;
    if (back.kind == message_kind::kept) {
        close_connection(c);
        c.at = phase::idle;  // no longer held: its record goes
        return;
    }
    taken_back(pool, c, back, now);
}

// A connection back from a child that has carried a reply on for it, kept for the next request:
// held here as the connections that workers give over. Each message is one datagram.
void hear_handback(holder& pool, long long now) {
    std::string bytes;
    received_descriptors got;
    handover back;
    int fd = -1;
    if (!receive_datagram(pool.handback[0], bytes, got) || !take_message(bytes, got, back, fd))
        return;
    if (back.kind != message_kind::handed_back || fd < 0 || back.file >= 0) {
        refuse_message(back, fd);
        return;
    }
    taken_over(pool, fd, back, now);
}

// A free worker, claimed for a request: one with no connection before one that must give its
// parked connection back first.
worker_process* claim_free(holder& pool) {
    for (const worker_claim from : {worker_claim::idle, worker_claim::parked})
        for (worker_process& w : pool.workers)
            if (w.pid > 0 && !w.holding &&
                claim(worker_slot(pool, w), from, worker_claim::assigned))
                return &w;
    return nullptr;
}

bool any_idle(const holder& pool) {
    for (std::size_t i = 0; i < pool.workers.size(); ++i)
        if (pool.workers[i].pid > 0 && !pool.workers[i].holding &&
            pool.board->worker[i].load() == worker_claim::idle)
            return true;
    return false;
}

// Gives the requests that have arrived to free workers, or answers them where the process has
// none.
void hand_out(holder& pool, long long now) {
    while (!pool.queue.empty()) {
        held_connection& c = *pool.queue.front();
        if (c.closed) {
            pool.queue.pop_front();
            continue;
        }
        worker_process* free = pool.workers.empty() ? nullptr : claim_free(pool);
        if (!free && !pool.workers.empty()) {
            // Set before the claims are looked at again, so that a worker that becomes free
            // after this look sees it, and says so.
            holder_waits(*pool.board);
            free = claim_free(pool);
            if (!free) return;
        }
        pool.queue.pop_front();
        handover request{
            .kind = message_kind::request, .state = std::move(c.state), .deadline = c.deadline};
        if (!free) {
            c.at = phase::answering;
            answer(c.fd, request, pool.buffers, pool.stream, pool.handler, pool.room);
            taken_back(pool, c, request, posix::monotonic_ms());
            continue;
        }
        c.at = phase::answering;
        if (!send_message(free->channel, pack(request), c.fd)) {
            free->holding = &c;
            worker_gone(pool, *free, now);
            continue;
        }
        c.state = fastcgi::connection{};
        free->holding = &c;
    }
    if (pool.board) holder_waits_no_more(*pool.board);
}

// Once told to stop: the workers are told too (their replies in progress are cut short after the
// grace), and what still arrives has the grace to arrive.
void begin_stop(holder& pool, long long stop) {
    for (const worker_process& w : pool.workers)
        if (w.pid > 0) ::kill(w.pid, SIGTERM);
    for (const auto& c : pool.open)
        if (c->at == phase::arriving || c->at == phase::draining)
            c->deadline = std::min(c->deadline, stop + fastcgi::stop_grace_ms);
}

// What the next wait looks at: the listener (until the stop), the workers' channels, and each
// connection that is not with a worker or in the queue; gives the moment of the next deadline.
struct wait_set {
    std::vector<pollfd> fds;
    std::vector<held_connection*> polled;  // the connections, after the listener and workers
    std::size_t handback = 0, first_worker = 0, first_connection = 0;
    bool listening = false;
};

long long fill_waits(holder& pool, wait_set& w, bool stopping, long long now) {
    w.fds.clear();
    w.polled.clear();
    // An idle worker accepts new connections itself; this process does where none is idle, so
    // that connections are taken in while every worker is answering.
    w.listening = !stopping && (pool.workers.empty() || !any_idle(pool));
    if (w.listening) w.fds.push_back({pool.listener, POLLIN, 0});
    w.handback = w.fds.size();
    w.fds.push_back({pool.handback[0], POLLIN, 0});
    w.first_worker = w.fds.size();
    for (const worker_process& worker : pool.workers) w.fds.push_back({worker.channel, POLLIN, 0});
    w.first_connection = w.fds.size();
    long long until = now + stop_check_ms;
    for (const auto& c : pool.open) {
        if (c->closed || c->at == phase::queued || c->at == phase::answering) continue;
        const bool sending = c->at == phase::sending;
        w.fds.push_back({c->fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
        w.polled.push_back(c.get());
        until = std::min(until, c->at == phase::idle ? c->since + pool.silence_ms
                                : sending            ? sending_deadline(*c)
                                                     : c->deadline);
    }
    return until;
}

// What the wait found: workers' answers, connections' bytes or room, a new connection.
void take_ready(holder& pool, const wait_set& w, bool stopping, long long now) {
    for (std::size_t i = 0; i < pool.workers.size(); ++i) {
        worker_process& worker = pool.workers[i];
        const short ready = w.fds[w.first_worker + i].revents;
        if (worker.channel < 0 || ready == 0) continue;
        if (ready & POLLIN)
            hear_worker(pool, worker, now);
        else
            worker_gone(pool, worker, now);
    }
    if (w.fds[w.handback].revents & POLLIN) hear_handback(pool, now);
    for (std::size_t i = 0; i < w.polled.size(); ++i) {
        held_connection& c = *w.polled[i];
        if (w.fds[w.first_connection + i].revents == 0 || c.closed) continue;
        if (c.at == phase::sending)
            send_rest(pool, c, now);
        else
            take_in(pool, c, now);
    }
    if (!stopping && w.listening && (w.fds[0].revents & POLLIN)) accept_new(pool, now);
}

// Closing its channel ends a worker that waits; one still in a reply has had its grace, and is
// ended after one more (and a moment, in which it takes back its children that carry downloads).
void end_workers(holder& pool) {
    for (worker_process& w : pool.workers) {
        if (w.pid < 0) continue;
        ::close(w.channel);
        const long long limit = posix::monotonic_ms() + fastcgi::stop_grace_ms + 2 * stop_check_ms;
        while (::waitpid(w.pid, nullptr, WNOHANG) == 0) {
            if (posix::monotonic_ms() >= limit) {
                ::kill(w.pid, SIGKILL);
                ::waitpid(w.pid, nullptr, 0);
                break;
            }
            ::usleep(20 * 1000);
        }
    }
}

}  // namespace

int hold_connections(holder& pool) {
    ::fcntl(pool.listener, F_SETFL, ::fcntl(pool.listener, F_GETFL) | O_NONBLOCK);
    if (!(pool.board = shared_claims())) {
        std::perror("folderview: mmap");
        return 2;
    }
    pool.room.counts = pool.board->spooled;
    pool.room.processes = most_workers + 1;
    pool.room.self = most_workers;
    // Datagrams, so that the children of every worker can send on the one socket at once.
    if (!pool.workers.empty() &&
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pool.handback) != 0) {
        std::perror("folderview: socketpair");
        return 2;
    }
    for (worker_process& w : pool.workers) start_worker(pool, w);
    wait_set waits;
    bool stop_begun = false;
    for (;;) {
        const long long now = posix::monotonic_ms();
        const long long stop = stopped_at();
        if (stop) {
            if (!stop_begun) begin_stop(pool, stop);
            stop_begun = true;
            if (!busy(pool) || now >= stop + 2 * fastcgi::stop_grace_ms) break;
        }
        for (worker_process& w : pool.workers)
            if (w.pid < 0 && !stop && now >= w.restart_at) start_worker(pool, w);
        hand_out(pool, now);
        enforce_limits(pool, now);
        const long long until = fill_waits(pool, waits, stop != 0, now);
        // Not retried: a stop signal ends the wait, and the loop looks at it first.
        const int r = ::poll(waits.fds.data(), waits.fds.size(), poll_wait(until));
        if (r < 0 && errno != EINTR) break;
        if (r == 0) posix::hand_back_heap_when_idle();
        if (r > 0) take_ready(pool, waits, stop != 0, posix::monotonic_ms());
    }
    end_workers(pool);
    for (const auto& c : pool.open) close_connection(*c);
    return 0;
}

}  // namespace posix
