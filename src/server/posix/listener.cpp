// The listening socket of resident mode on POSIX: inherited as standard input or from systemd,
// or opened at the address that FOLDERVIEW_LISTEN gives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/posix/listener.h"
#include "text/decimal.h"

namespace {

// The first descriptor systemd passes (SD_LISTEN_FDS_START).
constexpr int systemd_first_descriptor = 3;
// Connections the kernel holds for the workers while all are busy.
constexpr int listen_backlog = 128;

// SO_ACCEPTCONN reads nonzero only on a socket that listen() was called on. For a file, a pipe or
// a closed descriptor getsockopt itself fails, so those give false, and a connected socket reads
// 0.
bool is_listening_socket(int fd) {
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting;
}

// Reads errno, so it has to run before any call that may overwrite it: the failure paths build
// their text with it first and close the descriptor after.
std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Gives a socket bound to the path but not yet listening, which find_listener does for both
// address families. On failure it gives -1, with error set and no descriptor left open.
int open_unix(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The bound is >= so that a terminating zero still fits: with a sun_path of 108 bytes, as on
    // Linux, the longest path taken has 107. The copy below brings no zero of its own; the zeroed
    // address supplies it.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "a socket path of 1 to " + std::to_string(sizeof address.sun_path - 1) +
                " bytes is needed";
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return -1;
    }
    // A socket left by a program that has ended is taken over; one that answers is not.
    struct stat st;
    // lstat does not follow a symbolic link, so a link or an ordinary file at the path is never
    // removed here; the bind below then fails because the name exists.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (answered) {
            error = path + " is in use by a running program";
            ::close(fd);
            return -1;
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = system_error("cannot bind " + path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// An address of either family put into the storage that the socket calls take; gives its length.
template <typename Address>
socklen_t stored(const Address& address, sockaddr_storage& storage) {
    // The family must be set in the address before this copy, since open_tcp creates its socket
    // from storage.ss_family, which overlays sin_family and sin6_family.
    std::memcpy(&storage, &address, sizeof address);
    return sizeof address;
}

// FastCGI carries no authentication: whoever reaches the port could set FILE_PATH through a
// parameter, so only the loopback addresses are taken.
int open_tcp(const std::string& host, const std::string& port_text, std::string& error) {
    const std::optional<std::uint64_t> port = parse_decimal(port_text);
    // Port 0 is refused because bind would take it as a request for any free port. The upper bound
    // also keeps the cast to 16 bits below from cutting the number.
    if (!port || *port < 1 || *port > 65535) {
        error = "the port must be a number from 1 to 65535";
        return -1;
    }
    const std::uint16_t port_bytes = htons(static_cast<std::uint16_t>(*port));
    sockaddr_storage storage{};
    socklen_t length;
    bool loopback;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
        v4.sin_family = AF_INET;
        v4.sin_port = port_bytes;
        length = stored(v4, storage);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port_bytes;
        length = stored(v6, storage);
    } else {
        error = "\"" + host + "\" is no IP address (names are not looked up)";
        return -1;
    }
    if (!loopback) {
        error = host + " is not a loopback address (127.0.0.0/8 or ::1)";
        return -1;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = system_error("socket");
        return -1;
    }
    // Must be set before bind: without it, a restart could fail to bind while connections of the
    // previous run linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        error = system_error("cannot bind " + host + ":" + port_text);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The sources are tried in a fixed order, the first that applies deciding: standard input,
// systemd's descriptor, then FOLDERVIEW_LISTEN. With none of them the result is a default listener
// and error stays untouched; a source that applies but fails gives listener_kind::failed, with no
// fall back to the next.
posix::listener posix::find_listener(const environment& process_env, std::string& error) {
    // A CGI run: whatever else the environment holds, the web server starts one per request.
    if (env_get(process_env, "GATEWAY_INTERFACE")) return {};
    if (is_listening_socket(0)) return {0, listener_kind::spawned};
    const std::optional<std::string> fds = env_get(process_env, "LISTEN_FDS");
    const std::optional<std::string> pid = env_get(process_env, "LISTEN_PID");
    const std::optional<std::uint64_t> fd_count = fds ? parse_decimal(*fds) : std::nullopt;
    const std::optional<std::uint64_t> pid_named = pid ? parse_decimal(*pid) : std::nullopt;
    // LISTEN_PID ties the variables to one process: with LISTEN_PID=100, process 101 has merely
    // inherited them and goes on to FOLDERVIEW_LISTEN. So it does where either value is unset or
    // does not parse.
    if (fd_count && pid_named && *pid_named == static_cast<std::uint64_t>(::getpid()) &&
        *fd_count >= 1) {
        if (!is_listening_socket(systemd_first_descriptor)) {
            error = "LISTEN_FDS is set, but descriptor 3 is no listening socket";
            return {-1, listener_kind::failed};
        }
        ::fcntl(systemd_first_descriptor, F_SETFD, FD_CLOEXEC);
        return {systemd_first_descriptor, listener_kind::pool};
    }
    const std::optional<std::string> address = env_get(process_env, "FOLDERVIEW_LISTEN");
    if (!address) return {};
    int fd;
    // Searching backwards from position 0 can match only at the very start, so this tests for the
    // prefix, whose 5 characters are then dropped.
    if (address->rfind("unix:", 0) == 0) {
        fd = open_unix(address->substr(5), error);
    } else {
        // The last colon parts host and port, since an IPv6 host has colons itself: "[::1]:9000"
        // gives "[::1]" and "9000", and the brackets come off below because inet_pton takes none.
        const std::size_t colon = address->rfind(':');
        if (colon == std::string::npos) {
            error = "FOLDERVIEW_LISTEN=" + *address + ": an address is unix:/path or host:port";
            return {-1, listener_kind::failed};
        }
        std::string host = address->substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        fd = open_tcp(host, address->substr(colon + 1), error);
    }
    if (fd < 0) {
        error = "FOLDERVIEW_LISTEN=" + *address + ": " + error;
        return {-1, listener_kind::failed};
    }
    if (::listen(fd, listen_backlog) != 0) {
        error = system_error("listen");
        ::close(fd);
        return {-1, listener_kind::failed};
    }
    return {fd, listener_kind::pool};
}
