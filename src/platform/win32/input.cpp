// Standard input of a CGI run on Windows: the standard handle, read with the runtime's text rules.
//
// The handle is read here rather than through the runtime's stream, whose buffer would hide how
// many bytes have left the handle: what is left of the body is read to its length, no further.
#include <algorithm>
#include <memory>

#include "platform/platform.h"
#include "platform/text_rules.h"
#include "platform/win32/internal.h"

namespace {

// The text reading's buffer: the size of the runtime's own for a stream.
constexpr std::size_t input_buffer_size = 4096;

// A wait for more of a pipe is checked again after this long: an anonymous pipe, as web servers
// give, can be neither waited on nor read with a time limit, only looked into.
constexpr DWORD pipe_look_ms = 10;

struct standard_input {
    HANDLE handle = nullptr;
    DWORD type = FILE_TYPE_UNKNOWN;
    std::uint64_t left = 0, taken = 0;  // bytes that reads may still take, and those taken
    bool ended = false;                 // text rules: 0x1A or the end was met
    std::size_t at = 0, filled = 0;
    char buffer[input_buffer_size];
};

std::size_t take(standard_input& in, char* buffer, std::size_t capacity) {
    const DWORD want = static_cast<DWORD>(
        std::min<std::uint64_t>({capacity, in.left, static_cast<std::uint64_t>(MAXDWORD)}));
    DWORD got = 0;
    if (want == 0 || !ReadFile(in.handle, buffer, want, &got, nullptr)) return 0;
    in.taken += got;
    in.left -= got;
    return got;
}

bool refill(standard_input& in) {
    in.at = 0;
    in.filled = take(in, in.buffer, sizeof in.buffer);
    return in.filled > 0;
}

// A pipe is looked into until bytes wait in it or the time has passed; a disk file is read as
// it is, since its bytes are all there. A console waits for a person, and a handle of another
// kind (a socket among them) cannot be looked into: neither is read.
std::size_t take_within(standard_input& in, char* buffer, std::size_t capacity, int wait_ms) {
    if (in.left == 0) return 0;
    if (in.type == FILE_TYPE_DISK) return take(in, buffer, capacity);
    if (in.type != FILE_TYPE_PIPE) return 0;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(wait_ms, 0));
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(in.handle, nullptr, 0, nullptr, &waiting, nullptr)) return 0;
        if (waiting > 0) return take(in, buffer, std::min<std::size_t>(capacity, waiting));
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 0;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pipe_look_ms, deadline - now)));
    }
}

}  // namespace

// The reader asks for no more than one read gives at a time, as the runtime's stream would.
cgi_standard_input cgi_input(std::uint64_t most) {
    win32::prepare_streams();
    const std::shared_ptr<standard_input> input = std::make_shared<standard_input>();
    input->handle = GetStdHandle(STD_INPUT_HANDLE);
    if (input->handle == INVALID_HANDLE_VALUE) input->handle = nullptr;
    if (input->handle) input->type = GetFileType(input->handle);
    input->left = input->handle ? most : 0;
    cgi_standard_input result;
    result.text.read = [input](char* buffer, std::size_t capacity) {
        std::size_t got = 0;
        while (got < capacity) {
            const int c = text_rules_get(*input, refill);
            if (c < 0) break;
            buffer[got++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        return got;
    };
    result.taken = [input] { return input->taken; };
    result.read_within = [input](char* buffer, std::size_t capacity, int wait_ms) {
        return take_within(*input, buffer, capacity, wait_ms);
    };
    return result;
}
