// Test tool for the Windows build: starts the program as IIS's FastCGI module does (a named pipe as
// standard input, no standard output or error, a shutdown event in _FCGI_SHUTDOWN_EVENT_, the
// pipe's name in _FCGI_X_PIPE_) and relays each TCP connection on a loopback port to one
// connection on that pipe, so that a client outside Wine can speak FastCGI to it.
//
// Usage: pipe_relay [OPTION...] PROGRAM [ARGUMENT...]
// Prints the port on its standard output; when its standard input ends, it signals the shutdown
// event, waits for the program and ends with the program's exit status.
// Options, for the cases IIS meets now and then:
//   --knock               a client connects to the pipe and closes it before the program starts
//   --stderr              the program's standard error is the relay's own, for the test to read
//   --small-buffers       the pipe, the relay and its sockets hold little, so that the program
//                         feels a slow client at once
//   --mutex VALUE         _FCGI_MUTEX_ is VALUE ("pipe": the value of the pipe's handle)
//   --shutdown-event VALUE  _FCGI_SHUTDOWN_EVENT_ is VALUE instead of an event ("pipe" as above);
//                         the program is ended at once when the relay's standard input ends
// Winsock first: windows.h would bring the old socket header in.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// How long the program may take to finish once told to stop.
constexpr DWORD stop_wait_ms = 30 * 1000;
constexpr DWORD pipe_buffer_bytes = 64 * 1024;
// With --small-buffers: the pipe's buffers, each read of the relay and its socket's send buffer.
constexpr DWORD small_buffer_bytes = 2 * 1024;

// How much each read from the pipe takes (set once, before any connection).
DWORD relay_chunk = 64 * 1024;
bool small_buffers = false;

std::wstring quoted(const wchar_t* argument) {
    std::wstring text = L"\"";
    text += argument;
    text += L"\"";
    return text;
}

// Copies what the program writes to the client until the pipe ends or quit is set, then shuts
// the socket's sending side.
void pipe_to_socket(HANDLE pipe, SOCKET s, HANDLE quit) {
    char buffer[65536];
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, relay_chunk, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        HANDLE waits[2] = {event, quit};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, &got, TRUE);
            break;
        }
        if (!GetOverlappedResult(pipe, &ov, &got, TRUE) || got == 0) break;
        const char* at = buffer;
        while (got > 0) {
            const int sent = send(s, at, static_cast<int>(got), 0);
            if (sent <= 0) goto done;
            at += sent;
            got -= static_cast<DWORD>(sent);
        }
    }
done:
    shutdown(s, SD_SEND);
    CloseHandle(event);
}

void socket_to_pipe(SOCKET s, HANDLE pipe) {
    char buffer[65536];
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        const int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD written = 0;
        if (!WriteFile(pipe, buffer, static_cast<DWORD>(got), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        if (!GetOverlappedResult(pipe, &ov, &written, TRUE)) break;
    }
    CloseHandle(event);
}

void relay(SOCKET s, const std::wstring& name) {
    if (small_buffers) {
        const int size = static_cast<int>(small_buffer_bytes);
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 600 && pipe == INVALID_HANDLE_VALUE; ++tries) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) WaitNamedPipeW(name.c_str(), 100);
    }
    if (pipe != INVALID_HANDLE_VALUE) {
        HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread back(pipe_to_socket, pipe, s, quit);
        socket_to_pipe(s, pipe);
        // The client has closed its side: the other direction stops, and only then is the pipe
        // closed (which the program sees as the end), so that no read is left on a handle value
        // that another connection's handle may take next.
        SetEvent(quit);
        back.join();
        CloseHandle(quit);
        CloseHandle(pipe);
    }
    closesocket(s);
}

// A handle value for an environment variable: VALUE as given, or the pipe's for "pipe".
std::wstring handle_value(const std::wstring& given, HANDLE pipe) {
    if (given == L"pipe") return std::to_wstring(reinterpret_cast<std::uintptr_t>(pipe));
    return given;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool knock = false, own_stderr = false;
    const wchar_t* mutex_value = nullptr;
    const wchar_t* event_value = nullptr;
    int first = 1;
    for (; first < argc && std::wcsncmp(argv[first], L"--", 2) == 0; ++first) {
        const std::wstring option = argv[first];
        if (option == L"--knock") {
            knock = true;
        } else if (option == L"--stderr") {
            own_stderr = true;
        } else if (option == L"--small-buffers") {
            small_buffers = true;
        } else if ((option == L"--mutex" || option == L"--shutdown-event") && first + 1 < argc) {
            (option == L"--mutex" ? mutex_value : event_value) = argv[++first];
        } else {
            first = argc;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: pipe_relay [OPTION...] PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (small_buffers) relay_chunk = small_buffer_bytes;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);

    const std::wstring name =
        L"\\\\.\\pipe\\folderview-relay-" + std::to_wstring(GetCurrentProcessId());
    const DWORD buffer_bytes = small_buffers ? small_buffer_bytes : pipe_buffer_bytes;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer_bytes,
                                   buffer_bytes, 0, &inherit);
    HANDLE stop = event_value ? nullptr : CreateEventW(&inherit, TRUE, FALSE, nullptr);
    if (pipe == INVALID_HANDLE_VALUE || (stop == nullptr && !event_value)) {
        std::fprintf(stderr, "pipe_relay: cannot make the pipe (error %lu)\n", GetLastError());
        return 2;
    }
    SetEnvironmentVariableW(L"_FCGI_SHUTDOWN_EVENT_",
                            event_value
                                ? handle_value(event_value, pipe).c_str()
                                : std::to_wstring(reinterpret_cast<std::uintptr_t>(stop)).c_str());
    if (mutex_value)
        SetEnvironmentVariableW(L"_FCGI_MUTEX_", handle_value(mutex_value, pipe).c_str());
    SetEnvironmentVariableW(L"_FCGI_X_PIPE_", name.c_str());
    if (knock) {
        // Before the program's first ConnectNamedPipe: the pipe is left with a client gone.
        HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }

    std::wstring command = quoted(argv[first]);
    for (int i = first + 1; i < argc; ++i) command += L" " + quoted(argv[i]);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = pipe;
    start.hStdOutput = INVALID_HANDLE_VALUE;
    start.hStdError = own_stderr ? GetStdHandle(STD_ERROR_HANDLE) : INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION program{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &program)) {
        std::fprintf(stderr, "pipe_relay: cannot start the program (error %lu)\n", GetLastError());
        return 2;
    }
    CloseHandle(pipe);

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 16);
    int length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    // Each connection on a thread of its own, so that one whose client has stopped reading does
    // not hold up the next: they wait for the pipe, which the program takes one at a time, as
    // IIS's requests wait for an instance.
    std::thread acceptor([&] {
        for (;;) {
            SOCKET s = accept(listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            std::thread(relay, s, name).detach();
        }
    });
    acceptor.detach();

    char ignored[256];
    while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {
    }
    DWORD status = 1;
    if (stop) SetEvent(stop);
    // Without an event the program cannot be told: it is ended, as IIS ends it after its wait.
    if (!stop) TerminateProcess(program.hProcess, 0);
    if (WaitForSingleObject(program.hProcess, stop_wait_ms) != WAIT_OBJECT_0) {
        std::fprintf(stderr,
                     "pipe_relay: the program did not end within %lu s of the shutdown "
                     "event\n",
                     stop_wait_ms / 1000);
        std::fflush(stderr);
        TerminateProcess(program.hProcess, 124);
        WaitForSingleObject(program.hProcess, stop_wait_ms);
    }
    GetExitCodeProcess(program.hProcess, &status);
    std::fflush(stdout);
    std::fflush(stderr);
    // Not ExitProcess: a relaying thread may still wait in a socket or pipe call, and Wine has been
    // seen to wait for it at the end of the process.
    TerminateProcess(GetCurrentProcess(), status);
    return static_cast<int>(status);
}
