// Standard input of a CGI run on POSIX, read with the Windows text rules by the files' own reader.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/text_rules.h"

namespace {

// The text reading's input and the moment (posix::monotonic_ms) past which it waits no more;
// none for a terminal, at which a person types.
struct standard_input {
    file in;
    std::optional<long long> until_ms;
};

// Refills the text reading's buffer as posix::text_get does, waiting no later than the deadline
// for bytes: past it, the input counts as ended there.
bool fill_within(standard_input& input) {
    file& f = input.in;
    f.at = f.filled = 0;
    if (f.left == 0) return false;
    if (input.until_ms) {
        pollfd ready{f.fd, POLLIN, 0};
        const long long left = *input.until_ms - posix::monotonic_ms();
        const int polled = left <= 0 ? 0 : posix::retry_interrupted([&] {
            return ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        });
        if (polled <= 0) return false;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof f.buffer, f.left));
    const ssize_t n = posix::retry_interrupted([&] { return ::read(f.fd, f.buffer, want); });
    f.filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    f.taken += f.filled;
    f.left -= f.filled;
    return n > 0;
}

}  // namespace

// The reader asks for no more than one read gives at a time, as the C runtime's stream would.
cgi_standard_input cgi_input(std::uint64_t most, int within_ms) {
    const std::shared_ptr<standard_input> whole = std::make_shared<standard_input>();
    file* const input = &whole->in;
    input->fd = 0;  // never closed
    input->left = most;
    if (!::isatty(input->fd)) whole->until_ms = posix::monotonic_ms() + within_ms;
    cgi_standard_input result;
    result.text.read = [whole](char* buffer, std::size_t capacity) {
        return read_to_line_feed([&] { return text_rules_get(whole->in, [&](file&) {
            return fill_within(*whole);
        }); }, buffer, capacity);
    };
    result.taken = [whole, input] { return input->taken; };
    // Past the buffer of the text reading: what it holds was taken already.
    result.read_within = [whole, input](char* buffer, std::size_t capacity,
                                        int wait_ms) -> std::size_t {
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
