// Standard output of the POSIX layer: the Windows runtime's buffered text-mode stream, emulated.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// The runtime's buffer: which line feeds are translated depends on what has left it when the
// binary switch comes, so its 4,096-byte steps are kept exactly.
constexpr std::size_t out_buffer_size = 4096;
// What has left that buffer gathers here and goes to the descriptor in writes of this size, so
// that a large page costs few system calls. Translation can double the bytes of one step.
constexpr std::size_t send_size = 256 * 1024;

struct output_state {
    char pending[out_buffer_size];
    std::size_t used = 0;
    char sent[send_size + 2 * out_buffer_size];
    std::size_t sent_used = 0;
    bool binary = false;
    bool registered = false;
};

output_state& output() {
    static output_state state;
    return state;
}

void write_all(const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(1, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader has gone; nothing more can be delivered
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void write_sent() {
    output_state& state = output();
    write_all(state.sent, state.sent_used);
    state.sent_used = 0;
}

// Bytes are translated when they leave the runtime's buffer, as the Windows runtime does in text
// mode. Nothing is allocated here, so that an error page can still go out when memory has run
// out.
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
    if (state.sent_used >= send_size) {
        // A web server reads a large reply through a pipe; a wider pipe lets the program write
        // ahead instead of waiting for each piece to be taken. Elsewhere this fails and changes
        // nothing; a small reply, sent in one write, does not ask.
        static bool widened = false;
        if (!widened) ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
        widened = true;
        write_sent();
    }
}

void flush_at_exit() {
    out_flush();
}

}  // namespace

void out(const char* data, std::size_t length) {
    output_state& state = output();
    if (!state.registered) {
        state.registered = true;
        std::atexit(flush_at_exit);
    }
    while (length > 0) {
        std::size_t take = std::min(out_buffer_size - state.used, length);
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

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out_flush() {
    output_state& state = output();
    if (state.used != 0) send(state.pending, state.used);
    state.used = 0;
    write_sent();
}

void out_set_binary() {
    output().binary = true;
}

void exit_process(int status) {
    out_flush();
    std::exit(status);
}
