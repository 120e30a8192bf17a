// Standard output of a CGI run on Windows, and the modes of both standard handles.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// _write takes an unsigned int count: a larger reply goes out in pieces of this size.
constexpr std::size_t most_bytes_per_write = std::size_t{1} << 30;

void write_standard_output(const char* data, std::size_t length) {
    while (length > 0) {
        const unsigned int piece =
            static_cast<unsigned int>(std::min<std::size_t>(length, most_bytes_per_write));
        const int n = _write(_fileno(stdout), data, piece);
        // The reader has gone: the request cannot go on, and a long download stops at once.
        if (n <= 0) throw connection_lost{};
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Setting the modes here, before the first byte, makes the reply bytes independent of how the web
// server created the handles: standard input is read with the runtime's text rules, standard
// output takes the bytes that the shared stream has translated already (the runtime's own text
// mode would write in 4,096-byte pieces).
void win32::prepare_streams() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    _setmode(_fileno(stdin), _O_TEXT);
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void out_start_cgi() {
    win32::prepare_streams();
}

out_sink cgi_sink() {
    return {.write = write_standard_output, .large_reply = nullptr, .long_stream = nullptr};
}

// IIS's FastCGI module turns standard error into a 500 under its default stderrMode, and no CGI
// setting of IIS is known to keep it out of the reply: nothing is written.
problem_log cgi_problem_log() {
    return {};
}

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}
