// One request answered on its connection by the process that has it: the reply's bytes sent as
// the peer takes them, kept where it is slow, and carried on by a child where they outgrow what is
// kept.
#include "server/posix/answer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fastcgi/pace.h"
#include "platform/posix/internal.h"
#include "server/posix/stop.h"

namespace posix {

long long reply_deadline_on([[maybe_unused]] int fd, const fastcgi::reply_pace& pace) {
    fastcgi::reply_pace read = pace;
#if defined(TIOCOUTQ) && !defined(FOLDERVIEW_PORTABLE)
    // Linux's SIOCOUTQ (the same request number): unread on a Unix socket, unacknowledged on TCP.
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        read.taken -= std::min<std::uint64_t>(read.taken, static_cast<std::uint64_t>(queued));
#endif
    long long until = fastcgi::reply_deadline(read);
    if (const long long stop = stopped_at()) until = std::min(until, stop + fastcgi::stop_grace_ms);
    return until;
}

namespace {

// A reply as the process that writes it keeps it: what its peer has not taken yet, and how the
// reply goes on where that grows past what memory keeps.
struct reply_out : spool {
    // In a child that carries a reply on alone, nothing more is kept: the child has nothing else
    // to do than wait for its peer.
    bool alone = false;
    // In a worker: what a child that carries the reply on needs (carry_on_in_a_child).
    const worker_ends* ends = nullptr;
    fastcgi::channel* peer = nullptr;  // what it hears while it waits alone
    bool cut = false;                  // a write failed: the reply is not sent whole
    long long given_up = 0;            // when its peer gave the request up while it waited alone
};

// A peer that has given a request up (an abort, or its end) while its reply waited for it has this
// long to take what is kept of the reply and its end (at most one write of the output stream
// where the process waits alone): a web server that reads takes it at once, and one whose client
// has stopped reading no longer holds the process than this.
constexpr long long given_up_grace_ms = 1000;

// The one place where a reply leaves its worker: the worker forks here (detach.h). True in the
// child, which from the next line carries the reply on alone; in the worker the fork throws
// reply_carried_elsewhere, and the worker's copy of the reply unwinds to answer(). False, and
// nothing done, where the process has no pool, is stopping, or the pool has no room for a child.
bool carry_on_in_a_child(reply_out& out) {
    if (!out.ends || stopped_at()) return false;
    if (!fork_to_carry_reply_on(*out.ends->children, out.ends->channel, out.ends->listener))
        return false;
    out.alone = true;
    out.room = nullptr;  // counted as the worker's: the child leaves the count alone
    return true;
}

// Waits until the peer has taken everything kept, at the least pace; what the peer sends meanwhile
// is heard (an abort ends the reply). False where the peer has fallen behind or the connection
// has failed, or the process must stop and the grace has passed.
bool send_all(int fd, reply_out& out) {
    if (!send_spooled(fd, out)) return false;
    while (spool_left(out) > 0) {
        long long until = reply_deadline_on(fd, out.pace);
        if (out.given_up) until = std::min(until, out.given_up + given_up_grace_ms);
        if (posix::monotonic_ms() >= until) return false;
        pollfd ready{fd, POLLOUT | POLLIN, 0};
        // Not retried: the deadline, which a stop shortens, is looked at again first. (No limit
        // on a single wait: a socket's buffer takes a large step at once and then nothing until a
        // reader has emptied much of it.)
        const int r = ::poll(&ready, 1, poll_wait(until));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if ((ready.revents & POLLIN) && out.peer && out.peer->heard) {
            try {
                out.peer->heard();
            } catch (const connection_lost&) {
                out.given_up = posix::monotonic_ms();
                throw;
            }
        }
        if ((ready.revents & (POLLOUT | POLLERR | POLLHUP)) && !send_spooled(fd, out)) return false;
    }
    return true;
}

// Writes the bytes of a reply: kept where the peer does not take them at once, unless the process
// waits for its peer alone. False where the reply is cut off.
bool write_reply(int fd, reply_out& out, const char* data, std::size_t length) {
    if (!out.alone && spool_keep(out, data, length)) return send_spooled(fd, out);
    // No room for it here: a child carries the reply on where the pool has room for one (in the
    // worker, that throws); else the reply is cut off.
    if (!out.alone && !carry_on_in_a_child(out)) return false;
    // Alone: what was kept goes first, then these bytes, each as the peer takes it.
    if (!send_all(fd, out)) return false;
    out.bytes.assign(data, length);
    out.at = 0;
    return send_all(fd, out);
}

// The connection of one request, as the process that answers it sees it: the rest of the input
// must come by the request's deadline, and what the reply writes is kept in out where the peer
// does not take it at once.
fastcgi::channel socket_channel(int fd, long long arrival_deadline,
                                const std::shared_ptr<reply_out>& out) {
    fastcgi::channel peer;
    peer.read = [fd, arrival_deadline](char* buffer, std::size_t capacity, bool) -> long {
        // What has come already is taken whatever the deadline: a reply that has outlasted it
        // still hears an abort.
        for (;;) {
            const ssize_t n = posix::retry_interrupted(
                [&] { return ::recv(fd, buffer, capacity, MSG_DONTWAIT); });
            if (n >= 0) return static_cast<long>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_for(fd, POLLIN, arrival_deadline)) return -1;
        }
    };
    peer.readable = [fd] {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    };
    out->pace.began_ms = posix::monotonic_ms();
    peer.write = [fd, out](const char* data, std::size_t length) {
        const bool whole = write_reply(fd, *out, data, length);
        out->cut = out->cut || !whole;
        return whole;
    };
    return peer;
}

// The child's end once its reply has ended: a connection kept for more requests goes back to the
// holding process, where the web server's next request may already wait; one whose reply was cut
// off is closed at once; else it is closed as detach.h says.
[[noreturn]] void end_child(int fd, handover& message, bool cut, const worker_ends& ends) {
    if (cut) {
        ::close(fd);
        ::_exit(0);
    }
    if (message.after == fastcgi::after_request::next && !stopped_at()) {
        const std::string bytes = pack({.kind = message_kind::handed_back,
                                        .state = std::move(message.state),
                                        .deadline = posix::monotonic_ms() + ends.silence_ms,
                                        .after = fastcgi::after_request::next});
        if (bytes.size() <= most_handback_message && send_message(ends.handback, bytes, fd))
            ::_exit(0);
    }
    long long left = worker_io_seconds * 1000;
    if (const long long stop = stopped_at())
        left = std::min(left, stop + fastcgi::stop_grace_ms - posix::monotonic_ms());
    end_detached_child(fd, left);
}

}  // namespace

void answer(int fd, handover& message, fastcgi::serve_buffers& buffers, out_stream& stream,
            const request_handler& handler, file_room& room, const worker_ends* ends) {
    auto out = std::make_shared<reply_out>();
    out->room = &room;
    fastcgi::channel peer = socket_channel(fd, message.deadline, out);
    out->peer = &peer;
    out->ends = ends;
    peer.long_reply = [out](std::uint64_t bytes) {
        if (bytes <= most_spooled_reply) return true;
        if (out->ends) return carry_on_in_a_child(*out);
        out->alone = true;  // no pool: this process waits for the peer itself
        out->room = nullptr;
        return true;
    };
    fastcgi::take_records(message.state);
    try {
        message.after =
            fastcgi::answer_request(peer, buffers, message.state, stream, handler, true);
    } catch (const reply_carried_elsewhere&) {
        // The child has the reply, and the file where it had begun one.
        spool_drop_file(*out);
        message.after = fastcgi::after_request::close;
        message.unsent.clear();
        return;
    }
    out->peer = nullptr;
    if (out->alone && ends) end_child(fd, message, out->cut, *ends);
    message.pace = out->pace;
    if (out->cut) {
        spool_drop_file(*out);
        message.unsent.clear();
        return;
    }
    // Also where the connection is to close: then after its reply.
    message.unsent.assign(out->bytes, out->at);
    message.file = out->file;
    message.file_size = out->file_size;
    message.file_read = out->file_read;
    // The message has the file now, and its count stays with the room until it goes elsewhere.
    out->file = -1;
}

void file_given(handover& message, file_room& room) {
    if (message.file < 0) return;
    ::close(message.file);
    room.counts[room.self].fetch_sub(message.file_size);
    message.file = -1;
}

}  // namespace posix
