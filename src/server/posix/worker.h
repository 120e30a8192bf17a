// A worker of the resident pool, as it sees itself: what the holding process gives it at its fork,
// and its loop.
#pragma once

#include <cstddef>
#include <string>

#include "fastcgi/serve.h"
#include "io/request_io.h"
#include "server/posix/answer.h"
#include "server/posix/claims.h"
#include "server/posix/detach.h"
#include "server/posix/spool.h"

namespace posix {

// What one read takes from a connection: a whole record of the largest size.
constexpr std::size_t read_size = fastcgi::header_size + fastcgi::max_content + 255;

struct worker_side {
    int channel;   // to the holding process
    int listener;  // accepted on while the worker is idle
    claims& board;
    std::size_t self = 0;     // its place on the board
    std::size_t workers = 0;  // of the pool
    int silence_ms = 0;
    fastcgi::serve_buffers buffers{};
    std::string read_buffer = std::string(read_size, '\0');
    int parked_fd = -1;  // the connection it keeps between its requests
    long long parked_since = 0;
    detached_replies downloads{};  // children that carry long replies on
    file_room room{};              // the worker's reply files
    worker_ends ends{};            // for the replies that leave the worker
};

// Answers the requests the holding process sends and those the worker finds itself on its parked
// connection or a connection it accepts, until the holding process closes its channel (or ends
// itself); then its children that carry downloads on have the stop grace. The exit status.
int run_worker(worker_side& w, out_stream& stream, const request_handler& handler);

}  // namespace posix
