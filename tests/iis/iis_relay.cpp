// Test tool for the Windows build: plays IIS's FastCGI module to the program, as IIS behaves, so
// that a client outside Wine can reach the program as IIS would. One instance at a time (IIS's
// maxInstances of 1), started as IIS starts one: its own named pipe as standard input, IIS's end
// opened before the process starts and kept for its whole life, no standard output or error, no
// console, a Unicode environment block with _FCGI_X_PIPE_ (and _FCGI_SHUTDOWN_EVENT_ where
// signalBeforeTerminateSeconds is set), the program's folder as working folder.
//
// Each TCP connection on a loopback port carries FastCGI requests from the client; each request
// is sent on the instance's pipe as IIS sends it: an id of its own, 1 to 255 and wrapping,
// FCGI_KEEP_CONN always, the parameters, then the body in the pieces in which it arrives and the
// empty input record. What the program sends is checked as IIS checks it: only output, error and
// end records (and get-values results) of the request in hand; anything else, or a record with
// no request in hand, kills the instance. IIS holds up to --hold bytes of a reply for its
// client and stops reading the pipe beyond that; a request that sends nothing for
// activityTimeout, or runs past requestTimeout, kills the instance (TerminateProcess, no event).
// A request after an instance has ended starts the next instance.
//
// Usage: iis_relay [OPTION...] PROGRAM [ARGUMENT...]
// Prints the port on its standard output, then a line for each thing that happens:
//   started PID
//   answered ID BYTES FIRST_MS GAP_MS   a request ended: its output's bytes, the time to its first
//                                       record and the longest wait between two reads of the pipe
//   killed REASON                       activity, request, protocol, or start: the program had not
//                                       read the request's first bytes start_limit_ms after they
//                                       were sent (a start of Wine's that ran no program), and
//                                       the request goes to the next instance
//   ended STATUS HOW MS PIPE_ERROR      the instance ended: HOW is exit (by itself) or terminated,
//                                       MS the time since a stop or close was asked for (-1 for
//                                       none), PIPE_ERROR the error the relay's pipe end gave
//   activity-timeout S                  the command of that name has taken effect
// Commands on its standard input, one a line:
//   stop    IIS's recycling: the shutdown event where there is one, TerminateProcess at once or
//           after --signal seconds
//   close   IIS's end of the pipe closed, as when IIS itself ends
//   activity-timeout S
//           activityTimeout from now on, as when its setting is changed
// At the end of its standard input it stops the instance as "stop" does and ends with its status.
// Options:
//   --signal S            signalBeforeTerminateSeconds (0, IIS's default: no event)
//   --activity-timeout S  activityTimeout (70)
//   --request-timeout S   requestTimeout (90)
//   --hold BYTES          how much of a reply is held for a slow client (1 MiB)
//   --small-buffers       the pipe, the relay's reads and its sockets' send buffers hold little
//   --stderr              the program's standard output and error are the relay's standard error
//   --shutdown-event V    _FCGI_SHUTDOWN_EVENT_ is V ("pipe": the pipe's handle), not an event
// A client connection whose first byte is 0 sends raw bytes instead: its second byte is the id
// that the relay takes as the request in hand, and the rest goes to the pipe as it is.
// Winsock first: windows.h would bring the old socket header in.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

enum : unsigned char {
    begin_type = 1,
    abort_type = 2,
    end_type = 3,
    params_type = 4,
    stdin_type = 5,
    stdout_type = 6,
    stderr_type = 7,
    get_values_result_type = 10,
};
constexpr unsigned char keep_conn = 1;
constexpr DWORD pipe_buffer_bytes = 64 * 1024;
constexpr DWORD small_buffer_bytes = 2 * 1024;
// What one send to the client takes of a reply at most.
constexpr std::size_t client_piece = 64 * 1024;
// How often a waiting thread looks at the clock and the state.
constexpr DWORD tick_ms = 20;
// How long an instance may take to end once its pipe has ended before it is counted as hung.
constexpr DWORD end_wait_ms = 10 * 1000;
// The exit status of an instance that IIS terminates.
constexpr UINT killed_status = 255;
// Wine now and then fails a CreateProcess at once (error 1359): the start is tried again.
constexpr int start_tries = 3;
// Wine now and then starts a process that never runs the program: a start whose program has not
// taken the first bytes sent on its pipe this long after they were sent is ended and made again
// (up to start_tries times for one request), the request sent to the next instance. A start takes
// well under a second, some seconds on a busy machine.
constexpr long long start_limit_ms = 10 * 1000;

long long now_ms() {
    return static_cast<long long>(GetTickCount64());
}

struct options {
    long long signal_ms = 0, activity_ms = 70 * 1000, request_ms = 90 * 1000;
    std::size_t hold = 1 << 20;
    bool small_buffers = false, own_stderr = false;
    std::wstring event_value;
    std::wstring command, folder;
};

struct record {
    unsigned char type = 0;
    unsigned id = 0;
    std::string content;
};

enum class taken { record, more, bad };

// Takes the whole record at bytes[at], moving at past it.
taken take_record(const std::string& bytes, std::size_t& at, record& r) {
    if (bytes.size() - at < 8) return taken::more;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    if (h[0] != 1) return taken::bad;
    const std::size_t length = h[4] << 8 | h[5], padding = h[6];
    if (bytes.size() - at < 8 + length + padding) return taken::more;
    r.type = h[1];
    r.id = h[2] << 8 | h[3];
    r.content.assign(bytes, at + 8, length);
    at += 8 + length + padding;
    return taken::record;
}

std::string record_bytes(unsigned char type, unsigned id, const std::string& content) {
    const std::size_t padding = (8 - content.size() % 8) % 8;
    std::string out{'\1',
                    static_cast<char>(type),
                    static_cast<char>(id >> 8),
                    static_cast<char>(id & 0xFF),
                    static_cast<char>(content.size() >> 8),
                    static_cast<char>(content.size() & 0xFF),
                    static_cast<char>(padding),
                    '\0'};
    return out + content + std::string(padding, '\0');
}

// A request in the instance, as IIS holds it for its client.
struct request {
    const void* instance = nullptr;  // the instance it was sent to
    unsigned id = 0, client_id = 0;
    bool raw = false;
    std::string out;   // records for the client, not yet sent
    std::string sent;  // what went to an instance that has not read yet, for the next one
    bool ended = false, lost = false, again = false;
    int starts_again = 0;  // instances made again for it, each after one that ran no program
    std::uint64_t bytes = 0;
    long long began = 0, last = 0, first = -1, gap = 0;
};

struct instance {
    HANDLE process = nullptr, pipe = INVALID_HANDLE_VALUE, event = nullptr;
    unsigned next_id = 1;
    std::string pending;  // what the pipe gave that is not a whole record yet
    std::string how;      // why IIS ended it; empty while it runs or ends by itself
    long long since = -1;
    bool closing = false, gone = false;
    // The program's end of the pipe, held until the program is seen to read from it: the bytes
    // it holds for the program drop below those written once the program has read.
    HANDLE server = INVALID_HANDLE_VALUE;
    bool reached = false;
    std::uint64_t written = 0;  // bytes the pipe has taken for the program
    long long first_write = -1;
};

struct host {
    options opt;
    std::mutex m;
    std::condition_variable changed;
    std::shared_ptr<instance> running;
    // The request in hand: one at a time, as IIS gives an instance.
    std::shared_ptr<request> current;
    DWORD last_status = 0;
    int pipes = 0;
    std::mutex print_lock;
};

void say(host& h, const char* format, ...) {
    std::lock_guard<std::mutex> lock(h.print_lock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Writes all of data on the pipe; false where the pipe failed.
bool pipe_write(HANDLE pipe, const std::string& data) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::size_t at = 0;
    bool ok = true;
    while (ok && at < data.size()) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD written = 0;
        // In pieces no larger than the pipe's buffer, as IIS forwards a body.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 65536));
        if (!WriteFile(pipe, data.data() + at, piece, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            ok = false;
        else if (!GetOverlappedResult(pipe, &ov, &written, TRUE))
            ok = false;
        at += written;
    }
    CloseHandle(event);
    return ok;
}

void kill(host& h, instance& in, const char* how) {
    if (!in.how.empty()) return;
    in.how = how;
    say(h, "killed %s", how);
    TerminateProcess(in.process, killed_status);
}

// A record from the program, as IIS takes it (h.m held); false where IIS would kill the instance.
bool accept_record(host& h, const record& r) {
    request* q = h.current.get();
    const bool allowed = r.type == stdout_type || r.type == stderr_type || r.type == end_type ||
                         r.type == get_values_result_type;
    if (!q || q->ended || r.id != q->id || !allowed) return false;
    const long long now = now_ms();
    if (q->first < 0) q->first = now - q->began;
    q->out += record_bytes(r.type, q->client_id, r.content);
    if (r.type == stdout_type) q->bytes += r.content.size();
    if (r.type == end_type) {
        q->ended = true;
        say(h, "answered %u %llu %lld %lld", q->id, static_cast<unsigned long long>(q->bytes),
            q->first, q->gap);
    }
    h.changed.notify_all();
    return true;
}

// Lets go of the program's end of the pipe, so that the pipe ends with the program.
void let_go_of_server(instance& in) {
    if (in.server == INVALID_HANDLE_VALUE) return;
    CloseHandle(in.server);
    in.server = INVALID_HANDLE_VALUE;
}

// Whether the program has read from its pipe, and a start that never got that far (h.m held).
void check_start(host& h, instance& in) {
    if (in.reached) return;
    DWORD waiting = 0;
    if (in.written > 0 && PeekNamedPipe(in.server, nullptr, 0, nullptr, &waiting, nullptr) &&
        waiting < in.written) {
        in.reached = true;
        let_go_of_server(in);
    } else if (WaitForSingleObject(in.process, 0) == WAIT_OBJECT_0) {
        let_go_of_server(in);
    } else if (in.first_write >= 0 && now_ms() - in.first_write > start_limit_ms) {
        let_go_of_server(in);
        kill(h, in, "start");
    }
}

// IIS's timeouts of the request in hand (h.m held).
void check_timeouts(host& h, instance& in) {
    const request* q = h.current.get();
    if (!q || q->ended) return;
    const long long now = now_ms();
    if (now - q->last > h.opt.activity_ms) kill(h, in, "activity");
    if (now - q->began > h.opt.request_ms) kill(h, in, "request");
}

// Reads the instance's pipe for its whole life, then reports its end.
void read_pipe(host& h, std::shared_ptr<instance> in) {
    std::string buffer(64 * 1024, '\0');
    const DWORD chunk = h.opt.small_buffers ? small_buffer_bytes : pipe_buffer_bytes;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = 0;
    bool reading = false;
    for (;;) {
        bool may_read;
        {
            std::unique_lock<std::mutex> lock(h.m);
            check_start(h, *in);
            check_timeouts(h, *in);
            // A start that ran no program is not waited for: its request goes to the next.
            if (in->closing || in->how == "start") break;
            may_read = !(h.current && h.current->out.size() >= h.opt.hold);
            if (!may_read && !reading) {
                // Nothing more is read from an instance that has ended meanwhile.
                if (WaitForSingleObject(in->process, 0) == WAIT_OBJECT_0) break;
                h.changed.wait_for(lock, std::chrono::milliseconds(tick_ms));
                continue;
            }
        }
        if (!reading) {
            ResetEvent(ov.hEvent);
            if (!ReadFile(in->pipe, buffer.data(), chunk, nullptr, &ov) &&
                GetLastError() != ERROR_IO_PENDING) {
                error = GetLastError();
                break;
            }
            reading = true;
        }
        if (WaitForSingleObject(ov.hEvent, tick_ms) == WAIT_TIMEOUT) continue;
        reading = false;
        DWORD got = 0;
        if (!GetOverlappedResult(in->pipe, &ov, &got, FALSE)) {
            error = GetLastError();
            break;
        }
        std::lock_guard<std::mutex> lock(h.m);
        if (h.current) {
            const long long now = now_ms();
            h.current->gap = std::max(h.current->gap, now - h.current->last);
            h.current->last = now;
        }
        in->pending.append(buffer.data(), got);
        record r;
        taken t;
        std::size_t at = 0;
        while ((t = take_record(in->pending, at, r)) == taken::record)
            if (!accept_record(h, r)) {
                kill(h, *in, "protocol");
                break;
            }
        in->pending.erase(0, at);
        if (t == taken::bad) kill(h, *in, "protocol");
    }
    if (reading) {
        DWORD ignored;
        CancelIoEx(in->pipe, &ov);
        GetOverlappedResult(in->pipe, &ov, &ignored, TRUE);
    }
    CloseHandle(ov.hEvent);
    {
        std::lock_guard<std::mutex> lock(h.m);
        let_go_of_server(*in);
    }
    // IIS's end closes with the instance, or first where IIS closes it.
    CloseHandle(in->pipe);
    if (WaitForSingleObject(in->process, end_wait_ms) != WAIT_OBJECT_0) {
        bool unstarted;
        {
            std::lock_guard<std::mutex> lock(h.m);
            kill(h, *in, "hung");
            unstarted = in->how == "start";
        }
        // (A Wine start that ran no program may not end even so: it is left behind.)
        if (!unstarted) WaitForSingleObject(in->process, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(in->process, &status);
    std::lock_guard<std::mutex> lock(h.m);
    say(h, "ended %lu %s %lld %lu", status, in->how.empty() ? "exit" : "terminated",
        in->since < 0 ? -1LL : now_ms() - in->since, error);
    CloseHandle(in->process);
    if (in->event) CloseHandle(in->event);
    in->gone = true;
    h.last_status = status;
    if (h.running == in) h.running.reset();
    if (h.current && h.current->instance == in.get()) {
        // A start that never reached the program: its request stays in hand for the next.
        if (in->how == "start" && !h.current->ended && h.current->starts_again < start_tries) {
            h.current->again = true;
        } else {
            if (!h.current->ended) h.current->lost = true;
            h.current.reset();
        }
    }
    h.changed.notify_all();
}

std::wstring handle_text(HANDLE handle) {
    return std::to_wstring(reinterpret_cast<std::uintptr_t>(handle));
}

// The environment block: the relay's own, without IIS's variables, and those of the instance.
std::wstring environment_block(const std::wstring& pipe_name, const std::wstring& event_text) {
    std::wstring block;
    wchar_t* base = GetEnvironmentStringsW();
    for (const wchar_t* p = base; *p; p += std::wcslen(p) + 1)
        if (std::wcsncmp(p, L"_FCGI_", 6) != 0) block.append(p).push_back(L'\0');
    FreeEnvironmentStringsW(base);
    block.append(L"_FCGI_X_PIPE_=" + pipe_name).push_back(L'\0');
    if (!event_text.empty()) block.append(L"_FCGI_SHUTDOWN_EVENT_=" + event_text).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Starts an instance, or gives none (and says why on standard error).
std::shared_ptr<instance> start_instance(host& h) {
    const std::wstring name = L"\\\\.\\pipe\\folderview-iis-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++h.pipes);
    const DWORD buffer_bytes = h.opt.small_buffers ? small_buffer_bytes : pipe_buffer_bytes;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                     buffer_bytes, buffer_bytes, 0, &inherit);
    // IIS's end, opened before the process starts: the pipe is connected from the first.
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    auto in = std::make_shared<instance>();
    in->pipe = client;
    std::wstring event_text = h.opt.event_value;
    if (event_text == L"pipe") event_text = handle_text(server);
    if (event_text.empty() && h.opt.signal_ms > 0) {
        in->event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
        event_text = handle_text(in->event);
    }
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "iis_relay: cannot make the pipe (error %lu)\n", GetLastError());
        return nullptr;
    }
    std::wstring block = environment_block(name, event_text);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = server;
    start.hStdOutput = h.opt.own_stderr ? GetStdHandle(STD_ERROR_HANDLE) : INVALID_HANDLE_VALUE;
    start.hStdError = start.hStdOutput;
    PROCESS_INFORMATION program{};
    bool started = false;
    DWORD error = 0;
    for (int i = 0; i < start_tries && !started; ++i) {
        std::wstring command = h.opt.command;
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, block.data(),
                                 h.opt.folder.c_str(), &start, &program) != 0;
        if (!started) error = GetLastError();
    }
    if (!started) {
        CloseHandle(server);
        std::fprintf(stderr, "iis_relay: cannot start the program (error %lu)\n", error);
        std::fflush(stderr);
        CloseHandle(client);
        return nullptr;
    }
    CloseHandle(program.hThread);
    in->server = server;
    in->process = program.hProcess;
    say(h, "started %lu", program.dwProcessId);
    std::thread(read_pipe, std::ref(h), in).detach();
    return in;
}

// What the client has sent and not yet taken (guarded by the host's lock).
struct client_bytes {
    std::string bytes;
    bool closed = false;
};

void read_client(host& h, SOCKET s, std::shared_ptr<client_bytes> in) {
    char buffer[65536];
    for (;;) {
        const int got = recv(s, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> lock(h.m);
        if (got <= 0) {
            in->closed = true;
            h.changed.notify_all();
            return;
        }
        in->bytes.append(buffer, static_cast<std::size_t>(got));
        h.changed.notify_all();
    }
}

bool send_all(SOCKET s, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        const int sent = send(s, data.data() + at, static_cast<int>(data.size() - at), 0);
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
    }
    return true;
}

// Takes the instance for the request q once no other is in hand (lock held), starting one where
// none runs; none where none can start.
std::shared_ptr<instance> take_instance(host& h, std::unique_lock<std::mutex>& lock,
                                        const std::shared_ptr<request>& q) {
    h.changed.wait(lock, [&] { return !h.current; });
    // Its clock runs from here: the pipe's reader checks the timeouts of the request in hand
    // from the moment it is in hand, while a new instance starts too.
    q->began = q->last = now_ms();
    h.current = q;
    if (!h.running) {
        lock.unlock();
        std::shared_ptr<instance> in = start_instance(h);
        lock.lock();
        h.running = in;
    }
    if (!h.running) h.current.reset();
    return h.running;
}

// The records of the request in hand that the client has sent, as IIS sends them on (lock held):
// in raw mode every byte. Stops at the begin of the client's next request.
std::string to_forward(client_bytes& from, request& q) {
    if (q.raw) return std::move(from.bytes);
    std::string out;
    record r;
    std::size_t at = 0;
    for (;;) {
        const std::size_t before = at;
        if (take_record(from.bytes, at, r) != taken::record) break;
        if (r.type == begin_type) {
            at = before;
            break;
        }
        if (r.id == q.client_id &&
            (r.type == params_type || r.type == stdin_type || r.type == abort_type))
            out += record_bytes(r.type, q.id, r.content);
    }
    from.bytes.erase(0, at);
    return out;
}

// The request in hand to the next instance, where its own never reached the program (lock held):
// what went to the one before goes first. False where none can start.
bool start_again(host& h, std::unique_lock<std::mutex>& lock, request& q,
                 std::shared_ptr<instance>& in, std::string& forward) {
    q.again = false;
    ++q.starts_again;
    lock.unlock();
    std::shared_ptr<instance> next = start_instance(h);
    lock.lock();
    h.running = next;
    if (!next) {
        q.lost = true;
        return false;
    }
    in = next;
    q.instance = in.get();
    in->next_id = q.id % 255 + 1;
    q.began = q.last = now_ms();
    forward = q.sent + forward;
    q.sent.clear();
    return true;
}

// Relays one request of the client's through the instance; false where the client's connection
// is to be closed.
bool relay_request(host& h, SOCKET s, std::shared_ptr<client_bytes> from, unsigned client_id,
                   const std::string& role, bool raw, bool client_keeps) {
    std::unique_lock<std::mutex> lock(h.m);
    auto q = std::make_shared<request>();
    std::shared_ptr<instance> in = take_instance(h, lock, q);
    if (!in) return false;
    q->instance = in.get();
    q->raw = raw;
    q->client_id = client_id;
    q->id = raw ? client_id : in->next_id;
    in->next_id = in->next_id % 255 + 1;
    // Once the instance has started, as IIS counts a request's time on its process.
    q->began = q->last = now_ms();
    std::string forward =
        raw ? std::string()
            : record_bytes(begin_type, q->id,
                           role + std::string(1, keep_conn) + std::string(5, '\0'));
    bool ok = true;
    for (;;) {
        if (q->again && !start_again(h, lock, *q, in, forward)) break;
        forward += to_forward(*from, *q);
        // A piece at a time, so that what IIS holds for its client is what waits in q->out.
        const std::size_t piece = std::min({q->out.size(), h.opt.hold, client_piece});
        std::string back = q->out.substr(0, piece);
        q->out.erase(0, piece);
        if (piece > 0) h.changed.notify_all();
        const bool done = q->ended || q->lost;
        if (forward.empty() && back.empty()) {
            if (done) break;
            h.changed.wait_for(lock, std::chrono::milliseconds(tick_ms));
            continue;
        }
        const HANDLE pipe = in->pipe;
        const bool pipe_open = !in->closing && !in->gone;
        if (!in->reached && !forward.empty()) {
            q->sent += forward;
            if (in->first_write < 0) in->first_write = now_ms();
        }
        lock.unlock();
        const bool wrote = !forward.empty() && pipe_open && pipe_write(pipe, forward);
        const std::size_t length = forward.size();
        forward.clear();
        if (!back.empty() && ok) ok = send_all(s, back);
        lock.lock();
        if (wrote) in->written += length;
        if (in->reached) q->sent.clear();
    }
    const bool answered = q->ended;
    if (h.current == q) h.current.reset();
    h.changed.notify_all();
    return ok && answered && client_keeps && !raw;
}

void serve_client(host& h, SOCKET s) {
    if (h.opt.small_buffers) {
        const int size = static_cast<int>(small_buffer_bytes);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    auto from = std::make_shared<client_bytes>();
    std::thread(read_client, std::ref(h), s, from).detach();
    for (;;) {
        unsigned client_id = 0;
        std::string role;
        bool raw = false, keeps = false;
        {
            std::unique_lock<std::mutex> lock(h.m);
            record r;
            for (;;) {
                if (from->bytes.size() >= 2 && from->bytes[0] == '\0') {
                    raw = true;
                    client_id = static_cast<unsigned char>(from->bytes[1]);
                    from->bytes.erase(0, 2);
                    break;
                }
                std::size_t at = 0;
                if (take_record(from->bytes, at, r) == taken::record) {
                    from->bytes.erase(0, at);
                    if (r.type != begin_type || r.content.size() < 8) continue;
                    client_id = r.id;
                    role = r.content.substr(0, 2);
                    keeps = (r.content[2] & keep_conn) != 0;
                    break;
                }
                if (from->closed) break;
                h.changed.wait(lock);
            }
        }
        if (client_id == 0 || !relay_request(h, s, from, client_id, role, raw, keeps)) break;
    }
    shutdown(s, SD_BOTH);
    closesocket(s);
}

// IIS's recycling of the instance: the event and its wait where signalBeforeTerminateSeconds is
// set, else TerminateProcess at once.
void stop_instance(host& h) {
    std::unique_lock<std::mutex> lock(h.m);
    std::shared_ptr<instance> in = h.running;
    if (!in) return;
    in->since = now_ms();
    if (in->event) {
        SetEvent(in->event);
        lock.unlock();
        const bool ended =
            WaitForSingleObject(in->process, static_cast<DWORD>(h.opt.signal_ms)) == WAIT_OBJECT_0;
        lock.lock();
        if (!ended) kill(h, *in, "stop");
    } else {
        kill(h, *in, "stop");
    }
    h.changed.wait(lock, [&] { return in->gone; });
}

// IIS's end of the pipe closed, as when IIS itself goes.
void close_pipe(host& h) {
    std::unique_lock<std::mutex> lock(h.m);
    std::shared_ptr<instance> in = h.running;
    if (!in) return;
    in->since = now_ms();
    in->closing = true;
    CancelIoEx(in->pipe, nullptr);
    h.changed.wait(lock, [&] { return in->gone; });
}

std::wstring quoted(const wchar_t* argument) {
    return L"\"" + std::wstring(argument) + L"\"";
}

bool parse_options(int argc, wchar_t** argv, options& opt) {
    int first = 1;
    for (; first + 1 < argc && std::wcsncmp(argv[first], L"--", 2) == 0; ++first) {
        const std::wstring option = argv[first];
        if (option == L"--small-buffers") {
            opt.small_buffers = true;
        } else if (option == L"--stderr") {
            opt.own_stderr = true;
        } else if (option == L"--shutdown-event") {
            opt.event_value = argv[++first];
        } else if (option == L"--hold") {
            opt.hold = static_cast<std::size_t>(std::wcstoull(argv[++first], nullptr, 10));
        } else {
            long long* seconds = option == L"--signal"             ? &opt.signal_ms
                                 : option == L"--activity-timeout" ? &opt.activity_ms
                                 : option == L"--request-timeout"  ? &opt.request_ms
                                                                   : nullptr;
            if (!seconds) return false;
            *seconds = 1000LL * std::wcstoll(argv[++first], nullptr, 10);
        }
    }
    if (first >= argc) return false;
    opt.command = quoted(argv[first]);
    for (int i = first + 1; i < argc; ++i) opt.command += L" " + quoted(argv[i]);
    opt.folder = argv[first];
    const std::size_t slash = opt.folder.find_last_of(L"\\/");
    opt.folder = slash == std::wstring::npos ? L"." : opt.folder.substr(0, slash);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    static host h;
    if (!parse_options(argc, argv, h.opt)) {
        std::fprintf(stderr, "usage: iis_relay [OPTION...] PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 64);
    int length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The first instance before the port: a program that cannot start is seen at once.
    h.running = start_instance(h);
    if (!h.running) return 2;
    say(h, "%d", ntohs(address.sin_port));
    std::thread([listener] {
        for (;;) {
            SOCKET s = accept(listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            std::thread(serve_client, std::ref(h), s).detach();
        }
    }).detach();

    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::string command(line, std::strcspn(line, "\r\n"));
        if (command == "stop") stop_instance(h);
        if (command == "close") close_pipe(h);
        if (command.rfind("activity-timeout ", 0) == 0) {
            std::lock_guard<std::mutex> lock(h.m);
            h.opt.activity_ms = 1000LL * std::strtoll(command.c_str() + 17, nullptr, 10);
            say(h, "activity-timeout %lld", h.opt.activity_ms / 1000);
        }
    }
    stop_instance(h);
    std::fflush(stdout);
    std::fflush(stderr);
    // Not ExitProcess: a relaying thread may still wait in a socket or pipe call, and Wine has been
    // seen to wait for it at the end of the process.
    TerminateProcess(GetCurrentProcess(), h.last_status);
    return static_cast<int>(h.last_status);
}
