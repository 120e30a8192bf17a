// What becomes of one connection the holding process holds: its records taken as they come, its
// phase, its reply's end sent, the bounds on connections and on what they hold.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/internal.h"
#include "server/posix/answer.h"
#include "server/posix/holder.h"
#include "server/posix/stop.h"

namespace posix {

void close_connection(held_connection& c) {
    if (c.closed) return;
    ::close(c.fd);
    spool_drop_file(c.out);
    c.closed = true;
}

namespace {

// The answers the program owes the peer (management records, ends of requests not answered):
// a few bytes, which a peer that reads takes at once; one that does not is let go.
void send_owed(held_connection& c) {
    std::string& owed = c.state.replies;
    while (!owed.empty()) {
        const ssize_t n = posix::retry_interrupted(
            [&] { return ::send(c.fd, owed.data(), owed.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n <= 0) {
            close_connection(c);
            return;
        }
        owed.erase(0, static_cast<std::size_t>(n));
    }
}

// What the records taken so far make of the connection.
void settle(holder& pool, held_connection& c, long long now) {
    fastcgi::connection& s = c.state;
    if (c.at == phase::draining) {
        fastcgi::take_records(s);
        if (s.broken || s.request.input_ended) close_connection(c);
        return;
    }
    const fastcgi::arrival where = fastcgi::take_arrival(s);
    send_owed(c);
    if (where == fastcgi::arrival::over) close_connection(c);
    if (c.closed) return;
    switch (where) {
        case fastcgi::arrival::arrived:
            c.at = phase::queued;
            pool.queue.push_back(&c);
            break;
        case fastcgi::arrival::arriving:
            if (c.at == phase::idle) c.deadline = now + pool.silence_ms;
            c.at = phase::arriving;
            break;
        default:
            if (c.at != phase::idle) c.since = now;
            c.at = phase::idle;
            break;
    }
}

}  // namespace

void take_in(holder& pool, held_connection& c, long long now) {
    const ssize_t n = posix::retry_interrupted([&] {
        return ::recv(c.fd, pool.read_buffer.data(), pool.read_buffer.size(), MSG_DONTWAIT);
    });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        close_connection(c);
        return;
    }
    if (c.at == phase::idle) {
        c.deadline = now + pool.silence_ms;
        c.at = phase::arriving;
    }
    c.state.received.append(pool.read_buffer.data(), static_cast<std::size_t>(n));
    settle(pool, c, now);
}

namespace {
void after_reply(holder& pool, held_connection& c, fastcgi::after_request after, long long now);
}  // namespace

// Sends the end of a reply as the peer takes it; then the connection goes on as its answer said.
void send_rest(holder& pool, held_connection& c, long long now) {
    if (!send_spooled(c.fd, c.out)) {
        close_connection(c);
        return;
    }
    if (spool_left(c.out) == 0) {
        c.out = spool{};
        after_reply(pool, c, c.then, now);
    }
}

// The connection back from its answer.
void taken_back(holder& pool, held_connection& c, handover& back, long long now) {
    c.state = std::move(back.state);
    if (!back.unsent.empty() || back.file >= 0) {
        c.at = phase::sending;
        c.out.bytes = std::move(back.unsent);
        c.out.at = 0;
        c.out.pace = back.pace;  // one pace for the whole reply
        c.out.file = back.file;
        c.out.file_size = back.file_size;
        c.out.file_read = back.file_read;
        c.out.room = &pool.room;
        c.out.behind = true;  // its peer has not taken it all at once
        back.file = -1;
        c.then = back.after;
        return;
    }
    after_reply(pool, c, back.after, now);
}

namespace {

void after_reply(holder& pool, held_connection& c, fastcgi::after_request after, long long now) {
    switch (after) {
        case fastcgi::after_request::next:
            if (stopped_at()) {
                close_connection(c);
                return;
            }
            c.at = phase::idle;
            c.since = now;
            settle(pool, c, now);
            break;
        case fastcgi::after_request::drain:
            c.at = phase::draining;
            settle(pool, c, now);
            break;
        case fastcgi::after_request::close:
            close_connection(c);
            break;
    }
}

// Room for one more connection.
void make_room(holder& pool);

}  // namespace

// Connections held here and parked with workers, which count alike against most_connections.
std::size_t connection_count(const holder& pool) {
    std::size_t count = 0;
    for (const auto& c : pool.open) count += !c->closed;
    if (pool.board)
        for (std::size_t i = 0; i < pool.workers.size(); ++i) {
            const worker_claim at = pool.board->worker[i].load();
            count += at == worker_claim::parked || at == worker_claim::answering_own;
        }
    return count;
}

// A connection a worker had of its own (parked or accepted), now held here.
void taken_over(holder& pool, int fd, handover& in, long long now) {
    if (connection_count(pool) >= most_connections) make_room(pool);
    auto owned = std::make_unique<held_connection>();
    held_connection& c = *owned;
    c.fd = fd;
    c.since = in.deadline - pool.silence_ms;
    pool.open.push_back(std::move(owned));
    taken_back(pool, c, in, now);
    // Idle since the worker parked it, not since now.
    if (!c.closed && c.at == phase::idle) c.since = in.deadline - pool.silence_ms;
}

namespace {

// Room for one more connection: the one idle longest goes, else the one whose request began
// first.
void make_room(holder& pool) {
    held_connection* victim = nullptr;
    for (const auto& c : pool.open) {
        if (c->closed || c->at != phase::idle) continue;
        if (!victim || c->since < victim->since) victim = c.get();
    }
    for (const auto& c : pool.open) {
        if (victim) break;
        if (c->closed || (c->at != phase::arriving && c->at != phase::draining)) continue;
        if (!victim || c->deadline < victim->deadline) victim = c.get();
    }
    if (victim) close_connection(*victim);
}

}  // namespace

void accept_new(holder& pool, long long now) {
    for (;;) {
        const int fd = ::accept4(pool.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Another process may have taken it, or the peer has gone already.
        if (fd < 0) return;
        if (connection_count(pool) >= most_connections) make_room(pool);
        auto c = std::make_unique<held_connection>();
        c->fd = fd;
        c->since = now;
        pool.open.push_back(std::move(c));
    }
}

long long sending_deadline(const held_connection& c) {
    return reply_deadline_on(c.fd, c.out.pace);
}

// Deadlines, idle connections, and the bound on what arriving requests and unsent replies hold.
void enforce_limits(holder& pool, long long now) {
    std::size_t held = 0;
    for (const auto& c : pool.open) {
        if (c->closed) continue;
        switch (c->at) {
            case phase::idle:
                if (now - c->since >= pool.silence_ms || stopped_at()) close_connection(*c);
                break;
            case phase::arriving:
            case phase::draining:
                if (now >= c->deadline) close_connection(*c);
                held += held_bytes(*c);
                break;
            case phase::sending:
                if (now >= sending_deadline(*c)) close_connection(*c);
                held += held_bytes(*c);
                break;
            default:
                break;
        }
    }
    while (held > most_held_bytes) {
        held_connection* largest = nullptr;
        for (const auto& c : pool.open)
            if (!c->closed && (c->at == phase::arriving || c->at == phase::sending) &&
                (!largest || held_bytes(*c) > held_bytes(*largest)))
                largest = c.get();
        if (!largest) break;
        held -= held_bytes(*largest);
        close_connection(*largest);
    }
    std::erase_if(pool.open, [](const auto& c) { return c->closed && c->at != phase::answering; });
    std::erase_if(pool.queue, [](const held_connection* c) { return c->closed; });
}

bool busy(const holder& pool) {
    for (const auto& c : pool.open)
        if (!c->closed && c->at != phase::idle) return true;
    // A worker answering a connection of its own may yet give it here.
    for (std::size_t i = 0; i < pool.workers.size(); ++i)
        if (pool.workers[i].pid > 0 && pool.board->worker[i].load() == worker_claim::answering_own)
            return true;
    return false;
}

}  // namespace posix
