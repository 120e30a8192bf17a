// Resident mode on Windows: the named pipe that IIS's FastCGI module hands over as standard input,
// whose one connection IIS keeps for the process's whole life, or one the program makes at
// FOLDERVIEW_LISTEN, one connection at a time.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <memory>

#include "fastcgi/pace.h"
#include "fastcgi/serve.h"
#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "text/decimal.h"
#include "text/sjis.h"

namespace {

// On the program's own pipe, a peer that sends nothing for this long is let go; FOLDERVIEW_TIMEOUT
// changes it, within these bounds. (Under IIS the program sets no limit of its own: IIS is the
// peer, and its requestTimeout, activityTimeout and idleTimeout bound every request and idle
// instance, ending the instance where one passes.)
constexpr int default_silence_seconds = 90;
constexpr int least_silence_seconds = 1;
constexpr int most_silence_seconds = 3600;
// The pipe's buffers, each way, where the program makes the pipe itself.
constexpr DWORD pipe_buffer_bytes = 64 * 1024;
// A reply leaves in writes no larger than a peer at the least rate takes in half the silence
// limit, and no smaller than this: a pipe write ends only when the whole write is taken, so a
// peer that keeps the least rate never looks silent for a whole write.
constexpr std::size_t least_write_piece = 512;

// Once IIS signals its shutdown event, the request in hand has this long to end: IIS waits
// signalBeforeTerminateSeconds (10 s in the guides) before it ends the process itself, and two
// seconds are kept for the reply's end to reach IIS and the process to exit on a busy server.
constexpr long long iis_stop_grace_ms = 8 * 1000;
// No bound: the wait lasts until the operation ends (or the process is told to stop).
constexpr long long no_bound = LLONG_MAX;

// How long a cancelled operation may take to say so. Wine has been seen not to end a cancelled
// wait on the pipe: after this the operation is left to the pipe's end (its record stays).
constexpr DWORD cancel_wait_ms = 1000;
// A client that has come and gone again, or a pipe that failed to connect: the next try waits
// this long, so that a pipe that keeps failing does not keep a processor busy.
constexpr DWORD connect_retry_ms = 100;

long long now_ms() {
    return static_cast<long long>(GetTickCount64());
}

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

// The name under which the object manager knows the handle's kind of object ("Event", "Mutant"),
// or nothing where the handle is none or the system does not say.
std::wstring object_type(HANDLE handle) {
    struct type_information {
        USHORT length, most_length;
        PWSTR text;
        ULONG more[32];  // the rest of the system's record, which is not read
    };
    using query_object = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int object_type_information = 2;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<query_object>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")))
                             : nullptr;
    if (query == nullptr) return {};
    alignas(8) char record[1024];
    ULONG length = 0;
    if (query(handle, object_type_information, record, sizeof record, &length) < 0) return {};
    const type_information* info = reinterpret_cast<const type_information*>(record);
    if (info->text == nullptr) return {};
    return std::wstring(info->text, info->length / sizeof(wchar_t));
}

// A handle that IIS passes as decimal text in an environment variable: none where the text is no
// number, or the number is no open handle of the kind wanted (a value that is no handle would make
// every wait on it fail at once, and a handle of another kind would be waited on for the wrong
// thing).
HANDLE handle_from(const environment& env, const char* name, const wchar_t* type) {
    const std::optional<std::string> text = env_get(env, name);
    const std::optional<std::uint64_t> value = text ? parse_decimal(*text) : std::nullopt;
    // A number held at the top has overflowed: no handle value is that large.
    if (!value || *value == 0 || *value >= UINTPTR_MAX) return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(*value));
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) return nullptr;
    const std::wstring kind = object_type(handle);
    if (!kind.empty() && kind != type) return nullptr;
    return handle;
}

// A whole number of seconds from the program's environment, or fallback where it is absent or
// out of bounds. Nothing is said of a wrong value: under IIS, anything written to standard error
// would turn a reply into an error page.
int seconds_from(const environment& env, const char* name, int fallback) {
    const std::optional<std::string> text = env_get(env, name);
    const std::optional<std::uint64_t> value = text ? parse_decimal(*text) : std::nullopt;
    if (!value || *value < static_cast<std::uint64_t>(least_silence_seconds) ||
        *value > static_cast<std::uint64_t>(most_silence_seconds))
        return fallback;
    return static_cast<int>(*value);
}

// How the program stays with the peer of a pipe.
struct pipe_rules {
    long long silence_ms = no_bound;  // the longest wait for a read or a write
    bool paced = false;               // a reply is cut where its peer falls behind the least pace
    long long stop_grace_ms = 0;      // once told to stop, how long the request in hand may take
};

// IIS reads every reply itself, bounds each request with its own timeouts and holds about 1 MiB
// of a reply before it stops reading: a limit of the program's own could only break IIS's one
// connection, which IIS answers by ending the process and counting a rapid failure. A reply that
// IIS stops reading ends with the process, when IIS's activityTimeout or requestTimeout passes.
constexpr pipe_rules iis_rules{no_bound, false, iis_stop_grace_ms};

// One connection on the pipe, as its channel keeps it from one call to the next.
struct pipe_connection {
    HANDLE pipe = nullptr;
    HANDLE stop = nullptr;  // IIS's shutdown event, or none
    pipe_rules rules;
    std::size_t write_piece = 0;
    // The reply being written: it restarts with the first write after a reply begins.
    fastcgi::reply_pace pace;
    bool reply_begins = true;
    // Once the process is told to stop: the moment by which the connection must be over.
    long long stop_by = -1;
    // A write failed: the client has what it has, and nothing more is waited for.
    bool failed = false;
};

bool stop_set(const pipe_connection& c) {
    return c.stop && WaitForSingleObject(c.stop, 0) == WAIT_OBJECT_0;
}

void note_stop(pipe_connection& c) {
    if (c.stop_by < 0 && stop_set(c)) c.stop_by = now_ms() + c.rules.stop_grace_ms;
}

// The moment a wait of ms from now ends, or no bound.
long long after_ms(long long ms) {
    return ms == no_bound ? no_bound : now_ms() + ms;
}

// Waits for done until the moment until, or the stop grace where the process is told to stop
// first; with stop_ends, the stop itself ends the wait. True where done came in time.
bool wait_until(pipe_connection& c, HANDLE done, long long until, bool stop_ends) {
    for (;;) {
        const long long bound = c.stop_by >= 0 ? std::min(until, c.stop_by) : until;
        const DWORD wait = bound == no_bound
                               ? INFINITE
                               : static_cast<DWORD>(std::clamp(
                                     bound - now_ms(), 0LL, static_cast<long long>(INFINITE) - 1));
        const bool watch_stop = c.stop && c.stop_by < 0;
        HANDLE waits[2] = {done, c.stop};
        const DWORD r = WaitForMultipleObjects(watch_stop ? 2 : 1, waits, FALSE, wait);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1 || stop_ends) return false;
        c.stop_by = now_ms() + c.rules.stop_grace_ms;
    }
}

// Finishes an overlapped operation: its bytes, 0 where the client has closed the pipe, or -1
// where it failed or did not end in time (it is cancelled then).
long finish(pipe_connection& c, pending& io, BOOL started, long long until, bool stop_ends) {
    DWORD done = 0;
    if (!started) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return -1;
        if (error == ERROR_IO_PENDING && !wait_until(c, io->ov.hEvent, until, stop_ends)) {
            cancel(c.pipe, io);
            return -1;
        }
    }
    if (!GetOverlappedResult(c.pipe, &io->ov, &done, TRUE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
        if (error != ERROR_MORE_DATA) return -1;
    }
    return static_cast<long>(done);
}

// How long the client may take over the next write: the silence limit, the reply's pace and,
// once the process is told to stop, the stop grace.
long long write_bound(pipe_connection& c) {
    note_stop(c);
    const long long silence_end = after_ms(c.rules.silence_ms);
    return c.rules.paced ? std::min(silence_end, fastcgi::reply_deadline(c.pace)) : silence_end;
}

fastcgi::channel pipe_channel(pipe_connection& c) {
    fastcgi::channel peer;
    peer.read = [&c](char* buffer, std::size_t capacity, bool between) -> long {
        pending io(new pending_io);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, MAXDWORD));
        const BOOL started = ReadFile(c.pipe, buffer, want, nullptr, &io->ov);
        // Between requests the stop ends the wait at once; in a request, after the stop grace.
        const long n = finish(c, io, started, after_ms(c.rules.silence_ms), between);
        // A client that sends its next request has taken the last reply.
        if (between && n > 0) c.reply_begins = true;
        return n;
    };
    peer.readable = [&c] {
        DWORD waiting = 0;
        // A pipe that can no longer be peeked has ended: the next read says so.
        return !PeekNamedPipe(c.pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0;
    };
    peer.write = [&c](const char* data, std::size_t length) {
        if (c.reply_begins) {
            c.pace = fastcgi::reply_pace{now_ms(), 0};
            c.reply_begins = false;
        }
        while (length > 0) {
            const long long until = write_bound(c);
            if (c.stop_by >= 0 && now_ms() >= c.stop_by) break;
            pending io(new pending_io);
            const DWORD piece = static_cast<DWORD>(std::min(length, c.write_piece));
            const BOOL started = WriteFile(c.pipe, data, piece, nullptr, &io->ov);
            const long n = finish(c, io, started, until, false);
            if (n <= 0) break;
            data += n;
            length -= static_cast<std::size_t>(n);
            c.pace.taken += static_cast<std::uint64_t>(n);
        }
        c.failed = c.failed || length > 0;
        return length == 0;
    };
    return peer;
}

DWORD WINAPI flush_pipe(void* pipe) {
    FlushFileBuffers(static_cast<HANDLE>(pipe));
    return 0;
}

// Waits until the client has read the reply's end, since disconnecting drops what it has not read
// yet; no longer than it may take over a write. FlushFileBuffers has no limit of its own, so it
// runs on a thread of its own, which the disconnection that follows ends where the bound passed.
void let_reply_drain(pipe_connection& c) {
    // Nothing to wait for where the client was sent nothing, or will be sent no more.
    if (c.failed || c.pace.began_ms == 0) return;
    HANDLE flusher = CreateThread(nullptr, 0, flush_pipe, c.pipe, 0, nullptr);
    if (flusher == nullptr) return;
    const long long until = write_bound(c);
    if (!wait_until(c, flusher, until, false)) CancelSynchronousIo(flusher);
    CloseHandle(flusher);
}

// Waits for the next client on the pipe; false where it failed (a client that came and went
// before the pipe was connected leaves it to be disconnected first) or stop was signalled.
bool connect_client(HANDLE pipe, HANDLE stop) {
    pending io(new pending_io);
    if (ConnectNamedPipe(pipe, &io->ov)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {io->ov.hEvent, stop};
    const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, INFINITE);
    DWORD ignored;
    if (r == WAIT_OBJECT_0) return GetOverlappedResult(pipe, &io->ov, &ignored, TRUE) != 0;
    cancel(pipe, io);
    return false;
}

// Answers the requests of one connection on the pipe until it is over.
void serve_client(pipe_connection& c, fastcgi::serve_buffers& buffers, out_stream& stream,
                  const request_handler& handler) {
    fastcgi::channel peer = pipe_channel(c);
    const request_handler paced = [&](environment env, request_input& input, out_stream& out,
                                      const problem_log& log) {
        c.reply_begins = true;
        return handler(std::move(env), input, out, log);
    };
    fastcgi::serve_connection(peer, buffers, stream, paced, false);
}

pipe_connection connection_on(HANDLE pipe, HANDLE stop, const pipe_rules& rules) {
    DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    pipe_connection c;
    c.pipe = pipe;
    c.stop = stop;
    c.rules = rules;
    c.write_piece =
        rules.paced
            ? std::max<std::size_t>(
                  least_write_piece,
                  static_cast<std::size_t>(fastcgi::least_reply_rate * rules.silence_ms / 1000 / 2))
            : MAXDWORD;
    return c;
}

// IIS's pipe: IIS opened its end before it started the process and sends every request over it,
// with FCGI_KEEP_CONN, until it ends the process; the end of the connection (IIS's end closed, a
// write or read that fails, a record that leaves the stream unreadable) is the end of the
// process, which exits quietly. The pipe is never disconnected: IIS would take that as the
// process's failure.
int serve_iis(HANDLE pipe, HANDLE stop, out_stream& stream, const request_handler& handler) {
    if (!connect_client(pipe, stop)) return 0;
    pipe_connection c = connection_on(pipe, stop, iis_rules);
    fastcgi::serve_buffers buffers;
    serve_client(c, buffers, stream, handler);
    return 0;
}

// The program's own pipe: one client after another, each let go once its connection is over.
int serve_own_pipe(HANDLE pipe, HANDLE stop, out_stream& stream, const request_handler& handler,
                   long long silence_ms) {
    const pipe_rules rules{silence_ms, true, fastcgi::stop_grace_ms};
    fastcgi::serve_buffers buffers;
    while (!(stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)) {
        if (!connect_client(pipe, stop)) {
            if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
            // ERROR_NO_DATA: the client closed its end before the pipe was connected, and the
            // pipe takes no other client until it is disconnected.
            DisconnectNamedPipe(pipe);
            Sleep(connect_retry_ms);
            continue;
        }
        pipe_connection c = connection_on(pipe, stop, rules);
        serve_client(c, buffers, stream, handler);
        let_reply_drain(c);
        DisconnectNamedPipe(pipe);
    }
    return 0;
}

// A server variable's value in the program's text, as a CGI run takes it from its environment.
// IIS sends its server variables in the server's ANSI code page (932 on a Japanese Windows,
// 1252 or 1251 elsewhere), or in UTF-8 for every FastCGI application where the registry value
// FastCGIUtf8ServerVariables names them: well-formed UTF-8 is taken as UTF-8, as the settings file
// is read, and anything else as the ANSI code page. (ASCII, the common case, is the same in all.)
std::string server_variable_text(const std::string& value) {
    if (std::all_of(value.begin(), value.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        return value;
    if (is_utf8(value)) return program_text_of_utf8(value);
    const int length = static_cast<int>(std::min<std::size_t>(value.size(), INT_MAX));
    const int wide_length = MultiByteToWideChar(CP_ACP, 0, value.data(), length, nullptr, 0);
    if (wide_length <= 0) return value;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, value.data(), length, wide.data(), wide_length);
    return win32::program_text(wide.data(), wide.size());
}

// The server variables that the program reads as text: SCRIPT_NAME, in the form actions and icon
// links. (QUERY_STRING arrives as the client sent it, percent-encoded; the others it reads are
// ASCII.)
environment in_program_text(environment request) {
    for (auto& entry : request.entries)
        if (entry.first == "SCRIPT_NAME") entry.second = server_variable_text(entry.second);
    return request;
}

// A request's environment as a CGI run under IIS sees it: the process environment (where IIS
// puts an application's environmentVariables) with the request's parameters over it. The
// variables that hand the pipe over are IIS's own, not the application's.
environment over_process_environment(const environment& process, environment request) {
    for (const auto& entry : process.entries)
        if (entry.first.rfind("_FCGI_", 0) != 0 && !env_get(request, entry.first))
            request.entries.push_back(entry);
    return request;
}

}  // namespace

std::optional<int> serve_resident(out_stream& stream, const request_handler& handler) {
    const environment process_env = process_environment();
    if (env_get(process_env, "GATEWAY_INTERFACE")) return std::nullopt;
    HANDLE stop = handle_from(process_env, "_FCGI_SHUTDOWN_EVENT_", L"Event");
    // (IIS never sets _FCGI_MUTEX_, the lock of instances that share one pipe: each instance has
    // a pipe of its own.)
    const long long silence_ms =
        1000LL * seconds_from(process_env, "FOLDERVIEW_TIMEOUT", default_silence_seconds);
    const request_handler with_process_env = [&](environment env, request_input& input,
                                                 out_stream& out, const problem_log& log) {
        return handler(over_process_environment(process_env, in_program_text(std::move(env))),
                       input, out, log);
    };

    // IIS starts an instance with the pipe as standard input, no standard output or error, and
    // the pipe's name in _FCGI_X_PIPE_ (a host that gives the instance standard handles of its
    // own is known by that name alone).
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    const bool no_output = (output == nullptr || output == INVALID_HANDLE_VALUE) &&
                           (error == nullptr || error == INVALID_HANDLE_VALUE);
    DWORD flags = 0;
    if (input != nullptr && input != INVALID_HANDLE_VALUE &&
        (no_output || env_get(process_env, "_FCGI_X_PIPE_")) &&
        GetFileType(input) == FILE_TYPE_PIPE &&
        GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END))
        return serve_iis(input, stop, stream, with_process_env);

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
    const int status = serve_own_pipe(pipe, stop, stream, with_process_env, silence_ms);
    CloseHandle(pipe);
    return status;
}
