// Answering the FastCGI requests of one connection: the records in, the reply out as records.
#include "fastcgi/serve.h"

#include "text/text_rules.h"

namespace fastcgi {

namespace {

// What one read asks of the peer: a whole record of the largest size.
constexpr std::size_t read_size = header_size + max_content + 255;
// A reply's records are held until this many bytes wait or the reply ends, so that a small reply
// and its end reach the web server in one write: one wake-up of its worker, not one per write.
// A large reply leaves the stream in far larger steps, and goes out as each step comes.
constexpr std::size_t held_reply_bytes = 64 * 1024;

// Reads once and takes what came; false where the connection is over.
bool receive(channel& peer, serve_buffers& buffers, connection& c, bool between_requests) {
    const long n = peer.read(buffers.read.data(), buffers.read.size(), between_requests);
    if (n <= 0) return false;
    c.received.append(buffers.read.data(), static_cast<std::size_t>(n));
    take_records(c);
    return !c.broken;
}

bool send_replies(channel& peer, connection& c) {
    if (c.replies.empty()) return true;
    const bool sent = peer.write(c.replies.data(), c.replies.size());
    c.replies.clear();
    return sent;
}

// The request's stdin stream with the Windows text rules, as a CGI run reads standard input: the
// bytes held for the request are the reader's buffer, refilled from the peer as the reply reads.
// (Once the reply has written, what comes is dropped, so the held bytes do not move under it.)
struct input_reader {
    channel& peer;
    serve_buffers& buffers;
    connection& c;
    bool ended = false;
    const char* buffer = nullptr;
    std::size_t at = 0, filled = 0;

    static bool refill(input_reader& r) {
        request_state& q = r.c.request;
        // What the buffer held is taken, whether or not more comes.
        q.input_at += r.filled;
        r.at = r.filled = 0;
        while (q.input_at == q.input.size()) {
            if (q.input_ended) return false;
            if (!receive(r.peer, r.buffers, r.c, false) || q.aborted) throw connection_lost{};
        }
        r.buffer = q.input.data() + q.input_at;
        r.at = 0;
        r.filled = q.input.size() - q.input_at;
        return true;
    }

    std::size_t read(char* into, std::size_t capacity) {
        return read_to_line_feed([this] { return text_rules_get(*this, refill); }, into, capacity);
    }
};

}  // namespace

// As in a process environment: an empty value is an entry; of two entries of one name, the first
// is the one a look-up finds; a name or value ends at its first zero byte, which no environment
// entry can hold.
environment request_environment(const pairs& params) {
    environment env;
    for (const auto& [name, value] : params) {
        const std::string kept_name = name.substr(0, name.find('\0'));
        if (!kept_name.empty() && kept_name.find('=') == std::string::npos)
            env.entries.emplace_back(kept_name, value.substr(0, value.find('\0')));
    }
    return env;
}

after_request close_request(connection& c, std::string& to, std::uint32_t status, bool output) {
    request_state& q = c.request;
    if (output) append_record(to, stdout_stream, q.id, "", 0);
    append_end_request(to, q.id, {status, request_complete});
    // What is left of the input is dropped as it comes.
    q.input_unwanted = true;
    if (q.keep_conn) {
        finish_request(c);
        return after_request::next;
    }
    // A connection closed with input still unread is reset, and a reset can cost the peer the
    // end of the reply it has not read yet: the rest of the input is taken first. (An aborted
    // request's peer sends no more.)
    return q.input_ended || q.aborted || c.broken ? after_request::close : after_request::drain;
}

// ただいま混み合っています。しばらくしてからもう一度お試しください。
std::string busy_reply() {
    return "Status: 503 Service Unavailable\r\nRetry-After: " + std::to_string(busy_retry_seconds) +
           "\r\nContent-type: text/plain; charset=Shift_JIS\r\n\r\n"
           "\x82\xBD\x82\xBE\x82\xA2\x82\xDC\x8D\xAC\x82\xDD\x8D\x87\x82\xC1\x82\xC4\x82\xA2\x82\xDC"
           "\x82\xB7\x81\x42\x82\xB5\x82\xCE\x82\xE7\x82\xAD\x82\xB5\x82\xC4\x82\xA9\x82\xE7\x82\xE0"
           "\x82\xA4\x88\xEA\x93\x78\x82\xA8\x8E\x8E\x82\xB5\x82\xAD\x82\xBE\x82\xB3\x82\xA2\x81\x42\r\n";
}

// 送られた行が長すぎます。
std::string long_line_reply() {
    return "Status: 413 Request Entity Too Large\r\nContent-type: text/plain; charset=Shift_JIS\r\n\r\n"
           "\x91\x97\x82\xE7\x82\xEA\x82\xBD\x8D\x73\x82\xAA\x92\xB7\x82\xB7\x82\xAC\x82\xDC\x82\xB7"
           "\x81\x42\r\n";
}

namespace {

// A reply of the program's own (busy_reply, long_line_reply) as the request's output, and its
// end, appended to `to`; status 1, as for the error page.
after_request refuse_request(connection& c, std::string& to, const std::string& reply) {
    append_stream(to, stdout_stream, c.request.id, reply.data(), reply.size());
    return close_request(c, to, 1, true);
}

// Thrown by the output's long_stream where the platform has no room for the long reply: nothing
// of the reply has been written yet.
struct no_room {};

// An ending whose records are in c.replies, which go out now.
after_request send_ending(channel& peer, connection& c, after_request after) {
    return send_replies(peer, c) ? after : after_request::close;
}

}  // namespace

// About 80 lines, as one: the hooks of its sink and its input hold references to its locals.
after_request answer_request(channel& peer, serve_buffers& buffers, connection& c,
                             out_stream& stream, const request_handler& handler,
                             bool problems_as_stderr) {
    buffers.read.resize(read_size);
    if (!send_replies(peer, c)) return after_request::close;
    // Ended before it began: nothing was written for it.
    if (c.request.aborted) return send_ending(peer, c, close_request(c, c.replies, 1, false));
    pairs params;
    // Parameters that cannot be read leave the records whole: the request is ended, and the
    // connection takes the next (IIS, whose one connection this is, ends the process where it
    // breaks).
    if (!read_pairs(c.request.params, params))
        return send_ending(peer, c, close_request(c, c.replies, 1, false));
    c.request.params = std::string();

    const std::uint16_t id = c.request.id;
    buffers.records.clear();
    out_sink sink;
    peer.heard = [&] {
        while (peer.readable())
            if (!receive(peer, buffers, c, false)) throw connection_lost{};
        if (c.request.aborted) throw connection_lost{};
    };
    // The hook holds references to this call's locals: it goes with them.
    struct forget_heard {
        channel& peer;
        ~forget_heard() { peer.heard = nullptr; }
    } forget{peer};
    sink.write = [&](const char* data, std::size_t length) {
        c.request.input_unwanted = true;
        append_stream(buffers.records, stdout_stream, id, data, length);
        if (buffers.records.size() < held_reply_bytes) return;
        // An abort, or the peer's end, is seen before the held records go.
        peer.heard();
        if (!peer.write(buffers.records.data(), buffers.records.size())) throw connection_lost{};
        buffers.records.clear();
    };
    if (peer.long_reply)
        sink.long_stream = [&peer](std::uint64_t bytes) {
            if (!peer.long_reply(bytes)) throw no_room{};
        };
    out_begin(stream, std::move(sink));
    // The stream lasts from one request to the next; the sink, which holds what the channel
    // holds (a slow peer's spooled reply), goes with this request, however it ends.
    struct sink_release {
        out_stream& stream;
        ~sink_release() {
            stream.sink = {};
        }
    } release{stream};
    // Among the reply's records, in the order they were written; the stream's end follows the
    // reply's where any came.
    bool any_problem = false;
    problem_log log;
    if (problems_as_stderr)
        log = [&](const std::string& line) {
            const std::string text = "folderview: " + line + "\n";
            append_stream(buffers.records, stderr_stream, id, text.data(), text.size());
            any_problem = true;
        };
    input_reader reader{peer, buffers, c};
    request_input input{
        [&reader](char* buffer, std::size_t capacity) { return reader.read(buffer, capacity); }};
    int status;
    try {
        status = handler(request_environment(params), input, stream, log);
        out_flush(stream);
    } catch (const connection_lost&) {
        if (!c.request.aborted || c.broken) return after_request::close;
        // The web server gave up the request: it is told that it has ended.
        return send_ending(peer, c, close_request(c, c.replies, 1, false));
    } catch (const no_room&) {
        // Only the problem lines of the request precede the refusal.
        const after_request after = refuse_request(c, buffers.records, busy_reply());
        return peer.write(buffers.records.data(), buffers.records.size()) ? after
                                                                          : after_request::close;
    }
    if (any_problem) append_record(buffers.records, stderr_stream, id, "", 0);
    const after_request after =
        close_request(c, buffers.records, static_cast<std::uint32_t>(status), true);
    return peer.write(buffers.records.data(), buffers.records.size()) ? after
                                                                      : after_request::close;
}

bool serve_request(channel& peer, serve_buffers& buffers, connection& c, out_stream& stream,
                   const request_handler& handler, bool problems_as_stderr) {
    buffers.read.resize(read_size);
    take_records(c);
    while (!request_ready(c) && !c.request.aborted) {
        if (!send_replies(peer, c) || c.broken) return false;
        if (!receive(peer, buffers, c, c.request.id == 0)) return false;
    }
    switch (answer_request(peer, buffers, c, stream, handler, problems_as_stderr)) {
        case after_request::next:
            return true;
        case after_request::drain:
            while (!c.request.input_ended && !c.broken && receive(peer, buffers, c, false)) {
            }
            return false;
        case after_request::close:
            break;
    }
    return false;
}

arrival take_arrival(connection& c) {
    take_records(c);
    if (c.broken) return arrival::over;
    // Refused already, its input still coming: the connection is closed once it has come.
    if (c.request.id != 0 && c.request.input_unwanted) return arrival::refused;
    if (input_line_too_long(c)) {
        if (refuse_request(c, c.replies, long_line_reply()) != after_request::next)
            return arrival::refused;
        take_records(c);
        if (c.broken) return arrival::over;
    }
    if (c.request.aborted) {
        // Ended before it was answered.
        if (close_request(c, c.replies, 1, false) != after_request::next) return arrival::over;
        take_records(c);
        if (c.broken) return arrival::over;
    }
    if (request_arrived(c)) return arrival::arrived;
    if (c.request.id != 0 || c.received_at < c.received.size()) return arrival::arriving;
    return arrival::between_requests;
}

void serve_connection(channel& peer, serve_buffers& buffers, out_stream& stream,
                      const request_handler& handler, bool problems_as_stderr) {
    buffers.state = connection{};
    while (serve_request(peer, buffers, buffers.state, stream, handler, problems_as_stderr)) {
    }
}

}  // namespace fastcgi
