// Resident mode on POSIX: one process holds the FastCGI connections and takes each request in as
// it arrives, from every peer at once; a request that has arrived is answered by a free worker,
// which writes the reply to the connection itself. A free worker also waits on a keep-alive
// connection it has answered and, with none, on the listening socket, and answers at once a
// request that one read finds whole; the rest goes to the holding process. Started with a listening
// socket as standard input, the process answers the requests itself, one after another, once each
// has arrived.
#include "platform/posix/resident.h"

#include <fcntl.h>
#if __has_include(<malloc.h>)
#include <malloc.h>  // mallopt, where the C library has it (glibc)
#endif
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fastcgi/pace.h"
#include "fastcgi/serve.h"
#include "platform/posix/detach.h"
#include "platform/posix/internal.h"
#include "text/decimal.h"

namespace {

// A worker for each processor, as a web server runs its own; more than this gains nothing for a
// program that reads folders, and each holds its buffers.
constexpr int most_workers = 16;
// A request must arrive whole within this long of its first byte, and an idle connection is
// closed after it, so that neither a slow peer nor an idle keep-alive connection holds anything
// for long.
constexpr int default_silence_seconds = 30;
// How often a waiting process looks whether it has been told to stop.
constexpr int stop_check_ms = 250;
// A worker that dies sooner than this after its start is restarted only after this pause, so
// that a worker that cannot start does not make the pool fork without end.
constexpr int restart_pause_ms = 1000;
// Connections held at once. A web server keeps idle connections to reuse them (nginx's upstream
// keepalive, one pool per nginx worker), and slow peers each hold one while their requests
// arrive; beyond this, the connection idle longest, else the one whose request began first, is
// closed.
constexpr std::size_t most_connections = 512;
// The bytes held for requests still arriving, all connections together: each may hold its
// parameters (1 MiB at most) and input (half a MiB before it is answered); beyond this, the
// arriving connection that holds the most is closed.
constexpr std::size_t most_held_bytes = 64 << 20;
// What one read takes from a connection: a whole record of the largest size.
constexpr std::size_t read_size = fastcgi::header_size + fastcgi::max_content + 255;
// A worker takes its request at once, as it waits for nothing else; one that takes nothing for
// this long is taken for broken.
constexpr int worker_io_seconds = 2;

// Blocks up to this size come from the heap in a resident process (see serve_resident).
constexpr int resident_heap_block = 32 << 20;

// When the process was told to stop (on posix::monotonic_ms's clock), 0 while it has not been; set
// in the signal handler, where clock_gettime may be called and a lock-free atomic written.
std::atomic<long long> stop_time{0};
static_assert(std::atomic<long long>::is_always_lock_free);

void on_stop(int) {
    if (stop_time.load() == 0) stop_time.store(posix::monotonic_ms());
}

long long stopped_at() {
    return stop_time.load();
}

// Without SA_RESTART, so that a wait ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int setting_number(const environment& env, const char* name, int fallback, int low, int high) {
    const std::optional<std::string> text = env_get(env, name);
    if (!text) return fallback;
    const std::optional<std::uint64_t> value = parse_decimal(*text);
    if (!value || *value < static_cast<std::uint64_t>(low) ||
        *value > static_cast<std::uint64_t>(high)) {
        std::fprintf(stderr, "folderview: %s=%s is not a number from %d to %d; %d is used\n", name,
                     text->c_str(), low, high, fallback);
        return fallback;
    }
    return static_cast<int>(*value);
}

int poll_wait(long long until) {
    const long long left = until - posix::monotonic_ms();
    return static_cast<int>(left <= 0 ? 0 : std::min<long long>(left, stop_check_ms));
}

// Waits until fd is ready for events, at most until the moment given, and once the process is
// told to stop, at most the stop grace; false on that moment or a failure.
bool wait_for(int fd, short events, long long limit) {
    for (;;) {
        long long until = limit;
        if (const long long stop = stopped_at())
            until = std::min(until, stop + fastcgi::stop_grace_ms);
        if (posix::monotonic_ms() >= until) return false;
        pollfd p{fd, events, 0};
        // Not retried: a stop signal shortens the wait, so the loop looks again.
        const int r = ::poll(&p, 1, poll_wait(until));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// What a reply's peer has not taken yet is kept, up to this much, and the worker goes on with the
// reply: a page of 10,000 files fits, so that a peer that reads slowly holds no worker for it;
// what is left when the reply ends is sent by the holding process as the peer takes it. Only a
// larger reply makes the worker wait for the peer, at the pace of fastcgi/pace.h.
constexpr std::size_t most_spooled_reply = 8 << 20;

// The bytes of a reply not yet taken by its peer, and its pace.
struct spool {
    std::string bytes;
    std::size_t at = 0;
    fastcgi::reply_pace pace;
    // In a child that carries a download on alone, nothing is kept: the child has nothing else
    // to do than wait for its peer.
    bool alone = false;
};

// The moment by which the peer of a reply must have read more. What it has read is what has been
// sent less what still waits in the socket's queue, which can hold a few hundred KiB that no
// reader has taken (where the kernel does not tell, what has been sent counts).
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

// Sends what the peer takes now; false where the connection has failed.
bool send_spooled(int fd, spool& out) {
    while (out.at < out.bytes.size()) {
        const ssize_t n = posix::retry_interrupted([&] {
            return ::send(fd, out.bytes.data() + out.at, out.bytes.size() - out.at,
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n > 0) {
            out.at += static_cast<std::size_t>(n);
            out.pace.taken += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (out.at == out.bytes.size()) {
        out.bytes.clear();
        out.at = 0;
    } else if (out.at > out.bytes.size() / 2) {
        out.bytes.erase(0, out.at);
        out.at = 0;
    }
    return true;
}

// The connection of one request, as the worker that answers it sees it: the rest of the input
// must come by the request's deadline, and what the reply writes is kept in out where the peer
// does not take it at once.
fastcgi::channel socket_channel(int fd, long long arrival_deadline,
                                const std::shared_ptr<spool>& out) {
    fastcgi::channel peer;
    peer.read = [fd, arrival_deadline](char* buffer, std::size_t capacity, bool) -> long {
        if (!wait_for(fd, POLLIN, arrival_deadline)) return -1;
        const ssize_t n =
            posix::retry_interrupted([&] { return ::recv(fd, buffer, capacity, MSG_DONTWAIT); });
        return n < 0 ? -1 : static_cast<long>(n);
    };
    peer.readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    out->pace.began_ms = posix::monotonic_ms();
    peer.write = [fd, out](const char* data, std::size_t length) {
        out->bytes.append(data, length);
        if (!send_spooled(fd, *out)) return false;
        // A peer that falls behind the least pace, or a reply still going once the process must
        // stop, is cut off. (No limit on a single wait: a socket's buffer takes a large step at
        // once and then nothing until a reader has emptied much of it.)
        while (out->bytes.size() - out->at > (out->alone ? 0 : most_spooled_reply)) {
            const long long until = reply_deadline_on(fd, out->pace);
            if (posix::monotonic_ms() >= until) return false;
            pollfd p{fd, POLLOUT, 0};
            // Not retried: the deadline, which a stop shortens, is looked at again first.
            const int r = ::poll(&p, 1, poll_wait(until));
            if ((r < 0 && errno != EINTR) || (r > 0 && !send_spooled(fd, *out))) return false;
        }
        return true;
    };
    return peer;
}

// A connection's state as it passes between the holding process and a worker, in the byte order
// of the machine both run on.
void put_bytes(std::string& to, const void* data, std::size_t length) {
    to.append(static_cast<const char*>(data), length);
}
void put_text(std::string& to, const std::string& text, std::size_t from = 0) {
    const std::uint32_t length = static_cast<std::uint32_t>(text.size() - from);
    put_bytes(to, &length, sizeof length);
    to.append(text, from, length);
}
bool get_bytes(const std::string& from, std::size_t& at, void* data, std::size_t length) {
    if (from.size() - at < length) return false;
    std::memcpy(data, from.data() + at, length);
    at += length;
    return true;
}
bool get_text(const std::string& from, std::size_t& at, std::string& text) {
    std::uint32_t length;
    if (!get_bytes(from, at, &length, sizeof length) || from.size() - at < length) return false;
    text.assign(from, at, length);
    at += length;
    return true;
}

struct handed {
    fastcgi::connection state;
    long long deadline = 0;  // the request's input must have come by then
    fastcgi::after_request after = fastcgi::after_request::close;
    std::string unsent;        // the end of the reply, which the peer has not taken yet
    fastcgi::reply_pace pace;  // of the reply so far
    bool kept = false;         // the worker keeps the connection, parked (see run_worker)
};

std::string pack(const handed& h) {
    const fastcgi::connection& c = h.state;
    const fastcgi::request_state& q = c.request;
    std::string out;
    const std::uint8_t flags[] = {q.keep_conn,
                                  q.params_ended,
                                  q.input_ended,
                                  q.input_unwanted,
                                  q.aborted,
                                  c.broken,
                                  static_cast<std::uint8_t>(h.after),
                                  h.kept};
    put_bytes(out, flags, sizeof flags);
    put_bytes(out, &q.id, sizeof q.id);
    put_bytes(out, &h.deadline, sizeof h.deadline);
    put_text(out, c.received, c.received_at);
    put_text(out, q.params);
    put_text(out, q.input, q.input_at);
    put_text(out, c.replies);
    put_text(out, h.unsent);
    put_bytes(out, &h.pace, sizeof h.pace);
    return out;
}

bool unpack(const std::string& in, handed& h) {
    fastcgi::connection& c = h.state;
    fastcgi::request_state& q = c.request;
    std::size_t at = 0;
    std::uint8_t flags[8];
    if (!get_bytes(in, at, flags, sizeof flags) || !get_bytes(in, at, &q.id, sizeof q.id) ||
        !get_bytes(in, at, &h.deadline, sizeof h.deadline) || !get_text(in, at, c.received) ||
        !get_text(in, at, q.params) || !get_text(in, at, q.input) || !get_text(in, at, c.replies) ||
        !get_text(in, at, h.unsent) || !get_bytes(in, at, &h.pace, sizeof h.pace))
        return false;
    q.keep_conn = flags[0];
    q.params_ended = flags[1];
    q.input_ended = flags[2];
    q.input_unwanted = flags[3];
    q.aborted = flags[4];
    c.broken = flags[5];
    h.after = static_cast<fastcgi::after_request>(flags[6]);
    h.kept = flags[7];
    c.received_at = 0;
    q.input_at = 0;
    return true;
}

// One message between the holding process and a worker: its length, its bytes and, from the
// holding process, the connection's descriptor. A signal does not cut a message in two.
bool send_message(int channel, const std::string& message, int fd) {
    const std::uint32_t length = static_cast<std::uint32_t>(message.size());
    iovec parts[2] = {{const_cast<std::uint32_t*>(&length), sizeof length},
                      {const_cast<char*>(message.data()), message.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&m);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    std::size_t total = sizeof length + message.size(), sent = 0;
    while (sent < total) {
        const ssize_t n =
            posix::retry_interrupted([&] { return ::sendmsg(channel, &m, MSG_NOSIGNAL); });
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        // The descriptor went with the first bytes; the rest follow without it.
        m.msg_control = nullptr;
        m.msg_controllen = 0;
        std::size_t skip = static_cast<std::size_t>(n);
        while (m.msg_iovlen > 0 && skip >= m.msg_iov[0].iov_len) {
            skip -= m.msg_iov[0].iov_len;
            ++m.msg_iov;
            --m.msg_iovlen;
        }
        if (m.msg_iovlen > 0) {
            m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + skip;
            m.msg_iov[0].iov_len -= skip;
        }
    }
    return true;
}

// A descriptor that comes over the channel is closed on exec at once where the system can (Linux);
// elsewhere no exec follows in a worker, so the flag is set just after.
#ifdef MSG_CMSG_CLOEXEC
constexpr int received_cloexec = MSG_CMSG_CLOEXEC;
#else
constexpr int received_cloexec = 0;
#endif

// False at the channel's end or a failure; fd is the descriptor that came with it, or -1.
bool receive_message(int channel, std::string& message, int& fd) {
    fd = -1;
    std::uint32_t length = 0;
    iovec part{&length, sizeof length};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recvmsg(channel, &m, MSG_WAITALL | received_cloexec); });
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); n > 0 && h; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
    if (fd >= 0 && received_cloexec == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (n != static_cast<ssize_t>(sizeof length)) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    message.resize(length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t r = posix::retry_interrupted(
            [&] { return ::recv(channel, message.data() + got, length - got, MSG_WAITALL); });
        if (r <= 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Answers one request that has arrived on fd, and gives back the connection as it is after. In a
// worker (own, with its channel and the listening socket it waits on), a reply longer than the
// spool holds is carried on by a child, and the worker gives the connection up.
void answer(int fd, handed& h, fastcgi::serve_buffers& buffers, out_stream& stream,
            const request_handler& handler, posix::detached_replies* own = nullptr,
            int channel = -1, int listener = -1) {
    auto out = std::make_shared<spool>();
    fastcgi::channel peer = socket_channel(fd, h.deadline, out);
    if (own)
        peer.long_reply = [own, channel, listener, out](std::uint64_t bytes) {
            if (bytes > most_spooled_reply && !stopped_at() &&
                posix::detach_reply(*own, channel, listener))
                out->alone = true;
        };
    fastcgi::take_records(h.state);
    try {
        h.after = fastcgi::answer_request(peer, buffers, h.state, stream, handler, true);
    } catch (const posix::reply_detached&) {
        h.after = fastcgi::after_request::close;
        h.unsent.clear();
        return;
    }
    if (out->alone) {
        long long left = worker_io_seconds * 1000;
        if (const long long stop = stopped_at())
            left = std::min(left, stop + fastcgi::stop_grace_ms - posix::monotonic_ms());
        posix::end_detached_child(fd, left);
    }
    h.unsent.clear();
    h.pace = out->pace;
    // Also where the connection is to close: then after its reply.
    h.unsent.assign(out->bytes, out->at);
}

// A worker's children have until the stop grace to end their downloads, and are killed a moment
// after (the holding process waits for the worker as long).
void end_downloads(posix::detached_replies& downloads) {
    const long long stop = stopped_at();
    posix::end_detached(downloads,
                        stop ? stop + fastcgi::stop_grace_ms + stop_check_ms - posix::monotonic_ms()
                             : fastcgi::stop_grace_ms);
}

// Who has each worker, seen alike by the holding process and the workers: a mapping shared
// between them, made before the workers are forked. A worker that is free waits on its channel,
// on the connection it has parked (if any) and, where it has none, on the listening socket; the
// holding process claims a free worker before it sends it a request, and a worker claims itself
// before it reads its parked connection or accepts, each with a compare-and-swap, so that exactly
// one of them takes the worker.
enum worker_claim : int {
    absent,    // not running
    idle,      // free, with no connection
    parked,    // free, waiting on a connection between its requests
    own,       // answering a connection it read itself: its parked one or one it accepted
    assigned,  // claimed by the holding process, which sends or has sent it a request
};

struct claims {
    // The holding process has requests that no worker was free for: a worker that becomes free
    // of its own accord says so on its channel.
    std::atomic<int> holder_waiting{0};
    std::atomic<int> worker[most_workers];
};
static_assert(std::atomic<int>::is_always_lock_free);

claims* shared_claims() {
    void* at =
        ::mmap(nullptr, sizeof(claims), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    claims* board = new (at) claims;
    for (std::atomic<int>& w : board->worker) w.store(absent);
    return board;
}

bool claim(std::atomic<int>& slot, int from, int to) {
    return slot.compare_exchange_strong(from, to);
}

// A worker as it sees itself.
struct worker_side {
    int channel;
    int listener;
    claims& board;
    std::size_t self;
    std::size_t workers;
    int silence_ms;
    fastcgi::serve_buffers buffers;
    std::string read_buffer = std::string(read_size, '\0');
    int parked_fd = -1;
    long long parked_since = 0;
    posix::detached_replies downloads;  // children that carry long replies on
};

std::atomic<int>& my_claim(worker_side& w) {
    return w.board.worker[w.self];
}

// An empty message wakes the holding process, to look at the claims again.
void nudge(worker_side& w) {
    send_message(w.channel, std::string(), -1);
}

// Free again after a connection of its own; the holding process is told where it waits for one.
void free_again(worker_side& w) {
    my_claim(w).store(w.parked_fd >= 0 ? parked : idle);
    if (w.board.holder_waiting.load()) nudge(w);
}

// The connection goes to the holding process, with what has been read of it and what is left of
// its reply; the worker is free before the holding process hears of it.
void hand_over(worker_side& w, int fd, const handed& h) {
    free_again(w);
    send_message(w.channel, pack(h), fd);
    ::close(fd);
}

// A connection with nothing read and nothing owed waits for its next request with the worker, as
// long as the holding process waits for no worker and the process goes on.
bool may_park(const worker_side& w, const handed& h) {
    const fastcgi::connection& c = h.state;
    return h.after == fastcgi::after_request::next && h.unsent.empty() && c.replies.empty() &&
           c.received_at == c.received.size() && c.request.id == 0 && !stopped_at() &&
           !w.board.holder_waiting.load();
}

void park(worker_side& w, int fd, long long now) {
    w.parked_fd = fd;
    w.parked_since = now;
}

// The parked connection goes to the holding process unread, as its idle connection.
void unpark(worker_side& w) {
    if (w.parked_fd < 0) return;
    handed h;
    h.deadline = w.parked_since + w.silence_ms;
    h.after = fastcgi::after_request::next;
    send_message(w.channel, pack(h), w.parked_fd);
    ::close(w.parked_fd);
    w.parked_fd = -1;
}

void close_parked(worker_side& w) {
    if (w.parked_fd < 0) return;
    ::close(w.parked_fd);
    w.parked_fd = -1;
    // Where the holding process has claimed the worker meanwhile, the claim stays.
    claim(my_claim(w), parked, idle);
}

// A connection of the worker's own, claimed: what one read finds of its next request is answered
// where it is the whole request; anything else goes to the holding process, which holds it as
// it arrives.
void serve_own(worker_side& w, int fd, bool was_parked, out_stream& stream,
               const request_handler& handler) {
    const long long now = posix::monotonic_ms();
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recv(fd, w.read_buffer.data(), w.read_buffer.size(), MSG_DONTWAIT); });
    handed h;
    h.after = fastcgi::after_request::next;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing yet: a connection just accepted, or a wake-up that found nothing.
        h.deadline = (was_parked ? w.parked_since : now) + w.silence_ms;
        if (!w.board.holder_waiting.load() && !stopped_at()) {
            park(w, fd, was_parked ? w.parked_since : now);
            free_again(w);
        } else {
            hand_over(w, fd, h);
        }
        return;
    }
    if (n <= 0) {
        ::close(fd);
        free_again(w);
        return;
    }
    h.state.received.assign(w.read_buffer.data(), static_cast<std::size_t>(n));
    h.deadline = now + w.silence_ms;
    if (fastcgi::take_arrival(h.state) != fastcgi::arrival::arrived) {
        hand_over(w, fd, h);
        return;
    }
    answer(fd, h, w.buffers, stream, handler, &w.downloads, w.channel, w.listener);
    if (may_park(w, h)) {
        park(w, fd, posix::monotonic_ms());
        free_again(w);
    } else if (h.after == fastcgi::after_request::close && h.unsent.empty()) {
        ::close(fd);
        free_again(w);
    } else {
        hand_over(w, fd, h);
    }
}

// A request from the holding process, which has claimed the worker: the parked connection goes
// back first, so that no request waits on it behind this one's reply.
bool serve_assigned(worker_side& w, out_stream& stream, const request_handler& handler) {
    unpark(w);
    std::string message;
    int fd;
    if (!receive_message(w.channel, message, fd)) return false;
    handed h;
    if (fd < 0 || !unpack(message, h)) return false;
    answer(fd, h, w.buffers, stream, handler, &w.downloads, w.channel, w.listener);
    h.kept = may_park(w, h);
    if (h.kept)
        park(w, fd, posix::monotonic_ms());
    else
        ::close(fd);
    my_claim(w).store(h.kept ? parked : idle);
    return send_message(w.channel, pack(h), -1);
}

// Where this worker took the last idle one, the holding process watches the listening socket.
void accept_own(worker_side& w, out_stream& stream, const request_handler& handler) {
    bool any_idle = false;
    for (std::size_t i = 0; i < w.workers; ++i)
        if (i != w.self && w.board.worker[i].load() == idle) any_idle = true;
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
    for (;;) {
        const bool stopping = stopped_at() != 0;
        // Children that carry downloads on are taken back as they end, and told of a stop.
        posix::reap_detached(w.downloads, stopping);
        long long now = posix::monotonic_ms();
        if (w.parked_fd >= 0 && (stopping || now - w.parked_since >= w.silence_ms)) close_parked(w);
        pollfd p[3] = {{w.channel, POLLIN, 0}, {w.parked_fd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (!stopping && w.parked_fd < 0 && my_claim(w).load() == idle) p[2].fd = w.listener;
        long long until = now + stop_check_ms;
        if (w.parked_fd >= 0) until = std::min(until, w.parked_since + w.silence_ms);
        // Not retried: a stop signal ends the wait, and the loop looks at it first.
        const int r = ::poll(p, 3, poll_wait(until));
        if (r < 0 && errno != EINTR) return 1;
        if (r == 0) posix::hand_back_heap_when_idle();
        if (r <= 0) continue;
        if (p[0].revents) {
            if (!serve_assigned(w, stream, handler)) return 0;
        } else if (p[1].revents && w.parked_fd >= 0) {
            // A claim that fails is the holding process's: its request is on the channel.
            if (claim(my_claim(w), parked, own)) {
                const int fd = w.parked_fd;
                w.parked_fd = -1;
                serve_own(w, fd, true, stream, handler);
            }
        } else if (p[2].revents) {
            if (claim(my_claim(w), idle, own)) accept_own(w, stream, handler);
        }
    }
}

int run_worker(worker_side& w, out_stream& stream, const request_handler& handler) {
    const int status = serve_as_worker(w, stream, handler);
    end_downloads(w.downloads);
    return status;
}

// Where a held connection is in its request.
enum class phase {
    idle,       // between requests
    arriving,   // bytes of a request have come, not all of it
    queued,     // arrived, waiting for a free worker
    answering,  // with a worker
    sending,    // answered; the end of its reply goes out as the peer takes it
    draining,   // answered; the rest of its input is dropped, then it is closed
};

struct held_connection {
    int fd;
    fastcgi::connection state;
    phase at = phase::idle;
    long long since = 0;     // idle: since when
    long long deadline = 0;  // arriving, queued, answering, draining: by when its input must come
    bool closed = false;
    spool out;                                                    // sending
    fastcgi::after_request then = fastcgi::after_request::close;  // sending: what follows
};

struct worker_process {
    pid_t pid = -1;
    int channel = -1;
    long long started = 0;
    held_connection* holding = nullptr;
    long long restart_at = 0;  // where it has died: when it may be started again
};

std::size_t held_bytes(const held_connection& c) {
    return c.state.received.size() + c.state.request.params.size() + c.state.request.input.size() +
           c.out.bytes.size();
}

// Every connection of the process and the workers that answer them.
struct holder {
    int listener;
    out_stream& stream;
    const request_handler& handler;
    int silence_ms;
    std::vector<std::unique_ptr<held_connection>> open;
    std::deque<held_connection*> queue;
    std::vector<worker_process> workers;  // none: the process answers its requests itself
    claims* board = nullptr;              // with workers: who has each of them
    fastcgi::serve_buffers buffers;       // for the requests it answers itself
    std::string read_buffer = std::string(read_size, '\0');
};

void close_connection(held_connection& c) {
    if (c.closed) return;
    ::close(c.fd);
    c.closed = true;
}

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
void settle(holder& h, held_connection& c, long long now) {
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
            h.queue.push_back(&c);
            break;
        case fastcgi::arrival::arriving:
            if (c.at == phase::idle) c.deadline = now + h.silence_ms;
            c.at = phase::arriving;
            break;
        default:
            if (c.at != phase::idle) c.since = now;
            c.at = phase::idle;
            break;
    }
}

void take_in(holder& h, held_connection& c, long long now) {
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recv(c.fd, h.read_buffer.data(), h.read_buffer.size(), MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        close_connection(c);
        return;
    }
    if (c.at == phase::idle) {
        c.deadline = now + h.silence_ms;
        c.at = phase::arriving;
    }
    c.state.received.append(h.read_buffer.data(), static_cast<std::size_t>(n));
    settle(h, c, now);
}

void after_reply(holder& h, held_connection& c, fastcgi::after_request after, long long now);

// Sends the end of a reply as the peer takes it; then the connection goes on as its answer said.
void send_rest(holder& h, held_connection& c, long long now) {
    if (!send_spooled(c.fd, c.out)) {
        close_connection(c);
        return;
    }
    if (c.out.bytes.empty()) {
        c.out = spool{};
        after_reply(h, c, c.then, now);
    }
}

// The connection back from its answer.
void taken_back(holder& h, held_connection& c, handed& back, long long now) {
    c.state = std::move(back.state);
    if (!back.unsent.empty()) {
        c.at = phase::sending;
        c.out.bytes = std::move(back.unsent);
        c.out.at = 0;
        c.out.pace = back.pace;  // one pace for the whole reply
        c.then = back.after;
        return;
    }
    after_reply(h, c, back.after, now);
}

void after_reply(holder& h, held_connection& c, fastcgi::after_request after, long long now) {
    switch (after) {
        case fastcgi::after_request::next:
            if (stopped_at()) {
                close_connection(c);
                return;
            }
            c.at = phase::idle;
            c.since = now;
            settle(h, c, now);
            break;
        case fastcgi::after_request::drain:
            c.at = phase::draining;
            settle(h, c, now);
            break;
        case fastcgi::after_request::close:
            close_connection(c);
            break;
    }
}

std::atomic<int>& worker_slot(holder& h, const worker_process& w) {
    return h.board->worker[static_cast<std::size_t>(&w - h.workers.data())];
}

void start_worker(holder& h, worker_process& w) {
    worker_slot(h, w).store(idle);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::perror("folderview: socketpair");
        worker_slot(h, w).store(absent);
        w.restart_at = posix::monotonic_ms() + restart_pause_ms;
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The worker keeps no descriptor of the holding process: a connection it closes must
        // close for its peer.
        ::close(ends[0]);
        for (const auto& c : h.open)
            if (!c->closed) ::close(c->fd);
        for (const worker_process& other : h.workers)
            if (other.channel >= 0) ::close(other.channel);
        worker_side self{ends[1],
                         h.listener,
                         *h.board,
                         static_cast<std::size_t>(&w - h.workers.data()),
                         h.workers.size(),
                         h.silence_ms,
                         {},
                         std::string(read_size, '\0'),
                         -1,
                         0,
                         {}};
        std::exit(run_worker(self, h.stream, h.handler));
    }
    ::close(ends[1]);
    if (pid < 0) {
        worker_slot(h, w).store(absent);
        std::perror("folderview: fork");
        ::close(ends[0]);
        w.restart_at = posix::monotonic_ms() + restart_pause_ms;
        return;
    }
    const timeval limit{worker_io_seconds, 0};
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    w.pid = pid;
    w.channel = ends[0];
    w.started = posix::monotonic_ms();
    w.holding = nullptr;
}

// A worker that has ended or broken: the connection it held is closed, and another is started,
// after a pause where it had only just started.
void worker_gone(holder& h, worker_process& w, long long now) {
    // A connection it had parked closes with it.
    worker_slot(h, w).store(absent);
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

// Connections held here and parked with workers, which count alike against most_connections.
std::size_t connection_count(const holder& h) {
    std::size_t count = 0;
    for (const auto& c : h.open) count += !c->closed;
    if (h.board)
        for (std::size_t i = 0; i < h.workers.size(); ++i) {
            const int at = h.board->worker[i].load();
            count += at == parked || at == own;
        }
    return count;
}

void make_room(holder& h);

// A connection a worker had of its own (parked or accepted), now held here.
void taken_over(holder& h, int fd, handed& in, long long now) {
    if (connection_count(h) >= most_connections) make_room(h);
    auto owned = std::make_unique<held_connection>();
    held_connection& c = *owned;
    c.fd = fd;
    c.since = in.deadline - h.silence_ms;
    h.open.push_back(std::move(owned));
    taken_back(h, c, in, now);
    // Idle since the worker parked it, not since now.
    if (!c.closed && c.at == phase::idle) c.since = in.deadline - h.silence_ms;
}

// A message from a worker: the connection of the request it was sent (or word that it keeps it,
// parked), a connection of its own for this process to hold, or nothing, to look at the claims.
void hear_worker(holder& h, worker_process& w, long long now) {
    std::string message;
    int fd;
    handed back;
    if (!receive_message(w.channel, message, fd)) {
        worker_gone(h, w, now);
        return;
    }
    if (message.empty() && fd < 0) return;
    if (!unpack(message, back) || (fd < 0 && !w.holding)) {
        if (fd >= 0) ::close(fd);
        worker_gone(h, w, now);
        return;
    }
    if (fd >= 0) {
        taken_over(h, fd, back, now);
        return;
    }
    held_connection& c = *w.holding;
    w.holding = nullptr;
    if (back.kept) {
        close_connection(c);
        c.at = phase::idle;  // no longer held: its record goes
        return;
    }
    taken_back(h, c, back, now);
}

// A free worker, claimed for a request: one with no connection before one that must give its
// parked connection back first.
worker_process* claim_free(holder& h) {
    for (const int from : {idle, parked})
        for (worker_process& w : h.workers)
            if (w.pid > 0 && !w.holding && claim(worker_slot(h, w), from, assigned)) return &w;
    return nullptr;
}

bool any_idle(const holder& h) {
    for (std::size_t i = 0; i < h.workers.size(); ++i)
        if (h.workers[i].pid > 0 && !h.workers[i].holding && h.board->worker[i].load() == idle)
            return true;
    return false;
}

// Gives the requests that have arrived to free workers, or answers them where the process has
// none.
void hand_out(holder& h, long long now) {
    while (!h.queue.empty()) {
        held_connection& c = *h.queue.front();
        if (c.closed) {
            h.queue.pop_front();
            continue;
        }
        worker_process* free = h.workers.empty() ? nullptr : claim_free(h);
        if (!free && !h.workers.empty()) {
            // Set before the claims are looked at again, so that a worker that becomes free
            // after this look sees it, and says so.
            h.board->holder_waiting.store(1);
            free = claim_free(h);
            if (!free) return;
        }
        h.queue.pop_front();
        handed out;
        out.state = std::move(c.state);
        out.deadline = c.deadline;
        if (!free) {
            c.at = phase::answering;
            answer(c.fd, out, h.buffers, h.stream, h.handler);
            taken_back(h, c, out, posix::monotonic_ms());
            continue;
        }
        c.at = phase::answering;
        if (!send_message(free->channel, pack(out), c.fd)) {
            free->holding = &c;
            worker_gone(h, *free, now);
            continue;
        }
        c.state = fastcgi::connection{};
        free->holding = &c;
    }
    if (h.board) h.board->holder_waiting.store(0);
}

// Room for one more connection: the one idle longest goes, else the one whose request began
// first.
void make_room(holder& h) {
    held_connection* victim = nullptr;
    for (const auto& c : h.open) {
        if (c->closed || c->at != phase::idle) continue;
        if (!victim || c->since < victim->since) victim = c.get();
    }
    for (const auto& c : h.open) {
        if (victim) break;
        if (c->closed || (c->at != phase::arriving && c->at != phase::draining)) continue;
        if (!victim || c->deadline < victim->deadline) victim = c.get();
    }
    if (victim) close_connection(*victim);
}

void accept_new(holder& h, long long now) {
    for (;;) {
        const int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Another process may have taken it, or the peer has gone already.
        if (fd < 0) return;
        if (connection_count(h) >= most_connections) make_room(h);
        auto c = std::make_unique<held_connection>();
        c->fd = fd;
        c->since = now;
        h.open.push_back(std::move(c));
    }
}

long long sending_deadline(const held_connection& c) {
    return reply_deadline_on(c.fd, c.out.pace);
}

// Deadlines, idle connections, and the bound on what arriving requests and unsent replies hold.
void enforce_limits(holder& h, long long now) {
    std::size_t held = 0;
    for (const auto& c : h.open) {
        if (c->closed) continue;
        switch (c->at) {
            case phase::idle:
                if (now - c->since >= h.silence_ms || stopped_at()) close_connection(*c);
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
        for (const auto& c : h.open)
            if (!c->closed && (c->at == phase::arriving || c->at == phase::sending) &&
                (!largest || held_bytes(*c) > held_bytes(*largest)))
                largest = c.get();
        if (!largest) break;
        held -= held_bytes(*largest);
        close_connection(*largest);
    }
    std::erase_if(h.open, [](const auto& c) { return c->closed && c->at != phase::answering; });
    std::erase_if(h.queue, [](const held_connection* c) { return c->closed; });
}

bool busy(const holder& h) {
    for (const auto& c : h.open)
        if (!c->closed && c->at != phase::idle) return true;
    // A worker answering a connection of its own may yet give it here.
    for (std::size_t i = 0; i < h.workers.size(); ++i)
        if (h.workers[i].pid > 0 && h.board->worker[i].load() == own) return true;
    return false;
}

// Holds connections and answers their requests until told to stop; then the requests that have
// begun to arrive have until the stop grace to arrive, the replies in progress until it to be
// taken, and the program ends.
// Once told to stop: the workers are told too (their replies in progress are cut short after the
// grace), and what still arrives has the grace to arrive.
void begin_stop(holder& h, long long stop) {
    for (const worker_process& w : h.workers)
        if (w.pid > 0) ::kill(w.pid, SIGTERM);
    for (const auto& c : h.open)
        if (c->at == phase::arriving || c->at == phase::draining)
            c->deadline = std::min(c->deadline, stop + fastcgi::stop_grace_ms);
}

// What the next wait looks at: the listener (until the stop), the workers' channels, and each
// connection that is not with a worker or in the queue; gives the moment of the next deadline.
struct wait_set {
    std::vector<pollfd> fds;
    std::vector<held_connection*> polled;  // the connections, after the listener and workers
    std::size_t first_worker = 0, first_connection = 0;
    bool listening = false;
};

long long fill_waits(holder& h, wait_set& w, bool stopping, long long now) {
    w.fds.clear();
    w.polled.clear();
    // An idle worker accepts new connections itself; this process does where none is idle, so
    // that connections are taken in while every worker is answering.
    w.listening = !stopping && (h.workers.empty() || !any_idle(h));
    if (w.listening) w.fds.push_back({h.listener, POLLIN, 0});
    w.first_worker = w.fds.size();
    for (const worker_process& worker : h.workers) w.fds.push_back({worker.channel, POLLIN, 0});
    w.first_connection = w.fds.size();
    long long until = now + stop_check_ms;
    for (const auto& c : h.open) {
        if (c->closed || c->at == phase::queued || c->at == phase::answering) continue;
        const bool sending = c->at == phase::sending;
        w.fds.push_back({c->fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
        w.polled.push_back(c.get());
        until = std::min(until, c->at == phase::idle ? c->since + h.silence_ms
                                : sending            ? sending_deadline(*c)
                                                     : c->deadline);
    }
    return until;
}

// What the wait found: workers' answers, connections' bytes or room, a new connection.
void take_ready(holder& h, const wait_set& w, bool stopping, long long now) {
    for (std::size_t i = 0; i < h.workers.size(); ++i) {
        worker_process& worker = h.workers[i];
        const short ready = w.fds[w.first_worker + i].revents;
        if (worker.channel < 0 || ready == 0) continue;
        if (ready & POLLIN)
            hear_worker(h, worker, now);
        else
            worker_gone(h, worker, now);
    }
    for (std::size_t i = 0; i < w.polled.size(); ++i) {
        held_connection& c = *w.polled[i];
        if (w.fds[w.first_connection + i].revents == 0 || c.closed) continue;
        if (c.at == phase::sending)
            send_rest(h, c, now);
        else
            take_in(h, c, now);
    }
    if (!stopping && w.listening && (w.fds[0].revents & POLLIN)) accept_new(h, now);
}

// Closing its channel ends a worker that waits; one still in a reply has had its grace, and is
// ended after one more (and a moment, in which it takes back its children that carry downloads).
void end_workers(holder& h) {
    for (worker_process& w : h.workers) {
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

int hold_connections(holder& h) {
    ::fcntl(h.listener, F_SETFL, ::fcntl(h.listener, F_GETFL) | O_NONBLOCK);
    if (!h.workers.empty() && !(h.board = shared_claims())) {
        std::perror("folderview: mmap");
        return 2;
    }
    for (worker_process& w : h.workers) start_worker(h, w);
    wait_set waits;
    bool stop_begun = false;
    for (;;) {
        const long long now = posix::monotonic_ms();
        const long long stop = stopped_at();
        if (stop) {
            if (!stop_begun) begin_stop(h, stop);
            stop_begun = true;
            if (!busy(h) || now >= stop + 2 * fastcgi::stop_grace_ms) break;
        }
        for (worker_process& w : h.workers)
            if (w.pid < 0 && !stop && now >= w.restart_at) start_worker(h, w);
        hand_out(h, now);
        enforce_limits(h, now);
        const long long until = fill_waits(h, waits, stop != 0, now);
        // Not retried: a stop signal ends the wait, and the loop looks at it first.
        const int r = ::poll(waits.fds.data(), waits.fds.size(), poll_wait(until));
        if (r < 0 && errno != EINTR) break;
        if (r == 0) posix::hand_back_heap_when_idle();
        if (r > 0) take_ready(h, waits, stop != 0, posix::monotonic_ms());
    }
    end_workers(h);
    for (const auto& c : h.open) close_connection(*c);
    return 0;
}

}  // namespace

std::optional<int> serve_resident(out_stream& stream, const request_handler& handler) {
    const environment process_env = process_environment();
    std::string error;
    const posix::listener found = posix::find_listener(process_env, error);
    if (found.kind == posix::listener_kind::none) return std::nullopt;
    if (found.kind == posix::listener_kind::failed) {
        std::fprintf(stderr, "folderview: %s\n", error.c_str());
        return 2;
    }
    keep_enable(process_env);
    catch_stop_signals();
#ifdef M_MMAP_THRESHOLD
    // A request's large buffers (a folder's listing, a reply's records) would each be mapped
    // and unmapped again, a page fault for every page of every request; kept in the heap, the
    // next request takes them back. The resident set stays what the largest request needed.
    ::mallopt(M_MMAP_THRESHOLD, resident_heap_block);
    ::mallopt(M_TRIM_THRESHOLD, 2 * resident_heap_block);
#endif
    const int silence_ms =
        1000 * setting_number(process_env, "FOLDERVIEW_TIMEOUT", default_silence_seconds, 1, 3600);
    holder h{found.fd, stream, handler, silence_ms, {}, {}, {}, nullptr, {}};
    if (found.kind == posix::listener_kind::pool) {
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        const int fallback =
            processors < 1
                ? 1
                : (processors > most_workers ? most_workers : static_cast<int>(processors));
        h.workers.resize(static_cast<std::size_t>(
            setting_number(process_env, "FOLDERVIEW_WORKERS", fallback, 1, most_workers)));
    }
    return hold_connections(h);
}
