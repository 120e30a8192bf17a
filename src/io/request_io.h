// What a request is given and writes to, the same in a CGI run and in resident mode on every
// platform: its environment, its input, the stream of its reply and the handler that answers it.
// No operating-system code: the platforms give the CGI forms of these, and the FastCGI module
// the resident ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A reply's bytes leave through a text-mode stream that behaves as a Windows C runtime stream:
// 4,096 bytes are buffered, and each line feed becomes carriage return + line feed at the moment
// bytes are sent. Where the translated bytes go is the stream's sink: standard output in a CGI
// run, the records of a FastCGI request in resident mode.
struct out_sink {
    // Writes the bytes, and throws connection_lost where the reader has gone or, resident, the
    // request cannot go on.
    std::function<void(const char*, std::size_t)> write;
    // Called once per reply, when it needs more than one write.
    std::function<void()> large_reply;
    // Called where what follows is a long stream (a download of this many bytes), before any of
    // it: a transport that serves many requests in one process may carry the reply on elsewhere,
    // so that it holds up no other request. Empty where nothing else waits on the reply: a CGI
    // run is a process of its own, and on Windows IIS starts more instances of the program.
    std::function<void(std::uint64_t bytes)> long_stream;
};
// The runtime's buffer: which line feeds are translated depends on what has left it when the
// binary switch comes, so its 4,096-byte steps are kept exactly.
constexpr std::size_t out_buffer_size = 4096;
// What has left that buffer gathers here and goes to the sink in writes of this size, so that a
// large page costs few writes. Translation can double the bytes of one step.
constexpr std::size_t out_send_size = 256 * 1024;
// Large: made once (std::make_unique) and used for every reply of the process.
struct out_stream {
    char pending[out_buffer_size];
    std::size_t used = 0;
    char sent[out_send_size + 2 * out_buffer_size];
    std::size_t sent_used = 0;
    bool binary = false;
    bool large = false;
    out_sink sink;
    // Where set, what out() is given is appended here too, as given (before any translation),
    // up to copy_most bytes in all; past that the copy is given up: copy is set to null.
    std::string* copy = nullptr;
    std::size_t copy_most = 0;
};
// Points the stream at a sink for the next reply, in text mode, with nothing buffered.
void out_begin(out_stream& stream, out_sink sink);
void out(out_stream& stream, const std::string& text);
void out(out_stream& stream, const char* data, std::size_t length);
inline void out(out_stream& stream, const char* text) {
    out(stream, text, std::char_traits<char>::length(text));
}
// Sends what is buffered.
void out_flush(out_stream& stream);
// Everything not yet sent, and everything after, goes out unchanged.
void out_set_binary(out_stream& stream);
// Says that a stream of this many bytes follows (see out_sink::long_stream). It may throw
// reply_carried_elsewhere.
void out_long_stream(out_stream& stream, std::uint64_t bytes);
// Thrown by a sink's hook (long_stream, or a write that finds no room for what its peer has not
// taken) in a process that has handed the reply on to another, which carries it on from there (a
// resident POSIX worker's child): this process's copy of the reply unwinds and writes nothing
// more, and its transport gives the connection up.
struct reply_carried_elsewhere {};

// Thrown where a resident request's peer is gone or broke the protocol: the request ends
// without a reply and its connection is closed.
struct connection_lost {};

// A request's standard input read as text (CR LF as LF, 0x1A ends the text): read gives up to
// capacity bytes, and no further than a line feed, which is taken; 0 at the end of the input.
// Nothing past the line feed is asked for, so a web server that keeps the input open after one
// line cannot hold it.
struct request_input {
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
};
// How every request_input reads, from get (the next byte with the text rules, or a negative
// value at the end): up to capacity bytes, and no further than a line feed.
template <typename Get>
std::size_t read_to_line_feed(Get&& get, char* buffer, std::size_t capacity) {
    std::size_t got = 0;
    while (got < capacity) {
        const int c = get();
        if (c < 0) break;
        buffer[got++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return got;
}

// A request's environment: the web server's variables (the process environment of a CGI run,
// the parameters of a FastCGI request) and the settings file's lines over them. Entries are
// matched by name without regard to ASCII case, as Windows matches them.
struct environment {
    std::vector<std::pair<std::string, std::string>> entries;
};
std::optional<std::string> env_get(const environment& env, const std::string& name);
// name must be non-empty and hold no "="; an empty value removes the entry.
void env_set(environment& env, const std::string& name, const std::string& value);

// A line that tells an administrator why a reply is an error page or an empty folder (the
// settings, a folder or file that cannot be read), for the web server's error log; the reply
// itself is written as it would be without it. Empty where nothing may be written.
using problem_log = std::function<void(const std::string& line)>;

// A request as the program answers it: the web server's variables, the request's input, the
// stream for its reply and where its problem lines go. Gives the request's status.
using request_handler =
    std::function<int(environment, request_input&, out_stream&, const problem_log&)>;
