// Standard output as the Windows C runtime's buffered text-mode stream, shared by both platforms.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/output_sink.h"
#include "platform/platform.h"

namespace {

// The runtime's buffer: which line feeds are translated depends on what has left it when the
// binary switch comes, so its 4,096-byte steps are kept exactly.
constexpr std::size_t out_buffer_size = 4096;
// What has left that buffer gathers here and goes to the sink in writes of this size, so that a
// large page costs few system calls. Translation can double the bytes of one step.
constexpr std::size_t send_size = 256 * 1024;

struct output_state {
    char pending[out_buffer_size];
    std::size_t used = 0;
    char sent[send_size + 2 * out_buffer_size];
    std::size_t sent_used = 0;
    bool binary = false;
    bool started = false;
    bool large = false;
};

void flush_at_exit() {
    out_flush();
}

output_state& output() {
    static output_state state;
    if (!state.started) {
        state.started = true;
        sink_start();
        std::atexit(flush_at_exit);
    }
    return state;
}

void write_sent() {
    output_state& state = output();
    sink_write(state.sent, state.sent_used);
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
        // A small reply, sent in one write, does not ask.
        if (!state.large) sink_large_reply();
        state.large = true;
        write_sent();
    }
}

}  // namespace

void out(const char* data, std::size_t length) {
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

void out(const std::string& text) {
    out(text.data(), text.size());
}

void out_flush() {
    output_state& state = output();
    if (state.used != 0) send(state.pending, state.used);
    state.used = 0;
    write_sent();
}

// No flush before the switch: bytes still in the runtime's buffer go out in binary mode, as the
// icon reply relies on.
void out_set_binary() {
    output().binary = true;
}

void exit_process(int status) {
    out_flush();
    std::exit(status);
}
