// A worker of the resident pool: answers the requests the holding process sends it, and, while
// free, those it finds whole at once on the connection it keeps between requests or on one it
// accepts; whatever has not arrived whole goes to the holding process, which holds it as it
// arrives. Claims (claims.h) settle who takes the worker.
#include "server/posix/worker.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fastcgi/pace.h"
#include "platform/posix/internal.h"
#include "server/posix/channel.h"
#include "server/posix/stop.h"

namespace posix {

namespace {

// A worker's children have until the stop grace to end their downloads, and are killed a moment
// after (the holding process waits for the worker as long).
void end_downloads(detached_replies& downloads) {
    const long long stop = stopped_at();
    end_detached(downloads,
                 stop ? stop + fastcgi::stop_grace_ms + stop_check_ms - posix::monotonic_ms()
                      : fastcgi::stop_grace_ms);
}

std::atomic<worker_claim>& my_claim(worker_side& w) {
    return w.board.worker[w.self];
}

// An empty message wakes the holding process, to look at the claims again.
void nudge(worker_side& w) {
    send_message(w.channel, pack({.kind = message_kind::nudge}), -1);
}

// Free again after a connection of its own; the holding process is told where it waits for one
// (claims.h's waiting protocol).
void free_again(worker_side& w) {
    const worker_claim free = w.parked_fd >= 0 ? worker_claim::parked : worker_claim::idle;
    if (free_of_own_accord(w.board, w.self, free)) nudge(w);
}

// The connection goes to the holding process, with what has been read of it and what is left of
// its reply; the worker is free before the holding process hears of it.
void hand_over(worker_side& w, int fd, handover& given) {
    free_again(w);
    given.kind = message_kind::given_over;
    send_message(w.channel, pack(given), fd, given.file);
    file_given(given, w.room);
    ::close(fd);
}

// A connection with nothing read and nothing owed waits for its next request with the worker, as
// long as the holding process waits for no worker and the process goes on.
bool may_park(const worker_side& w, const handover& after) {
    const fastcgi::connection& c = after.state;
    return after.after == fastcgi::after_request::next && after.unsent.empty() && after.file < 0 &&
           c.replies.empty() && c.received_at == c.received.size() && c.request.id == 0 &&
           !stopped_at() && !holder_is_waiting(w.board);
}

void park(worker_side& w, int fd, long long now) {
    w.parked_fd = fd;
    w.parked_since = now;
}

// The parked connection goes to the holding process unread, as its idle connection.
void unpark(worker_side& w) {
    if (w.parked_fd < 0) return;
    send_message(w.channel,
                 pack({.kind = message_kind::given_over,
                       .deadline = w.parked_since + w.silence_ms,
                       .after = fastcgi::after_request::next}),
                 w.parked_fd);
    ::close(w.parked_fd);
    w.parked_fd = -1;
}

void close_parked(worker_side& w) {
    if (w.parked_fd < 0) return;
    ::close(w.parked_fd);
    w.parked_fd = -1;
    // Where the holding process has claimed the worker meanwhile, the claim stays.
    claim(my_claim(w), worker_claim::parked, worker_claim::idle);
}

// A connection of the worker's own, claimed: what one read finds of its next request is answered
// where it is the whole request; anything else goes to the holding process, which holds it as
// it arrives.
void serve_own(worker_side& w, int fd, bool was_parked, out_stream& stream,
               const request_handler& handler) {
    const long long now = posix::monotonic_ms();
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recv(fd, w.read_buffer.data(), w.read_buffer.size(), MSG_DONTWAIT); });
    handover request{.after = fastcgi::after_request::next};
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing yet: a connection just accepted, or a wake-up that found nothing.
        request.deadline = (was_parked ? w.parked_since : now) + w.silence_ms;
        if (!holder_is_waiting(w.board) && !stopped_at()) {
            park(w, fd, was_parked ? w.parked_since : now);
            free_again(w);
        } else {
            hand_over(w, fd, request);
        }
        return;
    }
    if (n <= 0) {
        ::close(fd);
        free_again(w);
        return;
    }
    request.state.received.assign(w.read_buffer.data(), static_cast<std::size_t>(n));
    request.deadline = now + w.silence_ms;
    if (fastcgi::take_arrival(request.state) != fastcgi::arrival::arrived) {
        hand_over(w, fd, request);
        return;
    }
    answer(fd, request, w.buffers, stream, handler, w.room, &w.ends);
    if (may_park(w, request)) {
        park(w, fd, posix::monotonic_ms());
        free_again(w);
    } else if (request.after == fastcgi::after_request::close && request.unsent.empty() &&
               request.file < 0) {
        ::close(fd);
        free_again(w);
    } else {
        hand_over(w, fd, request);
    }
}

// A request from the holding process, which has claimed the worker: the parked connection goes
// back first, so that no request waits on it behind this one's reply.
bool serve_assigned(worker_side& w, out_stream& stream, const request_handler& handler) {
    unpark(w);
    std::string bytes;
    received_descriptors got;
    if (!receive_message(w.channel, bytes, got)) return false;
    handover request;
    int fd = -1;
    if (!take_message(bytes, got, request, fd)) return false;
    // The holding process sends a request with its connection, never a file.
    if (request.kind != message_kind::request || fd < 0 || request.file >= 0) {
        refuse_message(request, fd);
        return false;
    }
    answer(fd, request, w.buffers, stream, handler, w.room, &w.ends);
    const bool kept = may_park(w, request);
    if (kept)
        park(w, fd, posix::monotonic_ms());
    else
        ::close(fd);
    my_claim(w).store(kept ? worker_claim::parked : worker_claim::idle);
    request.kind = kept ? message_kind::kept : message_kind::answered;
    const bool sent = send_message(w.channel, pack(request), -1, request.file);
    file_given(request, w.room);
    return sent;
}

// Where this worker took the last idle one, the holding process watches the listening socket.
void accept_own(worker_side& w, out_stream& stream, const request_handler& handler) {
    bool any_idle = false;
    for (std::size_t i = 0; i < w.workers; ++i)
        if (i != w.self && w.board.worker[i].load() == worker_claim::idle) any_idle = true;
    if (!any_idle) nudge(w);
    const int fd = ::accept4(w.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        free_again(w);  // another process took it, or its peer has gone
        return;
    }
    serve_own(w, fd, false, stream, handler);
}

// A worker: answers the requests the holding process sends it and those it finds itself on its
// parked connection or a connection it accepts; ends when the holding process closes its channel
// (or ends itself). A stop signal cuts short the reply it is answering and closes its parked
// connection.
int serve_as_worker(worker_side& w, out_stream& stream, const request_handler& handler) {
    // What the worker waits on, each in its place.
    enum : std::size_t { from_holder, on_parked, on_listener, wait_count };
    for (;;) {
        const bool stopping = stopped_at() != 0;
        // Children that carry downloads on are taken back as they end, and told of a stop.
        reap_detached(w.downloads, stopping);
        long long now = posix::monotonic_ms();
        if (w.parked_fd >= 0 && (stopping || now - w.parked_since >= w.silence_ms)) close_parked(w);
        pollfd waits[wait_count] = {
            {w.channel, POLLIN, 0}, {w.parked_fd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!stopping && w.parked_fd < 0 && my_claim(w).load() == worker_claim::idle)
            waits[on_listener].fd = w.listener;
        long long until = now + stop_check_ms;
        if (w.parked_fd >= 0) until = std::min(until, w.parked_since + w.silence_ms);
        // Not retried: a stop signal ends the wait, and the loop looks at it first.
        const int r = ::poll(waits, wait_count, poll_wait(until));
        if (r < 0 && errno != EINTR) return 1;
        if (r == 0) posix::hand_back_heap_when_idle();
        if (r <= 0) continue;
        if (waits[from_holder].revents) {
            if (!serve_assigned(w, stream, handler)) return 0;
        } else if (waits[on_parked].revents && w.parked_fd >= 0) {
            // A claim that fails is the holding process's: its request is on the channel.
            if (claim(my_claim(w), worker_claim::parked, worker_claim::answering_own)) {
                const int fd = w.parked_fd;
                w.parked_fd = -1;
                serve_own(w, fd, true, stream, handler);
            }
        } else if (waits[on_listener].revents) {
            if (claim(my_claim(w), worker_claim::idle, worker_claim::answering_own))
                accept_own(w, stream, handler);
        } else {
            continue;
        }
        // Here, once a request's reply (or a connection's hand-over) is done and before the next
        // wait: the one place for what a worker does after each request.
    }
}

void on_child_end(int) {}

// A child that ends wakes its worker's wait (poll is never restarted), so that the worker takes it
// back and its place in the pool's bound is free again at once, not at the worker's next look;
// other calls go on (SA_RESTART).
void wake_on_child_end() {
    struct sigaction action {};
    action.sa_handler = on_child_end;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace

int run_worker(worker_side& w, out_stream& stream, const request_handler& handler) {
    wake_on_child_end();
    const int status = serve_as_worker(w, stream, handler);
    end_downloads(w.downloads);
    return status;
}

}  // namespace posix
