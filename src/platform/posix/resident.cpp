// Resident mode on POSIX: FastCGI connections accepted on the listening socket, one at a time per
// process, by the process itself or by a pool of workers that it keeps running.
#include "platform/posix/resident.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fastcgi/serve.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

namespace {

// A worker for each processor, as a web server runs its own; more than this gains nothing for a
// program that reads folders, and each holds its buffers.
constexpr int most_workers = 16;
// A peer that sends nothing for this long, in a request or between requests, is let go, so that
// an idle keep-alive connection cannot hold a worker from the connections that wait.
constexpr int default_silence_seconds = 30;
// How often a waiting process looks whether it has been told to stop.
constexpr int stop_check_ms = 250;
// A worker that dies sooner than this after its start is restarted only after this pause, so
// that a worker that cannot start does not make the pool fork without end.
constexpr int restart_pause_seconds = 1;

// Blocks up to this size come from the heap in a resident process (see serve_resident).
constexpr int resident_heap_block = 32 << 20;

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

// Without SA_RESTART, so that a wait ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

long long now_ms() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int setting_number(const environment& env, const char* name, int fallback, int low, int high) {
    const std::optional<std::string> text = env_get(env, name);
    if (!text) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || value < low || value > high) {
        std::fprintf(stderr, "folderview: %s=%s is not a number from %d to %d; %d is used\n", name,
                     text->c_str(), low, high, fallback);
        return fallback;
    }
    return static_cast<int>(value);
}

// Waits until fd has bytes (or its end) for at most limit_ms; false on the limit, or, where
// stop_when_told, once the process has been told to stop and nothing is there.
bool wait_readable(int fd, long long limit_ms, bool stop_when_told) {
    const long long deadline = now_ms() + limit_ms;
    for (;;) {
        const long long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(
            &p, 1, static_cast<int>(left <= 0 ? 0 : std::min<long long>(left, stop_check_ms)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if ((stop_when_told && stop_requested) || left <= 0) return false;
    }
}

fastcgi::channel socket_channel(int fd, int silence_ms) {
    fastcgi::channel peer;
    peer.read = [fd, silence_ms](char* buffer, std::size_t capacity, bool between) -> long {
        if (!wait_readable(fd, silence_ms, between)) return -1;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, capacity, 0);
            if (n < 0 && errno == EINTR) continue;
            return n < 0 ? -1 : static_cast<long>(n);
        }
    };
    peer.readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    peer.write = [fd, silence_ms](const char* data, std::size_t length) {
        while (length > 0) {
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                length -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A peer that takes nothing for the silence limit has gone.
                pollfd p{fd, POLLOUT, 0};
                int r;
                do r = ::poll(&p, 1, silence_ms);
                while (r < 0 && errno == EINTR);
                if (r > 0) continue;
            }
            return false;
        }
        return true;
    };
    return peer;
}

// A web server keeps idle connections open to reuse them (nginx's upstream keepalive, one pool
// per nginx worker), so a process holds many at once and answers whichever sends a request
// next, one request at a time; this many at most, the longest idle closed first beyond it.
constexpr std::size_t most_connections = 64;

struct open_connection {
    int fd;
    long long last_used;
    fastcgi::connection state;
};

// Accepts connections and answers their requests one at a time until told to stop; then requests
// that have begun to arrive are answered, and the connections closed.
int serve_listener(int listener, out_stream& stream, const request_handler& handler,
                   int silence_ms) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    fastcgi::serve_buffers buffers;
    std::vector<open_connection> open;
    std::vector<pollfd> waits;
    for (bool last = false; !last;) {
        last = stop_requested;
        waits.clear();
        waits.push_back({listener, POLLIN, 0});
        bool waiting = false;
        for (const open_connection& c : open) {
            waits.push_back({c.fd, POLLIN, 0});
            waiting = waiting || fastcgi::request_waiting(c.state);
        }
        const int r = ::poll(waits.data(), waits.size(), last || waiting ? 0 : stop_check_ms);
        if (r < 0 && errno != EINTR) break;
        const long long now = now_ms();
        std::vector<open_connection> kept;
        kept.reserve(open.size() + 1);
        for (std::size_t i = 0; i < open.size(); ++i) {
            open_connection& c = open[i];
            const bool ready =
                (r > 0 && waits[i + 1].revents != 0) || fastcgi::request_waiting(c.state);
            bool keep = true;
            if (ready) {
                fastcgi::channel peer = socket_channel(c.fd, silence_ms);
                keep = fastcgi::serve_request(peer, buffers, c.state, stream, handler);
                c.last_used = now_ms();
            } else if (now - c.last_used > silence_ms) {
                keep = false;
            }
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        open = std::move(kept);
        if (r > 0 && (waits[0].revents & POLLIN) && !last) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Another worker may have taken it, or the peer has gone already.
            if (fd >= 0) {
                if (open.size() == most_connections) {
                    auto oldest = open.begin();
                    for (auto it = open.begin(); it != open.end(); ++it)
                        if (it->last_used < oldest->last_used) oldest = it;
                    ::close(oldest->fd);
                    open.erase(oldest);
                }
                open.push_back({fd, now_ms(), fastcgi::connection{}});
            }
        }
    }
    for (const open_connection& c : open) ::close(c.fd);
    return 0;
}

pid_t start_worker(int listener, out_stream& stream, const request_handler& handler,
                   int silence_ms) {
    const pid_t pid = ::fork();
    if (pid == 0) std::exit(serve_listener(listener, stream, handler, silence_ms));
    return pid;
}

// Keeps workers running until told to stop; then tells each to stop, and waits for each to
// finish the request it answers.
int run_pool(int listener, int count, out_stream& stream, const request_handler& handler,
             int silence_ms) {
    struct worker {
        pid_t pid;
        long long started;
    };
    std::vector<worker> workers;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = start_worker(listener, stream, handler, silence_ms);
        if (pid < 0) {
            std::perror("folderview: fork");
            break;
        }
        workers.push_back({pid, now_ms()});
    }
    while (!stop_requested && !workers.empty()) {
        int status;
        const pid_t gone = ::waitpid(-1, &status, 0);
        if (gone < 0) continue;  // a signal came
        for (worker& w : workers) {
            if (w.pid != gone) continue;
            std::fprintf(stderr, "folderview: worker %d ended (%s %d); starting another\n",
                         static_cast<int>(gone), WIFSIGNALED(status) ? "signal" : "status",
                         WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            if (now_ms() - w.started < restart_pause_seconds * 1000) ::sleep(restart_pause_seconds);
            if (stop_requested) {
                w.pid = -1;
                break;
            }
            w.pid = start_worker(listener, stream, handler, silence_ms);
            w.started = now_ms();
        }
    }
    for (const worker& w : workers)
        if (w.pid > 0) ::kill(w.pid, SIGTERM);
    for (const worker& w : workers)
        if (w.pid > 0)
            while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    return 0;
}

}  // namespace

std::optional<int> serve_resident(out_stream& stream, const request_handler& handler) {
    const environment process_env = process_environment();
    std::string error;
    const posix::listener found = posix::find_listener(process_env, error);
    if (found.kind == posix::listener_kind::none) return std::nullopt;
    if (found.kind == posix::listener_kind::failed) {
        std::fprintf(stderr, "folderview: %s\n", error.c_str());
        return 2;
    }
    keep_enable(process_env);
    catch_stop_signals();
#ifdef M_MMAP_THRESHOLD
    // A request's large buffers (a folder's listing, a reply's records) would each be mapped
    // and unmapped again, a page fault for every page of every request; kept in the heap, the
    // next request takes them back. The resident set stays what the largest request needed.
    ::mallopt(M_MMAP_THRESHOLD, resident_heap_block);
    ::mallopt(M_TRIM_THRESHOLD, 2 * resident_heap_block);
#endif
    const int silence_ms =
        1000 * setting_number(process_env, "FOLDERVIEW_TIMEOUT", default_silence_seconds, 1, 3600);
    if (found.kind == posix::listener_kind::spawned)
        return serve_listener(found.fd, stream, handler, silence_ms);
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int fallback =
        processors < 1 ? 1
                       : (processors > most_workers ? most_workers : static_cast<int>(processors));
    const int count = setting_number(process_env, "FOLDERVIEW_WORKERS", fallback, 1, most_workers);
    return run_pool(found.fd, count, stream, handler, silence_ms);
}

std::optional<file_stamp> stamp_of(const std::string& path) {
    // As written first, as a file opens: one look-up for each request where the file is there,
    // the name mapping only where it is not.
    struct stat st;
    if (::stat(to_url_path(path).c_str(), &st) != 0 &&
        ::stat(posix::disk_path(path).c_str(), &st) != 0)
        return std::nullopt;
    return file_stamp{
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ino)};
}
