// The text-mode output stream, shared by both platforms and both ways of running.
#include <algorithm>
#include <cstring>

#include "io/request_io.h"

namespace {

void write_sent(out_stream& stream) {
    const std::size_t length = stream.sent_used;
    stream.sent_used = 0;
    stream.sink.write(stream.sent, length);
}

// Bytes are translated when they leave the runtime's buffer, as the Windows runtime does in text
// mode. Nothing is allocated here, so that an error page can still go out when memory has run
// out.
void send(out_stream& stream, const char* data, std::size_t length) {
    char* to = stream.sent + stream.sent_used;
    if (stream.binary) {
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
    stream.sent_used = static_cast<std::size_t>(to - stream.sent);
    if (stream.sent_used >= out_send_size) {
        // A small reply, sent in one write, does not ask.
        if (!stream.large && stream.sink.large_reply) stream.sink.large_reply();
        stream.large = true;
        write_sent(stream);
    }
}

}  // namespace

void out_begin(out_stream& stream, out_sink sink) {
    stream.used = 0;
    stream.sent_used = 0;
    stream.binary = false;
    stream.large = false;
    stream.sink = std::move(sink);
    stream.copy = nullptr;
}

void out(out_stream& stream, const char* data, std::size_t length) {
    if (stream.copy) {
        if (stream.copy->size() + length <= stream.copy_most)
            stream.copy->append(data, length);
        else
            stream.copy = nullptr;
    }
    while (length > 0) {
        const std::size_t take = std::min(out_buffer_size - stream.used, length);
        std::memcpy(stream.pending + stream.used, data, take);
        stream.used += take;
        data += take;
        length -= take;
        if (stream.used == out_buffer_size) {
            stream.used = 0;
            send(stream, stream.pending, out_buffer_size);
        }
    }
}

void out(out_stream& stream, const std::string& text) {
    out(stream, text.data(), text.size());
}

void out_flush(out_stream& stream) {
    const std::size_t used = stream.used;
    stream.used = 0;
    if (used != 0) send(stream, stream.pending, used);
    write_sent(stream);
}

// No flush before the switch: bytes still in the runtime's buffer go out in binary mode, as the
// icon reply relies on.
void out_set_binary(out_stream& stream) {
    stream.binary = true;
}

void out_long_stream(out_stream& stream, std::uint64_t bytes) {
    if (stream.sink.long_stream) stream.sink.long_stream(bytes);
}
