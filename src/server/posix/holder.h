// The holding process of the resident pool: every connection that no worker has, the workers
// and what it hears from them. Its loop is holder.cpp's; what becomes of one held connection,
// connections.cpp's.
//
// Who holds what. A connection's request state (fastcgi::connection, with the end of a reply not
// yet taken) is with exactly one process at a time and moves only inside a message of channel.h,
// the connection's descriptor with it; claims.h says who has a free worker. For each phase (the
// holding process's `phase`, a worker's `worker_claim`), who has the descriptor and the state,
// which message moves them, and what a worker's death, a stop and the peer's close do:
//
// - idle, arriving, queued, sending, draining (held here): the holding process has both, and
//   polls the descriptor (not while queued). A worker's death: nothing. A stop: idle closes;
//   arriving and draining have the stop grace to end, sending the stop grace at most. The
//   peer's close: the connection closes and its record goes.
// - answering, the worker assigned: `request` gives the state and a copy of the descriptor to
//   the worker; the holding process keeps its copy, unpolled, and the record. `answered` brings
//   the state back (with the reply's unsent end and its file: then sending), `kept` says the
//   worker has parked the connection (the holding process closes its copy, the record goes). A
//   worker's death: the copy is closed, the record goes. A stop: the worker's reply is cut short
//   after the stop grace. The peer's close: the worker's read or write fails, the reply ends,
//   and `answered` says close.
// - answering here (no workers): the holding process answers it itself, as a worker does.
// - parked (a worker's free state): the worker alone has the descriptor, with nothing pending.
//   `given_over` sends it here unread where the holding process claims the worker for another
//   request; the worker claims itself (answering_own) where the peer sends. A worker's death: it
//   closes with the worker. A stop: the worker closes it. The peer's close: the worker closes it.
// - answering_own (a worker read it itself: parked or accepted): the worker alone;
//   `given_over` sends the state and descriptor here where the request has not arrived whole or
//   the reply's end is not taken. A worker's death, a stop, the peer's close: as for answering.
// - carried on by a child (detach.h): the fork copies both; the worker gives them up at once
//   (closes its copy; `answered` says close where it was assigned), and the child alone has
//   them. `handed_back`, a datagram, brings a kept connection here after the reply. A worker's
//   death: the child is told to stop (PR_SET_PDEATHSIG, Linux). A stop: its reply has the stop
//   grace. The peer's close: its write fails and the child ends.
// - idle, absent (a worker's claim with no connection): nothing is held.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fastcgi/serve.h"
#include "io/request_io.h"
#include "server/posix/channel.h"
#include "server/posix/claims.h"
#include "server/posix/spool.h"
#include "server/posix/worker.h"

namespace posix {

// A request must arrive whole within this long of its first byte, and an idle connection is
// closed after it, so that neither a slow peer nor an idle keep-alive connection holds anything
// for long.
constexpr int default_silence_seconds = 30;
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

inline std::size_t held_bytes(const held_connection& c) {
    return c.state.received.size() + c.state.request.params.size() + c.state.request.input.size() +
           c.out.bytes.size();
}

// Every connection of the process and the workers that answer them.
struct holder {
    int listener;
    out_stream& stream;
    const request_handler& handler;
    int silence_ms;
    std::vector<std::unique_ptr<held_connection>> open{};
    std::deque<held_connection*> queue{};
    std::vector<worker_process> workers{};  // none: the process answers its requests itself
    claims* board = nullptr;                // who has each worker, and the room of reply files
    fastcgi::serve_buffers buffers{};       // for the requests it answers itself
    std::string read_buffer = std::string(read_size, '\0');
    file_room room{};            // the reply files this process sends from
    int handback[2] = {-1, -1};  // connections back from children: read here, sent there
    std::string spool_folder{};  // where reply files are made
};

// Holds connections and answers their requests until told to stop; then the requests that have
// begun to arrive have until the stop grace to arrive, the replies in progress until it to be
// taken, and the program ends with the status given.
int hold_connections(holder& pool);

// What becomes of one held connection (connections.cpp).
void close_connection(held_connection& c);
// Takes what the peer has sent, and what its records make of the connection.
void take_in(holder& pool, held_connection& c, long long now);
// Sends the end of a reply as the peer takes it; then the connection goes on as its answer said.
void send_rest(holder& pool, held_connection& c, long long now);
// The connection back from its answer.
void taken_back(holder& pool, held_connection& c, handover& back, long long now);
// A connection a worker had of its own (parked or accepted), now held here.
void taken_over(holder& pool, int fd, handover& in, long long now);
// Connections held here and parked with workers, which count alike against most_connections.
std::size_t connection_count(const holder& pool);
void accept_new(holder& pool, long long now);
long long sending_deadline(const held_connection& c);
// Deadlines, idle connections, and the bound on what arriving requests and unsent replies hold.
void enforce_limits(holder& pool, long long now);
// Whether anything is in progress: a request arriving or answered, a reply's end unsent.
bool busy(const holder& pool);

}  // namespace posix
