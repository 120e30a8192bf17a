// Resident mode on Windows: the named pipe that IIS's FastCGI module hands over as standard input,
// or one the program makes at FOLDERVIEW_LISTEN; one connection at a time, as IIS runs one
// request per instance and starts as many instances as it is configured to.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "fastcgi/serve.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace {

// A peer that sends nothing for this long is let go (IIS's own activity timeout is 70 s by
// default, so a request it still wants is not cut short by this one).
constexpr DWORD default_silence_ms = 90 * 1000;
// The pipe's buffers, each way, where the program makes the pipe itself.
constexpr DWORD pipe_buffer_bytes = 64 * 1024;

// How long a cancelled operation may take to say so. Wine has been seen not to end a cancelled
// wait on the pipe: after this the operation is left to the pipe's end (its record stays).
constexpr DWORD cancel_wait_ms = 1000;

// An overlapped operation on the pipe and the event it completes through. Kept on the heap: an
// operation that a cancel does not end must keep its record, so that it is let go rather than
// freed (see cancel).
struct pending_io {
    OVERLAPPED ov{};
    pending_io() {
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~pending_io() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    pending_io(const pending_io&) = delete;
    pending_io& operator=(const pending_io&) = delete;
};
using pending = std::unique_ptr<pending_io>;

// Cancels the operation and waits, a while, for it to end.
void cancel(HANDLE pipe, pending& io) {
    CancelIo(pipe);
    if (WaitForSingleObject(io->ov.hEvent, cancel_wait_ms) == WAIT_OBJECT_0) {
        DWORD ignored;
        GetOverlappedResult(pipe, &io->ov, &ignored, FALSE);
        return;
    }
    io.release();  // still in flight: its record must outlive it
}

// A handle value that IIS passes as decimal text in an environment variable.
HANDLE handle_from(const environment& env, const char* name) {
    const std::optional<std::string> text = env_get(env, name);
    if (!text || text->empty()) return nullptr;
    return reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::strtoull(text->c_str(), nullptr, 10)));
}

// Waits for an overlapped operation: its bytes, or -1 where it failed, took longer than limit_ms
// or stop was signalled first (the operation is cancelled then).
long finish(HANDLE pipe, pending& io, BOOL started, DWORD limit_ms, HANDLE stop) {
    DWORD done = 0;
    if (!started) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return -1;
        if (error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {io->ov.hEvent, stop};
            const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, limit_ms);
            if (r != WAIT_OBJECT_0) {
                cancel(pipe, io);
                return -1;
            }
        }
    }
    if (!GetOverlappedResult(pipe, &io->ov, &done, TRUE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
        if (error != ERROR_MORE_DATA) return -1;
    }
    return static_cast<long>(done);
}

fastcgi::channel pipe_channel(HANDLE pipe, HANDLE stop, DWORD silence_ms) {
    fastcgi::channel peer;
    peer.read = [=](char* buffer, std::size_t capacity, bool between) -> long {
        pending io(new pending_io);
        const DWORD want = static_cast<DWORD>(capacity);
        const BOOL started = ReadFile(pipe, buffer, want, nullptr, &io->ov);
        return finish(pipe, io, started, silence_ms, between ? stop : nullptr);
    };
    peer.readable = [=] {
        DWORD waiting = 0;
        // A pipe that can no longer be peeked has ended: the next read says so.
        return !PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0;
    };
    peer.write = [=](const char* data, std::size_t length) {
        while (length > 0) {
            pending io(new pending_io);
            const DWORD piece = static_cast<DWORD>(length < (1u << 30) ? length : (1u << 30));
            const BOOL started = WriteFile(pipe, data, piece, nullptr, &io->ov);
            const long n = finish(pipe, io, started, silence_ms, nullptr);
            if (n <= 0) return false;
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    };
    return peer;
}

// Waits for the next client on the pipe; false where stop was signalled or the pipe failed.
bool connect_client(HANDLE pipe, HANDLE stop, HANDLE accept_mutex) {
    // Instances that share one pipe take turns at accepting, as IIS's mutex asks.
    if (accept_mutex) {
        HANDLE waits[2] = {accept_mutex, stop};
        const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) return false;
    }
    pending io(new pending_io);
    bool connected = ConnectNamedPipe(pipe, &io->ov) != 0;
    if (!connected) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {io->ov.hEvent, stop};
            const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
            DWORD ignored;
            if (r == WAIT_OBJECT_0)
                connected = GetOverlappedResult(pipe, &io->ov, &ignored, TRUE) != 0;
            else
                cancel(pipe, io);
        }
    }
    if (accept_mutex) ReleaseMutex(accept_mutex);
    return connected;
}

int serve_pipe(HANDLE pipe, HANDLE stop, HANDLE accept_mutex, out_stream& stream,
               const request_handler& handler, DWORD silence_ms) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    fastcgi::serve_buffers buffers;
    while (!(stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)) {
        if (!connect_client(pipe, stop, accept_mutex)) {
            if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
            Sleep(100);  // a client that came and went at once
            continue;
        }
        fastcgi::channel peer = pipe_channel(pipe, stop, silence_ms);
        fastcgi::serve_connection(peer, buffers, stream, handler);
        // Disconnecting drops what the client has not read yet: the reply's end is waited for.
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    }
    return 0;
}

}  // namespace

std::optional<int> serve_resident(out_stream& stream, const request_handler& handler) {
    const environment process_env = process_environment();
    if (env_get(process_env, "GATEWAY_INTERFACE")) return std::nullopt;
    HANDLE stop = handle_from(process_env, "_FCGI_SHUTDOWN_EVENT_");
    HANDLE accept_mutex = handle_from(process_env, "_FCGI_MUTEX_");
    const DWORD silence_ms = default_silence_ms;

    // IIS starts an instance with the pipe as standard input and no standard output or error.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD flags = 0;
    if (input != nullptr && input != INVALID_HANDLE_VALUE &&
        (output == nullptr || output == INVALID_HANDLE_VALUE) &&
        (error == nullptr || error == INVALID_HANDLE_VALUE) &&
        GetFileType(input) == FILE_TYPE_PIPE &&
        GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END))
        return serve_pipe(input, stop, accept_mutex, stream, handler, silence_ms);

    // For runs without IIS: a pipe of the program's own, \\.\pipe\NAME.
    const std::optional<std::string> address = env_get(process_env, "FOLDERVIEW_LISTEN");
    if (!address) return std::nullopt;
    if (address->rfind("\\\\.\\pipe\\", 0) != 0) {
        std::fprintf(
            stderr,
            "folderview: FOLDERVIEW_LISTEN=%s: on Windows an address is \\\\.\\pipe\\NAME\n",
            address->c_str());
        return 2;
    }
    const HANDLE pipe = CreateNamedPipeW(
        win32::wide_text(*address, false).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        pipe_buffer_bytes, pipe_buffer_bytes, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr,
                     "folderview: FOLDERVIEW_LISTEN=%s: the pipe cannot be made (error %lu)\n",
                     address->c_str(), GetLastError());
        return 2;
    }
    const int status = serve_pipe(pipe, stop, nullptr, stream, handler, silence_ms);
    CloseHandle(pipe);
    return status;
}
