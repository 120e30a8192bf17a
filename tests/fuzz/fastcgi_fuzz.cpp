// Fuzz target: one FastCGI connection fed the input as what the web server sends; it must end
// without a crash or a hang, write only whole records, end no more requests than were begun, and
// keep its buffers within their limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check.h"
#include "fastcgi/protocol.h"
#include "fastcgi/serve.h"

namespace {

using namespace fastcgi;

// Reads the request's input and writes a reply that grows with what it was sent.
int handler(environment env, request_input& input, out_stream& out, const problem_log& log) {
    char line[4096];
    std::size_t total = 0;
    while (std::size_t n = input.read(line, sizeof line)) total += n;
    if (log && total % 3 == 1) log(std::string(total % 70000, 'e'));
    ::out(out, "Content-type: text/plain\n\n");
    ::out(out, std::string(total % 70000, 'r'));
    return env.entries.empty() ? 1 : 0;
}

// Whole records, and no more requests ended than begun.
void check_written(const std::string& input, const std::string& written) {
    std::size_t begun = 0, ended = 0, taken = 0;
    record r;
    while (take_record(input, taken, r) == take_result::record)
        if (r.type == begin_request) ++begun;
    taken = 0;
    while (taken < written.size()) {
        check(take_record(written, taken, r) == take_result::record,
              "a reply that is not whole records", input);
        if (r.type == end_request) ++ended;
    }
    check(ended <= begun, "more requests ended than began", input);
}

// As the resident POSIX holder serves a connection: its records taken as they come, what it owes
// sent, and each request that has arrived answered over the rest of the bytes.
void hold(const std::string& input, std::size_t piece, out_stream& stream) {
    static serve_buffers buffers;
    connection c;
    std::size_t at = 0;
    std::string written;
    channel peer{.read = [&](char* buffer, std::size_t capacity, bool) -> long {
                     const std::size_t n = std::min(capacity, input.size() - at);
                     input.copy(buffer, n, at);
                     at += n;
                     return n == 0 ? -1 : static_cast<long>(n);
                 },
                 .readable = [&] { return at < input.size(); },
                 .write =
                     [&](const char* bytes, std::size_t length) {
                         written.append(bytes, length);
                         return true;
                     },
                 .long_reply = nullptr};
    for (;;) {
        const std::size_t n = std::min(piece == 0 ? input.size() : piece, input.size() - at);
        c.received.append(input, at, n);
        at += n;
        const arrival where = take_arrival(c);
        written += c.replies;
        c.replies.clear();
        check(c.received.size() - c.received_at <= input.size(), "bytes out of nowhere", input);
        if (where == arrival::over) break;
        if (where == arrival::arrived) {
            if (answer_request(peer, buffers, c, stream, handler, true) != after_request::next)
                break;
            written += c.replies;
            c.replies.clear();
            continue;
        }
        if (n == 0) break;
    }
    check_written(input, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte: how many bytes each read gives (0 for all that is left), and from which
    // write on the peer stops taking the reply.
    const std::size_t piece = data[0] & 0x0F;
    const std::size_t writes_taken = data[0] >> 4;
    std::size_t at = 0, writes = 0;
    std::string written;
    static std::unique_ptr<out_stream> stream(new out_stream);
    static serve_buffers buffers;
    channel peer{.read = [&](char* buffer, std::size_t capacity, bool) -> long {
                     std::size_t n = std::min(capacity, input.size() - at);
                     if (piece != 0) n = std::min(n, piece);
                     input.copy(buffer, n, at);
                     at += n;
                     return static_cast<long>(n);
                 },
                 .readable = [&] { return at < input.size(); },
                 .write =
                     [&](const char* bytes, std::size_t length) {
                         if (writes_taken != 0 && ++writes > writes_taken) return false;
                         written.append(bytes, length);
                         return true;
                     },
                 .long_reply = nullptr};
    serve_connection(peer, buffers, *stream, handler, true);

    check(
        buffers.state.received.size() <= 2 * (header_size + max_content + 255) + max_waiting_input,
        "the connection kept more than it may", input);
    check(buffers.state.request.params.size() <= max_params_bytes, "params beyond the limit kept",
          input);
    check_written(input, written);
    hold(input, piece, *stream);
    return 0;
}
