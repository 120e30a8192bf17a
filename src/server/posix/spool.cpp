// What a resident reply's peer has not taken yet, in memory and in an unlinked temporary file.
#include "server/posix/spool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/internal.h"

namespace posix {

namespace {

bool take_room(file_room& room, std::uint64_t bytes) {
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < room.processes; ++i) all += room.counts[i].load();
    // Two processes that look at once may pass the bound by a write each.
    if (all + bytes > most_spooled_file_bytes) return false;
    room.counts[room.self].fetch_add(bytes);
    return true;
}

// An unlinked file in the folder, closed on exec; -1 where none can be made. Linux makes one
// that never has a name; elsewhere (and in the portable build) it is named and unlinked at once.
int unlinked_file(const char* folder) {
#if defined(O_TMPFILE) && !defined(FOLDERVIEW_PORTABLE)
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = std::string(folder) + "/folderview-reply.XXXXXX";
    const int made = ::mkstemp(name.data());
    if (made < 0) return -1;
    ::unlink(name.c_str());
    ::fcntl(made, F_SETFD, FD_CLOEXEC);
    return made;
}

bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd, data, length); });
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The next step of the file into memory, once memory's bytes are gone.
bool refill_from_file(spool& out) {
    if (out.file < 0 || out.at < out.bytes.size() || out.file_read == out.file_size) return true;
    const std::uint64_t left = out.file_size - out.file_read;
    out.bytes.resize(left < spool_file_step ? static_cast<std::size_t>(left) : spool_file_step);
    out.at = 0;
    const ssize_t n = retry_interrupted([&] {
        return ::pread(out.file, out.bytes.data(), out.bytes.size(),
                       static_cast<off_t>(out.file_read));
    });
    if (n <= 0) {
        out.bytes.clear();
        return false;
    }
    out.bytes.resize(static_cast<std::size_t>(n));
    out.file_read += static_cast<std::uint64_t>(n);
    return true;
}

}  // namespace

std::uint64_t spool_left(const spool& out) {
    return (out.bytes.size() - out.at) + (out.file_size - out.file_read);
}

bool spool_keep(spool& out, const char* data, std::size_t length) {
    if (out.file < 0 && out.bytes.size() - out.at + length <= most_spooled_reply) {
        out.bytes.append(data, length);
        return true;
    }
    if (!out.room || !take_room(*out.room, length)) return false;
    if (out.file < 0) out.file = unlinked_file(out.room->folder);
    if (out.file < 0 || ::lseek(out.file, static_cast<off_t>(out.file_size), SEEK_SET) < 0 ||
        !write_all(out.file, data, length)) {
        out.room->counts[out.room->self].fetch_sub(length);
        return false;
    }
    out.file_size += length;
    return true;
}

bool send_spooled(int fd, spool& out) {
    for (;;) {
        if (!refill_from_file(out)) return false;
        if (out.at == out.bytes.size()) break;
        std::size_t step = out.bytes.size() - out.at;
        if (out.behind && step > paced_send_step) step = paced_send_step;
        const ssize_t n = retry_interrupted([&] {
            return ::send(fd, out.bytes.data() + out.at, step, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (n > 0) {
            out.at += static_cast<std::size_t>(n);
            out.pace.taken += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            out.behind = true;
            break;
        }
        return false;
    }
    if (out.at == out.bytes.size()) {
        out.bytes.clear();
        out.at = 0;
    } else if (out.at > out.bytes.size() / 2) {
        out.bytes.erase(0, out.at);
        out.at = 0;
    }
    if (out.file >= 0 && out.file_read == out.file_size && out.bytes.empty()) spool_drop_file(out);
    return true;
}

void spool_drop_file(spool& out) {
    if (out.file < 0) return;
    ::close(out.file);
    if (out.room) out.room->counts[out.room->self].fetch_sub(out.file_size);
    out.file = -1;
    out.file_size = out.file_read = 0;
}

}  // namespace posix
