// Standard output of a CGI run on POSIX: descriptor 1, written as it stands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace {

void write_standard_output(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = posix::retry_interrupted([&] { return ::write(1, data, length); });
        if (n < 0) {
            // The reader has gone (where SIGPIPE is ignored, as a web server may leave it): the
            // request cannot go on, and a long download stops at once.
            throw connection_lost{};
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A web server reads a large reply through a pipe; a wider pipe lets the program write ahead
// instead of waiting for each piece to be taken. Linux only (F_SETPIPE_SZ): elsewhere, and on
// what is no pipe, the pipe stays as it is. A megabyte is what an unprivileged process may ask
// for by default (the kernel's pipe-max-size).
void widen_pipe() {
#if defined(F_SETPIPE_SZ) && !defined(FOLDERVIEW_PORTABLE)
    constexpr int wide_pipe_bytes = 1 << 20;
    ::fcntl(1, F_SETPIPE_SZ, wide_pipe_bytes);
#endif
}

}  // namespace

void out_start_cgi() {}

out_sink cgi_sink() {
    return {.write = write_standard_output, .large_reply = widen_pipe, .long_stream = nullptr};
}

// One write for the whole line, so that lines of programs run at once stay whole in the log; a
// log that takes nothing loses the line, and the reply goes on.
problem_log cgi_problem_log() {
    return [](const std::string& line) {
        const std::string text = "folderview: " + line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(2, text.data(), text.size());
    };
}

bool stderr_is_terminal() {
    return ::isatty(2) == 1;
}
