// Standard input of a CGI run on Windows: the standard handle, read with the runtime's text rules.
//
// The handle is read here rather than through the runtime's stream, whose buffer would hide how
// many bytes have left the handle: what is left of the body is read to its length, no further.
#include <algorithm>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "text/text_rules.h"

namespace {

// The text reading's buffer: the size of the runtime's own for a stream.
constexpr std::size_t input_buffer_size = 4096;

struct pipe_reader;

struct standard_input {
    HANDLE handle = nullptr;
    pipe_reader* reader = nullptr;  // the pipe's reading thread, once a read needs it
    DWORD type = FILE_TYPE_UNKNOWN;
    ULONGLONG until_ms = 0;  // GetTickCount64's time past which the text reading waits no more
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

// The most that one read of a pipe on the reading thread takes: the size of the pieces that the
// rest of a body is read in.
constexpr std::size_t pipe_read_size = 16 * 1024;
// How long a read that did not end in time is given to end once it is cancelled.
constexpr DWORD cancel_wait_ms = 100;

// The reads of a pipe, made on a thread of their own so that each can be waited for with a time
// limit: a read of an anonymous pipe, as web servers give, has no time limit of its own, and the
// pipes that Wine makes of its host's cannot be looked into either. One thread for the run, each
// read asked for and answered through an event, since a thread per read made a body of 100 MB
// take longer than its time bound under Wine. The record belongs to the thread while it reads.
struct pipe_reader {
    HANDLE handle = nullptr;
    HANDLE thread = nullptr, asked = nullptr, answered = nullptr;
    DWORD want = 0, got = 0;
    BOOL ok = FALSE;
    char buffer[pipe_read_size];
};

DWORD WINAPI read_pipe(void* record) {
    pipe_reader& reader = *static_cast<pipe_reader*>(record);
    for (;;) {
        if (WaitForSingleObject(reader.asked, INFINITE) != WAIT_OBJECT_0) return 0;
        reader.ok = ReadFile(reader.handle, reader.buffer, reader.want, &reader.got, nullptr);
        SetEvent(reader.answered);
    }
}

// The reader, started at the first read; none where it cannot be. Never freed: a read that could
// not be cancelled keeps it, and the process ends in a moment with it.
pipe_reader* start_reader(HANDLE handle) {
    pipe_reader* reader = new (std::nothrow) pipe_reader;
    if (!reader) return nullptr;
    reader->handle = handle;
    reader->asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reader->answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (reader->asked && reader->answered)
        reader->thread = CreateThread(nullptr, 0, read_pipe, reader, 0, nullptr);
    if (reader->thread) return reader;
    if (reader->asked) CloseHandle(reader->asked);
    if (reader->answered) CloseHandle(reader->answered);
    delete reader;
    return nullptr;
}

std::size_t take_from_pipe(standard_input& in, char* buffer, std::size_t capacity, int wait_ms) {
    if (!in.reader) in.reader = start_reader(in.handle);
    pipe_reader* const reader = in.reader;
    if (!reader) return 0;
    reader->want =
        static_cast<DWORD>(std::min<std::uint64_t>({capacity, in.left, sizeof reader->buffer}));
    SetEvent(reader->asked);
    bool ended = WaitForSingleObject(reader->answered, static_cast<DWORD>(std::max(wait_ms, 0))) ==
                 WAIT_OBJECT_0;
    const bool in_time = ended;
    if (!ended) {
        CancelSynchronousIo(reader->thread);
        ended = WaitForSingleObject(reader->answered, cancel_wait_ms) == WAIT_OBJECT_0;
    }
    if (!ended) {
        // Wine cannot cancel the read of a pipe: the thread keeps its record, and the process,
        // which reads no more, ends in a moment with it.
        in.left = 0;
        return 0;
    }
    const DWORD got = reader->ok ? reader->got : 0;
    std::copy(reader->buffer, reader->buffer + got, buffer);
    in.taken += got;
    in.left -= got;
    if (!in_time || got == 0) {
        in.left = 0;  // the time has passed, or the pipe ended: what came is counted, no more read
        return 0;
    }
    return got;
}

// A disk file is read as it is, since its bytes are all there; a pipe with a time limit. A console
// waits for a person, and a handle of another kind cannot be read with a time limit: neither is
// read.
std::size_t take_within(standard_input& in, char* buffer, std::size_t capacity, int wait_ms) {
    if (in.left == 0) return 0;
    if (in.type == FILE_TYPE_DISK) return take(in, buffer, capacity);
    if (in.type == FILE_TYPE_PIPE) return take_from_pipe(in, buffer, capacity, wait_ms);
    return 0;
}

// Refills the text reading's buffer, waiting for a pipe no later than the deadline: past it the
// input counts as ended there. A disk file has its bytes, and a console a person typing.
bool refill_within(standard_input& in) {
    if (in.type != FILE_TYPE_PIPE) return refill(in);
    in.at = in.filled = 0;
    const ULONGLONG now = GetTickCount64();
    if (in.left == 0 || now >= in.until_ms) return false;
    in.filled = take_from_pipe(in, in.buffer, sizeof in.buffer,
                               static_cast<int>(std::min<ULONGLONG>(in.until_ms - now, MAXLONG)));
    return in.filled > 0;
}

}  // namespace

// The reader asks for no more than one read gives at a time, as the runtime's stream would.
cgi_standard_input cgi_input(std::uint64_t most, int within_ms) {
    win32::prepare_streams();
    const std::shared_ptr<standard_input> input = std::make_shared<standard_input>();
    input->handle = GetStdHandle(STD_INPUT_HANDLE);
    if (input->handle == INVALID_HANDLE_VALUE) input->handle = nullptr;
    if (input->handle) input->type = GetFileType(input->handle);
    input->left = input->handle ? most : 0;
    input->until_ms = GetTickCount64() + static_cast<ULONGLONG>(std::max(within_ms, 0));
    cgi_standard_input result;
    result.text.read = [input](char* buffer, std::size_t capacity) {
        return read_to_line_feed([&] { return text_rules_get(*input, refill_within); }, buffer,
                                 capacity);
    };
    result.taken = [input] { return input->taken; };
    result.read_within = [input](char* buffer, std::size_t capacity, int wait_ms) {
        return take_within(*input, buffer, capacity, wait_ms);
    };
    return result;
}
