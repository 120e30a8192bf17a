// Answering the FastCGI requests of one connection, over a channel each platform provides.
#pragma once

#include <cstddef>
#include <functional>

#include "fastcgi/protocol.h"
#include "io/request_io.h"

namespace fastcgi {

// A connected peer: a socket on POSIX, a named pipe on Windows.
struct channel {
    // Up to capacity bytes: more than 0 read, 0 where the peer has closed, -1 where it failed or
    // sent nothing for too long. Between requests, -1 also where the process is told to stop.
    std::function<long(char* buffer, std::size_t capacity, bool between_requests)> read;
    // Whether bytes (or the end) wait to be read, without waiting.
    std::function<bool()> readable;
    // All the bytes, or false.
    std::function<bool(const char* data, std::size_t length)> write;
    // Where the reply says that a long stream follows (out_sink::long_stream); empty where the
    // platform keeps every reply where it is. False where the platform has no room for such a
    // reply now: the request is answered with busy_reply instead.
    std::function<bool(std::uint64_t bytes)> long_reply;
    // Set by answer_request while a reply is written: takes what the peer has sent (an abort,
    // the connection's end, management records), and throws connection_lost where the request
    // cannot go on. A write that waits for a slow peer calls it when bytes come meanwhile.
    std::function<void()> heard;
};

// The reply to a long stream that finds no room (channel::long_reply): the web server's client
// is told to come back, not made to wait. Seconds after which a client may try again: a download
// that took a place before it has had time to end, or to reach its pace.
constexpr int busy_retry_seconds = 10;
std::string busy_reply();
// The reply to a request whose input has no line end within half of max_waiting_input: nothing
// that the program's pages post is that long (six fields of at most 20,000 bytes, each byte
// percent-encoded as three), so no process waits for the rest of such a line.
std::string long_line_reply();

// Buffers kept from one connection to the next, so that requests allocate nothing new once the
// first large reply has been sent; state is the connection of serve_connection.
struct serve_buffers {
    std::string read;
    std::string records;
    connection state;
};

// The web server's variables from a request's parameters.
environment request_environment(const pairs& params);

// What becomes of a connection once its request is answered.
enum class after_request {
    next,   // it takes the next request
    drain,  // it is closed once the rest of the request's input has come
    close,  // it is closed now
};

// Answers the connection's current request, which has arrived (request_arrived), or has been
// aborted before its reply began; the reply reads any input still to come through peer. With
// problems_as_stderr, the handler's problem lines go to the peer as the request's stderr stream;
// else nowhere.
after_request answer_request(channel& peer, serve_buffers& buffers, connection& c,
                             out_stream& stream, const request_handler& handler,
                             bool problems_as_stderr);
// Ends the current request with its end record (and first the end of its output, where it wrote
// any) appended to `to`: the one ending of every request, answered, aborted or given up.
after_request close_request(connection& c, std::string& to, std::uint32_t status, bool output);

// Answers the connection's next request, waiting for it as long as the channel waits; false where
// the connection is over (the peer closed it, broke the protocol, or ended a request without
// keep-connection), and the caller closes it.
bool serve_request(channel& peer, serve_buffers& buffers, connection& c, out_stream& stream,
                   const request_handler& handler, bool problems_as_stderr);
// Where a connection that is not being answered stands once the records it has received are
// taken (a request aborted before its answer is ended there, its end record in c.replies, which
// go out whatever it says).
enum class arrival {
    between_requests,
    arriving,  // bytes of a request have come, not all of it
    arrived,   // as far as its reply reads it (request_arrived)
    over,      // the peer broke the protocol, or ended a request it did not keep the connection for
    // Its input ran past half of max_waiting_input with no line end (input_line_too_long): the
    // refusal is in c.replies, and the connection is closed once the rest of the input has come.
    // (Where the connection is kept, the refused request is ended and the next one taken.)
    refused,
};
arrival take_arrival(connection& c);

// Answers the connection's requests one after another until serve_request says it is over;
// buffers.state is its state.
void serve_connection(channel& peer, serve_buffers& buffers, out_stream& stream,
                      const request_handler& handler, bool problems_as_stderr);

}  // namespace fastcgi
