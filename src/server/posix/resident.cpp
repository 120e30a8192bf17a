// Resident mode on POSIX: one process holds the FastCGI connections and takes each request in as
// it arrives, from every peer at once; a request that has arrived is answered by a free worker,
// which writes the reply to the connection itself. A free worker also waits on a keep-alive
// connection it has answered and, with none, on the listening socket, and answers at once a
// request that one read finds whole; the rest goes to the holding process. Started with a listening
// socket as standard input, the process answers the requests itself, one after another, once each
// has arrived.
#include "server/posix/listener.h"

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
#include <functional>
#include <memory>
#include <vector>

#include "fastcgi/pace.h"
#include "fastcgi/serve.h"
#include "server/posix/detach.h"
#include "platform/posix/internal.h"
#include "server/posix/spool.h"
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

// A reply as the process that writes it keeps it: what its peer has not taken yet, and how the
// reply goes on where that grows past what memory keeps.
struct reply_out : posix::spool {
    // In a child that carries a reply on alone, nothing more is kept: the child has nothing else
    // to do than wait for its peer.
    bool alone = false;
    // In a worker: forks a child that carries the reply on (true in the child; in the worker it
    // throws posix::reply_detached), false where the pool has no room for one.
    std::function<bool()> detach;
    fastcgi::channel* peer = nullptr;  // what it hears while it waits alone
    bool cut = false;          // a write failed: the reply is not sent whole
    long long given_up = 0;    // when its peer gave the request up while it waited alone
};

// A peer that has given a request up (an abort, or its end) while its reply waited for it has this
// long to take what is kept of the reply and its end (at most one write of the output stream
// where the process waits alone): a web server that reads takes it at once, and one whose client
// has stopped reading no longer holds the process than this.
constexpr long long given_up_grace_ms = 1000;

// Waits until the peer has taken everything kept, at the least pace; what the peer sends meanwhile
// is heard (an abort ends the reply). False where the peer has fallen behind or the connection
// has failed, or the process must stop and the grace has passed.
bool send_all(int fd, reply_out& out) {
    if (!posix::send_spooled(fd, out)) return false;
    while (posix::spool_left(out) > 0) {
        long long until = reply_deadline_on(fd, out.pace);
        if (out.given_up) until = std::min(until, out.given_up + given_up_grace_ms);
        if (posix::monotonic_ms() >= until) return false;
        pollfd p{fd, POLLOUT | POLLIN, 0};
        // Not retried: the deadline, which a stop shortens, is looked at again first. (No limit
        // on a single wait: a socket's buffer takes a large step at once and then nothing until a
        // reader has emptied much of it.)
        const int r = ::poll(&p, 1, poll_wait(until));
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        if ((p.revents & POLLIN) && out.peer && out.peer->heard) {
            try {
                out.peer->heard();
            } catch (const connection_lost&) {
                out.given_up = posix::monotonic_ms();
                throw;
            }
        }
        if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) && !posix::send_spooled(fd, out))
            return false;
    }
    return true;
}

// Writes the bytes of a reply: kept where the peer does not take them at once, unless the process
// waits for its peer alone. False where the reply is cut off.
bool write_reply(int fd, reply_out& out, const char* data, std::size_t length) {
    if (!out.alone && posix::spool_keep(out, data, length)) return posix::send_spooled(fd, out);
    if (!out.alone) {
        // No room for it here: a child carries the reply on where the pool has room for one (in
        // the worker, that throws); else the reply is cut off.
        if (!out.detach || stopped_at() || !out.detach()) return false;
        out.alone = true;
        out.room = nullptr;  // counted as the worker's: the child leaves the count alone
    }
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
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    out->pace.began_ms = posix::monotonic_ms();
    peer.write = [fd, out](const char* data, std::size_t length) {
        const bool whole = write_reply(fd, *out, data, length);
        out->cut = out->cut || !whole;
        return whole;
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
    // The rest of the reply after unsent, in an unlinked file (posix::spool), which travels with
    // the message; -1 for none.
    int file = -1;
    std::uint64_t file_size = 0, file_read = 0;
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
                                  h.kept,
                                  h.file >= 0};
    put_bytes(out, flags, sizeof flags);
    put_bytes(out, &q.id, sizeof q.id);
    put_bytes(out, &h.deadline, sizeof h.deadline);
    put_text(out, c.received, c.received_at);
    put_text(out, q.params);
    put_text(out, q.input, q.input_at);
    put_text(out, c.replies);
    put_text(out, h.unsent);
    put_bytes(out, &h.pace, sizeof h.pace);
    put_bytes(out, &h.file_size, sizeof h.file_size);
    put_bytes(out, &h.file_read, sizeof h.file_read);
    return out;
}

bool unpack(const std::string& in, handed& h) {
    fastcgi::connection& c = h.state;
    fastcgi::request_state& q = c.request;
    std::size_t at = 0;
    std::uint8_t flags[9];
    if (!get_bytes(in, at, flags, sizeof flags) || !get_bytes(in, at, &q.id, sizeof q.id) ||
        !get_bytes(in, at, &h.deadline, sizeof h.deadline) || !get_text(in, at, c.received) ||
        !get_text(in, at, q.params) || !get_text(in, at, q.input) || !get_text(in, at, c.replies) ||
        !get_text(in, at, h.unsent) || !get_bytes(in, at, &h.pace, sizeof h.pace) ||
        !get_bytes(in, at, &h.file_size, sizeof h.file_size) ||
        !get_bytes(in, at, &h.file_read, sizeof h.file_read))
        return false;
    q.keep_conn = flags[0];
    q.params_ended = flags[1];
    q.input_ended = flags[2];
    q.input_unwanted = flags[3];
    q.aborted = flags[4];
    c.broken = flags[5];
    h.after = static_cast<fastcgi::after_request>(flags[6]);
    h.kept = flags[7];
    h.file = flags[8] ? 0 : -1;  // its descriptor is the message's (take_descriptors)
    c.received_at = 0;
    q.input_at = 0;
    return true;
}

// One message between the holding process and a worker: its length, its bytes and the
// descriptors that go with it (the connection's, from the holding process; a reply's file). A
// signal does not cut a message in two.
constexpr std::size_t most_message_descriptors = 2;

bool send_message(int channel, const std::string& message, int fd, int file = -1) {
    const std::uint32_t length = static_cast<std::uint32_t>(message.size());
    iovec parts[2] = {{const_cast<std::uint32_t*>(&length), sizeof length},
                      {const_cast<char*>(message.data()), message.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    int fds[most_message_descriptors];
    std::size_t count = 0;
    for (const int d : {fd, file})
        if (d >= 0) fds[count++] = d;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    if (count > 0) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&m);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    }
    std::size_t total = sizeof length + message.size(), sent = 0;
    while (sent < total) {
        const ssize_t n =
            posix::retry_interrupted([&] { return ::sendmsg(channel, &m, MSG_NOSIGNAL); });
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        // The descriptors went with the first bytes; the rest follow without them.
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

// The descriptors that came with a message.
struct received_descriptors {
    int fds[most_message_descriptors] = {-1, -1};
    std::size_t count = 0;
    void close_all() {
        for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
        count = 0;
    }
};

void take_descriptors(msghdr& m, received_descriptors& got) {
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t n = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            if (received_cloexec == 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (got.count < most_message_descriptors)
                got.fds[got.count++] = fd;
            else
                ::close(fd);
        }
    }
}

// False at the channel's end or a failure, with no descriptor kept.
bool receive_message(int channel, std::string& message, received_descriptors& got) {
    got = received_descriptors{};
    std::uint32_t length = 0;
    iovec part{&length, sizeof length};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(most_message_descriptors * sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recvmsg(channel, &m, MSG_WAITALL | received_cloexec); });
    if (n > 0) take_descriptors(m, got);
    if (n != static_cast<ssize_t>(sizeof length)) {
        got.close_all();
        return false;
    }
    message.resize(length);
    std::size_t taken = 0;
    while (taken < length) {
        const ssize_t r = posix::retry_interrupted(
            [&] { return ::recv(channel, message.data() + taken, length - taken, MSG_WAITALL); });
        if (r <= 0) {
            got.close_all();
            return false;
        }
        taken += static_cast<std::size_t>(r);
    }
    return true;
}

// Which of a message's descriptors is the connection's and which the reply file's, as its
// unpacked state says (h.file >= 0: the last is the file's); false where they do not match it.
bool sort_descriptors(received_descriptors& got, handed& h, int& fd) {
    const std::size_t files = h.file >= 0 ? 1 : 0;
    if (got.count < files || got.count - files > 1) return false;
    fd = got.count > files ? got.fds[0] : -1;
    h.file = files ? got.fds[got.count - 1] : -1;
    got.count = 0;
    return true;
}

// A connection that a child has carried a reply on for goes back to the holding process this way,
// a whole message at a time from any of the pool's processes (a datagram of posix::send_message's
// form); a message larger than this is not sent, and the child closes the connection instead.
constexpr std::size_t most_handback_message = 128 * 1024;

// What a worker has for the replies that leave it: its children, its channel and the listening
// socket (which a child closes), and the holding process's socket for connections handed back.
struct worker_ends {
    posix::detached_replies* own;
    int channel;
    int listener;
    int handback;
    int silence_ms;
};

// The child's end once its reply has ended: a connection kept for more requests goes back to the
// holding process, where the web server's next request may already wait; one whose reply was cut
// off is closed at once; else it is closed as detach.h says.
[[noreturn]] void end_child(int fd, handed& h, bool cut, const worker_ends& ends) {
    if (cut) {
        ::close(fd);
        ::_exit(0);
    }
    if (h.after == fastcgi::after_request::next && !stopped_at()) {
        handed back;
        back.state = std::move(h.state);
        back.after = fastcgi::after_request::next;
        back.deadline = posix::monotonic_ms() + ends.silence_ms;
        const std::string message = pack(back);
        if (message.size() <= most_handback_message && send_message(ends.handback, message, fd))
            ::_exit(0);
    }
    long long left = worker_io_seconds * 1000;
    if (const long long stop = stopped_at())
        left = std::min(left, stop + fastcgi::stop_grace_ms - posix::monotonic_ms());
    posix::end_detached_child(fd, left);
}

// Answers one request that has arrived on fd, and gives back the connection as it is after, with
// the end of its reply that the peer has not taken (in h.unsent and h.file). In a worker (ends), a
// long stream, or a reply whose end finds no room in memory nor in files, is carried on by a
// child, and the worker gives the connection up; a long stream that finds no room for a child
// is refused (fastcgi::busy_reply). Without ends, the process waits for a long stream's peer.
void answer(int fd, handed& h, fastcgi::serve_buffers& buffers, out_stream& stream,
            const request_handler& handler, posix::file_room& room,
            const worker_ends* ends = nullptr) {
    auto out = std::make_shared<reply_out>();
    out->room = &room;
    fastcgi::channel peer = socket_channel(fd, h.deadline, out);
    out->peer = &peer;
    if (ends)
        out->detach = [ends] { return posix::detach_reply(*ends->own, ends->channel, ends->listener); };
    peer.long_reply = [out](std::uint64_t bytes) {
        if (bytes <= posix::most_spooled_reply) return true;
        if (out->detach && (stopped_at() || !out->detach())) return false;
        out->alone = true;
        out->room = nullptr;
        return true;
    };
    fastcgi::take_records(h.state);
    try {
        h.after = fastcgi::answer_request(peer, buffers, h.state, stream, handler, true);
    } catch (const posix::reply_detached&) {
        // The child has the reply, and the file where it had begun one.
        posix::spool_drop_file(*out);
        h.after = fastcgi::after_request::close;
        h.unsent.clear();
        return;
    }
    out->peer = nullptr;
    if (out->alone && ends) end_child(fd, h, out->cut, *ends);
    h.pace = out->pace;
    if (out->cut) {
        posix::spool_drop_file(*out);
        h.unsent.clear();
        return;
    }
    // Also where the connection is to close: then after its reply.
    h.unsent.assign(out->bytes, out->at);
    h.file = out->file;
    h.file_size = out->file_size;
    h.file_read = out->file_read;
    out->file = -1;  // h has it now, and its count stays with the room until it goes elsewhere
}

// A reply's file that went with a message: closed here, its count the receiver's now.
void file_given(handed& h, posix::file_room& room) {
    if (h.file < 0) return;
    ::close(h.file);
    room.counts[room.self].fetch_sub(h.file_size);
    h.file = -1;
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
    // The bytes of reply files (posix::file_room) of each worker, and of the holding process last.
    std::atomic<std::uint64_t> spooled[most_workers + 1];
    // Children that carry replies on, the pool's together and each worker's (posix::detach.h).
    std::atomic<int> detached{0};
    std::atomic<int> detached_of[most_workers];
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

claims* shared_claims() {
    void* at =
        ::mmap(nullptr, sizeof(claims), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    claims* board = new (at) claims;
    for (std::atomic<int>& w : board->worker) w.store(absent);
    for (std::atomic<std::uint64_t>& bytes : board->spooled) bytes.store(0);
    for (std::atomic<int>& count : board->detached_of) count.store(0);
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
    std::size_t self = 0;
    std::size_t workers = 0;
    int silence_ms = 0;
    fastcgi::serve_buffers buffers{};
    std::string read_buffer = std::string(read_size, '\0');
    int parked_fd = -1;
    long long parked_since = 0;
    posix::detached_replies downloads{};  // children that carry long replies on
    posix::file_room room{};              // the worker's reply files
    worker_ends ends{};                 // for the replies that leave the worker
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
void hand_over(worker_side& w, int fd, handed& h) {
    free_again(w);
    send_message(w.channel, pack(h), fd, h.file);
    file_given(h, w.room);
    ::close(fd);
}

// A connection with nothing read and nothing owed waits for its next request with the worker, as
// long as the holding process waits for no worker and the process goes on.
bool may_park(const worker_side& w, const handed& h) {
    const fastcgi::connection& c = h.state;
    return h.after == fastcgi::after_request::next && h.unsent.empty() && h.file < 0 &&
           c.replies.empty() &&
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
    answer(fd, h, w.buffers, stream, handler, w.room, &w.ends);
    if (may_park(w, h)) {
        park(w, fd, posix::monotonic_ms());
        free_again(w);
    } else if (h.after == fastcgi::after_request::close && h.unsent.empty() && h.file < 0) {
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
    received_descriptors got;
    if (!receive_message(w.channel, message, got)) return false;
    handed h;
    int fd = -1;
    if (!unpack(message, h) || !sort_descriptors(got, h, fd)) {
        got.close_all();
        return false;
    }
    if (fd < 0 || h.file >= 0) {  // the holding process sends a connection, never a file
        for (const int d : {fd, h.file})
            if (d >= 0) ::close(d);
        return false;
    }
    answer(fd, h, w.buffers, stream, handler, w.room, &w.ends);
    h.kept = may_park(w, h);
    if (h.kept)
        park(w, fd, posix::monotonic_ms());
    else
        ::close(fd);
    my_claim(w).store(h.kept ? parked : idle);
    const bool sent = send_message(w.channel, pack(h), -1, h.file);
    file_given(h, w.room);
    return sent;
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

int run_worker(worker_side& w, out_stream& stream, const request_handler& handler) {
    wake_on_child_end();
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
    posix::spool out;                                             // sending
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
    claims* board = nullptr;              // who has each worker, and the room of reply files
    fastcgi::serve_buffers buffers;       // for the requests it answers itself
    std::string read_buffer = std::string(read_size, '\0');
    posix::file_room room{};              // the reply files this process sends from
    int handback[2] = {-1, -1};           // connections back from children: read here, sent there
    std::string spool_folder{};           // where reply files are made
};

void close_connection(held_connection& c) {
    if (c.closed) return;
    ::close(c.fd);
    posix::spool_drop_file(c.out);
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
    if (posix::spool_left(c.out) == 0) {
        c.out = posix::spool{};
        after_reply(h, c, c.then, now);
    }
}

// The connection back from its answer.
void taken_back(holder& h, held_connection& c, handed& back, long long now) {
    c.state = std::move(back.state);
    if (!back.unsent.empty() || back.file >= 0) {
        c.at = phase::sending;
        c.out.bytes = std::move(back.unsent);
        c.out.at = 0;
        c.out.pace = back.pace;  // one pace for the whole reply
        c.out.file = back.file;
        c.out.file_size = back.file_size;
        c.out.file_read = back.file_read;
        c.out.room = &h.room;
        c.out.behind = true;  // its peer has not taken it all at once
        back.file = -1;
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
        if (h.handback[0] >= 0) ::close(h.handback[0]);
        const std::size_t index = static_cast<std::size_t>(&w - h.workers.data());
        // On the heap: it lives until the worker exits, and holds large buffers.
        const std::unique_ptr<worker_side> made(
            new worker_side{ends[1], h.listener, *h.board, index, h.workers.size(), h.silence_ms});
        worker_side& self = *made;
        self.downloads.pool = &h.board->detached;
        self.downloads.mine = &h.board->detached_of[index];
        self.downloads.most = static_cast<int>(posix::most_detached_per_worker * h.workers.size());
        self.room = {h.board->spooled, most_workers + 1, index, h.room.folder};
        self.ends = {&self.downloads, self.channel, self.listener, h.handback[1], h.silence_ms};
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
    // A connection it had parked closes with it, and its files and its children's places go too
    // (the children end with it).
    worker_slot(h, w).store(absent);
    const std::size_t index = static_cast<std::size_t>(&w - h.workers.data());
    h.board->spooled[index].store(0);
    h.board->detached.fetch_sub(h.board->detached_of[index].exchange(0));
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
    received_descriptors got;
    handed back;
    int fd = -1;
    if (!receive_message(w.channel, message, got)) {
        worker_gone(h, w, now);
        return;
    }
    if (message.empty() && got.count == 0) return;
    if (!unpack(message, back) || !sort_descriptors(got, back, fd) ||
        (fd < 0 && !w.holding)) {
        got.close_all();
        for (const int d : {fd, back.file})
            if (d >= 0) ::close(d);
        worker_gone(h, w, now);
        return;
    }
    // The reply's file is counted here from now on; the worker gives its count up.
    if (back.file >= 0) h.room.counts[h.room.self].fetch_add(back.file_size);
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

// A connection back from a child that has carried a reply on for it, kept for the next request:
// held here as the connections that workers give over. Each message is one datagram.
void hear_handback(holder& h, long long now) {
    std::string message(most_handback_message, '\0');
    iovec part{message.data(), message.size()};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(most_message_descriptors * sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = posix::retry_interrupted(
        [&] { return ::recvmsg(h.handback[0], &m, MSG_DONTWAIT | received_cloexec); });
    if (n <= 0) return;
    received_descriptors got;
    take_descriptors(m, got);
    handed back;
    int fd = -1;
    std::uint32_t length = 0;
    if (static_cast<std::size_t>(n) >= sizeof length)
        std::memcpy(&length, message.data(), sizeof length);
    if ((m.msg_flags & MSG_TRUNC) || length != static_cast<std::size_t>(n) - sizeof length ||
        !unpack(message.substr(sizeof length, length), back) ||
        !sort_descriptors(got, back, fd) || fd < 0 || back.file >= 0) {
        got.close_all();
        for (const int d : {fd, back.file})
            if (d >= 0) ::close(d);
        return;
    }
    taken_over(h, fd, back, now);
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
            answer(c.fd, out, h.buffers, h.stream, h.handler, h.room);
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
    std::size_t handback = 0, first_worker = 0, first_connection = 0;
    bool listening = false;
};

long long fill_waits(holder& h, wait_set& w, bool stopping, long long now) {
    w.fds.clear();
    w.polled.clear();
    // An idle worker accepts new connections itself; this process does where none is idle, so
    // that connections are taken in while every worker is answering.
    w.listening = !stopping && (h.workers.empty() || !any_idle(h));
    if (w.listening) w.fds.push_back({h.listener, POLLIN, 0});
    w.handback = w.fds.size();
    w.fds.push_back({h.handback[0], POLLIN, 0});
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
    if (w.fds[w.handback].revents & POLLIN) hear_handback(h, now);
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
    if (!(h.board = shared_claims())) {
        std::perror("folderview: mmap");
        return 2;
    }
    h.room.counts = h.board->spooled;
    h.room.processes = most_workers + 1;
    h.room.self = most_workers;
    // Datagrams, so that the children of every worker can send on the one socket at once.
    if (!h.workers.empty() &&
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, h.handback) != 0) {
        std::perror("folderview: socketpair");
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
    // Reply files go where the process's temporary files go.
    h.spool_folder = env_get(process_env, "TMPDIR").value_or("");
    if (h.spool_folder.empty()) h.spool_folder = "/tmp";
    h.room.folder = h.spool_folder.c_str();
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
