// Standard input and output of the Win32 layer: text-mode input, text-mode output emulated.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// The runtime's buffer: which line feeds are translated depends on what has left it when the
// binary switch comes, so its 4,096-byte steps are kept here exactly, and the handle itself is
// put in binary mode: the runtime's own text mode would write in 4,096-byte pieces.
constexpr std::size_t out_buffer_size = 4096;
// What has left that buffer gathers here and goes to the handle in writes of this size.
// Translation can double the bytes of one step.
constexpr std::size_t send_size = 64 * 1024;

struct output_state {
    char pending[out_buffer_size];
    std::size_t used = 0;
    char sent[send_size + 2 * out_buffer_size];
    std::size_t sent_used = 0;
    bool binary = false;
};

output_state& output() {
    static output_state state;
    return state;
}

void write_all(const char* data, std::size_t length) {
    while (length > 0) {
        const unsigned int piece =
            static_cast<unsigned int>(std::min<std::size_t>(length, 1 << 30));
        const int n = _write(_fileno(stdout), data, piece);
        if (n <= 0) return;  // the reader has gone; nothing more can be delivered
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void write_sent() {
    output_state& state = output();
    write_all(state.sent, state.sent_used);
    state.sent_used = 0;
}

// Line feeds become CR LF as they leave the runtime's buffer in text mode. Nothing is allocated
// here, so that an error page can still go out when memory has run out.
void send(const char* data, std::size_t length) {
    output_state& state = output();
    char* to = state.sent + state.sent_used;
    if (state.binary) {
        std::memcpy(to, data, length);
        to += length;
    } else {
        const char* end = data + length;
        while (data < end) {
            const char* feed = static_cast<const char*>(std::memchr(data, '\n', end - data));
            const char* stop = feed ? feed : end;
            std::memcpy(to, data, static_cast<std::size_t>(stop - data));
            to += stop - data;
            data = stop;
            if (feed) {
                *to++ = '\r';
                *to++ = '\n';
                ++data;
            }
        }
    }
    state.sent_used = static_cast<std::size_t>(to - state.sent);
    if (state.sent_used >= send_size) write_sent();
}

void flush_at_exit() {
    out_flush();
}

}  // namespace

// Setting the modes here, before the first byte, makes the reply bytes independent of how the web
// server created the handles: standard input is read with the runtime's text rules, standard
// output is translated here.
void win32::prepare_streams() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    _setmode(_fileno(stdin), _O_TEXT);
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    std::atexit(flush_at_exit);
}

using win32::prepare_streams;

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out(const char* data, std::size_t length) {
    prepare_streams();
    output_state& state = output();
    while (length > 0) {
        const std::size_t take = std::min(out_buffer_size - state.used, length);
        std::memcpy(state.pending + state.used, data, take);
        state.used += take;
        data += take;
        length -= take;
        if (state.used == out_buffer_size) {
            send(state.pending, state.used);
            state.used = 0;
        }
    }
}

void out_flush() {
    prepare_streams();
    output_state& state = output();
    if (state.used != 0) send(state.pending, state.used);
    state.used = 0;
    write_sent();
}

// No flush before the switch: bytes still in the runtime's buffer go out in binary mode, as the
// icon reply relies on.
void out_set_binary() {
    prepare_streams();
    output().binary = true;
}

void exit_process(int status) {
    out_flush();
    std::exit(status);
}

bool read_stdin_line(std::string& line, std::int64_t max_bytes) {
    prepare_streams();
    line.clear();
    if (max_bytes <= 0) return true;
    // The runtime's text mode does the reading rules: CR LF arrives as LF, 0x1A as the end.
    while (static_cast<std::int64_t>(line.size()) < max_bytes) {
        const int c = std::getc(stdin);
        if (c == EOF) break;
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}
