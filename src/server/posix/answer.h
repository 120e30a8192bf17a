// One request answered on its connection by the process that has it (a worker, or the holding
// process where it has no workers): the reply written to the connection itself, its end kept
// where the peer is slow to take it (spool.h), and a long reply carried on by a child (detach.h).
#pragma once

#include "fastcgi/serve.h"
#include "io/request_io.h"
#include "server/posix/channel.h"
#include "server/posix/detach.h"
#include "server/posix/spool.h"

namespace posix {

// The moment by which the peer of a reply must have read more. What it has read is what has been
// sent less what still waits in the socket's queue, which can hold a few hundred KiB that no
// reader has taken (where the kernel does not tell, what has been sent counts).
long long reply_deadline_on(int fd, const fastcgi::reply_pace& pace);

// What a worker has for the replies that leave it: its children, its channel and the listening
// socket (which a child closes), the holding process's socket for connections handed back, and
// the silence limit a handed-back connection starts with.
struct worker_ends {
    detached_replies* children = nullptr;
    int channel = -1;
    int listener = -1;
    int handback = -1;
    int silence_ms = 0;
};

// Answers one request that has arrived on fd (its state in message), and gives back the
// connection as it is after, with the end of its reply that the peer has not taken (in
// message.unsent and message.file). In a worker (ends), a long stream, or a reply whose end finds
// no room in memory nor in files, is carried on by a child, and the worker gives the connection
// up (message.after close, nothing unsent); the child ends in here. A long stream that finds no
// room for a child is refused (fastcgi::busy_reply). Without ends, the process waits for a long
// stream's peer itself.
void answer(int fd, handover& message, fastcgi::serve_buffers& buffers, out_stream& stream,
            const request_handler& handler, file_room& room, const worker_ends* ends = nullptr);

// A reply's file that went with a message: closed here, its count the receiver's now.
void file_given(handover& message, file_room& room);

}  // namespace posix
