// Standard input of a CGI run on POSIX, read with the Windows text rules by the files' own reader.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/platform.h"
#include "platform/posix/internal.h"

// The reader asks for no more than one read gives at a time, as the C runtime's stream would.
cgi_standard_input cgi_input(std::uint64_t most) {
    const std::shared_ptr<file> input = std::make_shared<file>();
    input->fd = 0;  // never closed
    input->left = most;
    cgi_standard_input result;
    result.text.read = [input](char* buffer, std::size_t capacity) {
        return read_to_line_feed([&] { return posix::text_get(*input); }, buffer, capacity);
    };
    result.taken = [input] { return input->taken; };
    // Past the buffer of the text reading: what it holds was taken already.
    result.read_within = [input](char* buffer, std::size_t capacity, int wait_ms) -> std::size_t {
        if (input->left == 0 || ::isatty(input->fd)) return 0;
        pollfd ready{input->fd, POLLIN, 0};
        const int polled =
            posix::retry_interrupted([&] { return ::poll(&ready, 1, std::max(wait_ms, 0)); });
        if (polled <= 0) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, input->left));
        const ssize_t n = posix::retry_interrupted([&] { return ::read(input->fd, buffer, want); });
        if (n <= 0) return 0;
        input->taken += static_cast<std::uint64_t>(n);
        input->left -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    return result;
}
