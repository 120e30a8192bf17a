// Standard output of the POSIX layer: the Windows runtime's buffered text-mode stream, emulated.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr std::size_t out_buffer_size = 4096;

struct output_state {
    char pending[out_buffer_size];
    std::size_t used = 0;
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

// Bytes are translated when they leave the buffer, as the Windows runtime does in text mode.
// Nothing is allocated here, so that an error page can still go out when memory has run out.
void send(const char* data, std::size_t length) {
    if (output().binary) {
        write_all(data, length);
        return;
    }
    char translated[2 * out_buffer_size];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') translated[used++] = '\r';
        translated[used++] = data[i];
        if (used >= sizeof translated - 1) {
            write_all(translated, used);
            used = 0;
        }
    }
    write_all(translated, used);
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
    if (state.used == 0) return;
    send(state.pending, state.used);
    state.used = 0;
}

void out_set_binary() {
    output().binary = true;
}

void exit_process(int status) {
    out_flush();
    std::exit(status);
}
