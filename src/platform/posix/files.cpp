// Files of the POSIX layer: only regular files open, read with the text rules or as stored; file
// stamps.
//
// text_get reads with the Windows text rules (text_rules.h); standard input uses it too.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/listing_shared.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"
#include "text/text_rules.h"

// Without blocking, so that a FIFO that slipped in cannot hold the open; on a regular file the
// flag changes nothing, so it stays.
posix::opened posix::open_regular_file(const char* disk_path, int folder_fd, int more_flags) {
    const int fd = ::openat(folder_fd, disk_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | more_flags);
    if (fd < 0) return {-1, posix::may_be_written_otherwise(errno)};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, false};
    }
    return {fd, false};
}

open_file posix::file_of(int fd) {
    if (fd < 0) return nullptr;
    // Closes the descriptor also where the record cannot be made.
    struct closing {
        int fd;
        ~closing() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd};
    open_file f(new file);
    f->fd = fd;
    guard.fd = -1;
    return f;
}

namespace {

using posix::file_of;

// The path as written is tried first; the name mapping, which may read whole folders, only where
// that finds nothing.
open_file open_regular(const std::string& path) {
    posix::opened o = posix::open_regular_file(to_url_path(path).c_str());
    if (o.fd < 0 && o.missing) o = posix::open_regular_file(posix::disk_path(path).c_str());
    return file_of(o.fd);
}

// Refills an empty buffer, never past the bytes the file may still give; false at the end of the
// file or on a read error.
bool fill(file& f) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof f.buffer, f.left));
    const ssize_t n =
        want == 0 ? 0 : posix::retry_interrupted([&] { return ::read(f.fd, f.buffer, want); });
    f.at = 0;
    f.filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    f.taken += f.filled;
    f.left -= f.filled;
    return n > 0;
}

}  // namespace

int posix::text_get(file& f) {
    return text_rules_get(f, fill);
}

void file_closer::operator()(file* f) const noexcept {
    if (f->fd >= 0) ::close(f->fd);
    delete f;
}

open_file open_text(const std::string& path) {
    return open_regular(path);
}

open_file open_binary(const std::string& path) {
    return open_regular(path);
}

bool holds_regular_file(const std::string& folder, const std::string& name) {
    struct stat st;
    if (::stat(to_url_path(folder + "\\" + name).c_str(), &st) == 0) return S_ISREG(st.st_mode);
    // The folder written another way on disk, found through the name mapping; the name as it is.
    const std::string mapped = posix::disk_path(to_url_path(folder)) + "/" + name;
    return ::stat(mapped.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<file_stamp> stamp_of(const std::string& path) {
    // As written first, as a file opens: one look-up for each request where the file is there,
    // the name mapping only where it is not.
    struct stat st;
    if (::stat(to_url_path(path).c_str(), &st) != 0 &&
        ::stat(posix::disk_path(path).c_str(), &st) != 0)
        return std::nullopt;
    constexpr std::int64_t nanoseconds = 1000000000;
    const auto moment = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * nanoseconds + t.tv_nsec;
    };
    file_stamp stamp{moment(st.st_mtim), moment(st.st_ctim), static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_ino)};
    // The later of the two times: where a file system keeps no change time of its own (FAT),
    // the change time is the write time, in its steps. A write time set into the future leaves
    // the stamp unsettled until then: the file is read each time, which costs a read, not an edit.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.settled = moment(now) - std::max(stamp.write_time, stamp.change_time) >=
                    stamp_settle_seconds * nanoseconds;
    return stamp;
}

namespace {

// The user whose rights the look-ups had, the one an administrator must give access to: its name
// from /etc/passwd (read by hand: the program is linked statically, without the name services),
// else its number.
std::string user_text() {
    const std::string uid = std::to_string(::geteuid());
    if (open_file users = open_text("/etc/passwd")) {
        std::string line;
        while (read_line(*users, line)) {
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            const std::size_t third = line.find(':', second + 1);
            if (third != std::string::npos &&
                line.compare(second + 1, third - second - 1, uid) == 0)
                return line.substr(0, first);
        }
    }
    return "uid " + uid;
}

}  // namespace

std::string open_problem(const std::string& path, bool folder) {
    const std::string disk = posix::disk_path(path);
    const int fd =
        ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return std::string(std::strerror(errno)) + " (as user " + user_text() + ")";
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return folder || regular ? "" : "not a regular file";
}

// The source is a disk path already.
open_file open_head_source(const text_head& head) {
    if (head.source.empty()) return nullptr;
    return file_of(posix::open_regular_file(head.source.c_str()).fd);
}

bool read_line(file& f, std::string& line) {
    line.clear();
    for (;;) {
        int c = posix::text_get(f);
        if (c < 0) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

std::size_t read_bytes(file& f, char* buffer, std::size_t capacity) {
    std::size_t got = 0;
    if (f.at < f.filled) {
        got = std::min(capacity, f.filled - f.at);
        std::memcpy(buffer, f.buffer + f.at, got);
        f.at += got;
    }
    bool ended;
    return got + posix::read_fully(f.fd, buffer + got, capacity - got, ended);
}

std::size_t posix::read_fully(int fd, char* buffer, std::size_t capacity, bool& ended) {
    std::size_t got = 0;
    ended = false;
    while (got < capacity) {
        const ssize_t n =
            retry_interrupted([&] { return ::read(fd, buffer + got, capacity - got); });
        if (n <= 0) {
            ended = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::uint64_t file_size(file& f) {
    struct stat st;
    return ::fstat(f.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool write_new_file(const std::string& path, const std::string& bytes) {
    const std::string disk = to_url_path(path);
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = posix::retry_interrupted(
            [&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool whole = ::close(fd) == 0 && written == bytes.size();
    if (!whole) ::unlink(disk.c_str());
    return whole;
}

bool replace_file(const std::string& from, const std::string& to) {
    return ::rename(to_url_path(from).c_str(), to_url_path(to).c_str()) == 0;
}

bool remove_file(const std::string& path) {
    return ::unlink(to_url_path(path).c_str()) == 0;
}

std::uint64_t process_number() {
    return static_cast<std::uint64_t>(::getpid());
}

std::optional<std::int64_t> file_write_time(file& f) {
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

bool posix::read_head(int fd, std::size_t limit, text_head& head) noexcept {
    char raw[most_head_bytes];
    limit = std::min(limit, sizeof raw);
    bool at_end;
    const std::size_t got = read_fully(fd, raw, limit, at_end);
    try {
        head_from(raw, got, at_end, head);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
