// What the files of the POSIX layer share: name mapping, open files, text reader, look-up threads.
#pragma once

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix {

// Calls call again for as long as it fails because a signal came in the middle (EINTR), and gives
// what it gave last: the one retry of an interrupted system call. Not for a wait that a stop
// signal must end (resident mode's waits for peers): those go back to their loop, which looks at
// the signal.
template <typename Call>
auto retry_interrupted(Call call) {
    decltype(call()) result;
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

// Milliseconds on the clock that no change of the system's time moves: resident mode's deadlines
// and a download's end measure on it.
inline long long monotonic_ms() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Whether a path that failed to open as written (errno error) may be there written otherwise, so
// that the name mapping is worth trying: nothing has the name, or the program's form of a name is
// longer than the disk takes (a character outside code page 932 is "&#N;", up to 9 bytes where
// its UTF-8 is 3 or 4), so that 40 Hangul syllables, 112 bytes on disk, are 320 as written.
inline bool may_be_written_otherwise(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG;
}

// Reads until capacity bytes have come or the file ends (or fails); ended says which.
std::size_t read_fully(int fd, char* buffer, std::size_t capacity, bool& ended);

// A disk name as the program sees it (code page 932 where the disk name is UTF-8, a character
// outside the code page as its reference "&#N;").
std::string shown_name(const std::string& disk);
// The forms of a program text to try on disk after the text itself, in order: its UTF-8 form,
// then that form with the references resolved (a name that really is "&#233;" comes first).
std::vector<std::string> disk_forms(const std::string& text);
// The disk path for a program path (backslashes, code page 932, references "&#N;"): as written,
// else component by component, each as written, else in its disk forms, else without regard to
// ASCII case; as written where nothing matches.
std::string disk_path(const std::string& program_path);
bool exists(const std::string& path);

// A folder's look-ups rarely gain from more threads than this: they wait on the same disk.
constexpr std::size_t most_threads = 8;

// Runs item(i) for every published i, on a few threads at once where enough items wait to repay
// the threads, while the caller goes on (reading further entries, converting names). Items must
// not throw, and write only slots of their own. finish() lets the caller take its share of what
// is left and returns when every item is done; on destruction, also when the caller leaves by a
// throw, no thread works on the pool any more. The threads stay for the next pool.
class lookup_pool {
  public:
    explicit lookup_pool(std::function<void(std::size_t)> item);
    ~lookup_pool();
    lookup_pool(const lookup_pool&) = delete;
    lookup_pool& operator=(const lookup_pool&) = delete;

    // Items below count may be looked up; their inputs must be in place and stay unchanged.
    void publish(std::size_t count);
    void finish();

  private:
    static void* wait_for_jobs(void*);
    void work(bool wait);

    std::function<void(std::size_t)> item_;
    std::size_t cap_ = 0;  // found when threads are first wanted
    std::mutex mutex_;
    std::condition_variable more_, all_done_, helpers_gone_;
    std::size_t published_ = 0, next_ = 0, done_ = 0;
    bool finished_ = false, stopping_ = false;
    std::size_t helpers_ = 0;  // threads given this pool that have not left it
    bool start_failed_ = false;
    bool asked_ = false;  // for threads, once
};

// An open descriptor, or -1 and whether the path may be there written otherwise
// (may_be_written_otherwise).
struct opened {
    int fd;
    bool missing;
};
// Opens a disk path (not a program path) only where it names a regular file. With a folder
// descriptor, the path is taken from that folder; more_flags are added to the open's (O_NOFOLLOW).
opened open_regular_file(const char* disk_path, int folder_fd = AT_FDCWD, int more_flags = 0);
// The file record of an open regular file's descriptor, which it takes; null for -1.
open_file file_of(int fd);

// The listing of a folder opened as fd (which it takes and closes; -1 gives none) at disk_folder,
// as list_folder gives it; kept under keep_as where that is given and the keep vouches for it.
std::optional<std::vector<listed_entry>> list_opened_folder(int fd, const std::string& disk_folder,
                                                            const std::string* keep_as,
                                                            const head_request& request);

// The disk name of a folder's entry (the folder open as folder_fd) whose shown name is
// component: exactly, else without regard to ASCII case, as the name mapping finds it.
std::optional<std::string> find_component_in(int folder_fd, const std::string& component);

// Up to limit bytes (at most most_head_bytes) from the start of an open file, with the text rules.
// False where memory ran out: the look-up threads must not throw.
bool read_head(int fd, std::size_t limit, text_head& head) noexcept;

// The next byte of an open file with the text rules (CR LF as LF, 0x1A ends the text); -1 at the
// end.
int text_get(file& f);

// The listings a resident process keeps (keep.cpp, keep_watch.cpp, keep_vouch.cpp), as
// list_folder consults them around a read.

// The listing kept for a folder (its path as written, as the file system takes it) and a
// request, where it is known to be current; none where nothing is kept, or what was kept may no
// longer be current (and is dropped).
std::optional<std::vector<listed_entry>> kept_listing(const std::string& folder,
                                                      const head_request& request);

// A watch on an opened folder, set before the folder is read so that a change during the read is
// reported; given up where the listing is not kept after all.
class keep_ticket {
  public:
    keep_ticket() = default;
    ~keep_ticket();
    keep_ticket(const keep_ticket&) = delete;
    keep_ticket& operator=(const keep_ticket&) = delete;
    bool armed() const {
        return watch >= 0;
    }

    int watch = -1;
    std::string key;
    std::int64_t watched_at_ms = 0;  // how long the listing is kept counts from here
};
void watch_before_read(keep_ticket& ticket, int folder_fd, const std::string& folder,
                       const head_request& request);

// A sub-folder of a listing: its place among the entries and its name on disk.
struct below_folder {
    std::size_t entry;
    const char* disk_name;
};
// Keeps what a read found, for the request the ticket was taken for. The caller has checked that
// the folder's watch reports a change to every fact of every entry but the sub-folders' own
// times, which watches of their own cover.
void keep_after_read(keep_ticket& ticket, int folder_fd, const std::string& disk_folder,
                     const std::vector<listed_entry>& entries,
                     const std::vector<below_folder>& below);

// The heap handed back to the system (heap.cpp; glibc, nothing elsewhere): after each request
// (after_resident_request), where it left more than a few MiB free, at most once a second; and
// where a resident process has waited a while with nothing to do, what the requests since freed.
void hand_back_heap();
void hand_back_heap_when_idle();

}  // namespace posix

// An open file: its descriptor and a read buffer of its own. Text or binary is a matter of how
// the file is read: read_line applies the text rules.
// A file's reads go through a buffer of this size: large enough that a line costs no system call.
constexpr std::size_t file_buffer_size = 16 * 1024;

struct file {
    int fd = -1;
    bool ended = false;  // text rules: 0x1A or the end of the file was met
    std::size_t at = 0, filled = 0;
    // Bytes that reads may still take, and those taken so far: standard input stops at the body's
    // length.
    std::uint64_t left = UINT64_MAX, taken = 0;
    char buffer[file_buffer_size];
};
