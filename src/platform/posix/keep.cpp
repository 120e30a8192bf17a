// The listings a resident worker keeps between requests: a folder is kept only while the kernel
// reports every change to it (inotify), and dropped the moment it reports one; the record of the
// listings a page was made from, which vouches for the page.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/decimal.h"
#include "text/sjis.h"

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

namespace {

// A worker keeps listings of at most this much (an estimate of the heap they hold) unless
// FOLDERVIEW_KEEP names another amount in KiB: a folder of 100,000 files is kept whole, and a
// worker that lists such a folder holds as much for that request anyway.
constexpr long default_keep_kib = 16 * 1024;
// The most FOLDERVIEW_KEEP takes: 4 GiB.
constexpr long most_keep_kib = 4L * 1024 * 1024;
// A worker's watches: the user's watches (max_user_watches, 8,192 on older kernels) are shared by
// every worker and every other program of the user, and each costs the kernel about a KiB.
constexpr std::size_t most_watches = 1024;
// A listing is read again after this long, however quiet its folder: a write through a shared
// memory map changes a file's content and time without any event.
constexpr std::int64_t most_keep_ms = 60 * 1000;
// What malloc adds to each block, and what a kept folder costs beside its entries (its key, its
// path, its places in the tables), for the estimate of what the keep holds.
constexpr std::size_t block_overhead = 16;
constexpr std::size_t folder_overhead = 512;
// Events are read in steps of this size: a few hundred events.
constexpr std::size_t event_buffer_size = 16 * 1024;
// A folder that changes before its kept listing has answered a single request costs the keep its
// watches and its copy for nothing: its next reads are not kept, twice as many after each such
// change in a row, up to this many, so that a folder that changes all the time costs about what
// it costs with no keep. A read answered from the keep ends the pause.
constexpr int most_unkept_reads = 64;
// The folders so paused that are remembered: beyond it the record starts again, which only
// keeps a folder sooner than its pause says.
constexpr std::size_t most_paused_folders = 4096;

// Every change to a folder's entries: created, removed, renamed in or out, written, closed after
// writing, attributes and extended attributes (Samba's user.DOSATTRIB) changed; the folder itself
// removed, moved or unmounted. A file that has been removed no longer reports writes.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_UNMOUNT | IN_EXCL_UNLINK | IN_ONLYDIR;
// The events of a sub-folder's watch that change what its parent's listing shows of it: its time
// (an entry created, removed or renamed in it, its own attributes), or the folder itself gone.
// A write to one of its files leaves its time as it was.
constexpr std::uint32_t below_time_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                            IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

struct kept_folder {
    std::string key;
    std::string disk_folder;  // as the read opened it
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t read_at_ms = 0;
    std::vector<listed_entry> entries;
    std::vector<int> watches;  // the folder's own first, then its sub-folders'
    std::size_t bytes = 0;
    bool used = false;  // a request has been answered from it
    // Never given twice: a reply made from this very listing names it so (keep_vouches).
    std::uint64_t serial = 0;
};

// A folder whose last kept listings changed before they were used: how many reads are not kept.
struct keep_pause {
    int reads_left = 0;
    int length = 0;  // the pause that the next wasted listing doubles
};
using kept_list = std::list<kept_folder>;

// What depends on one watch.
struct watch_users {
    std::vector<kept_folder*> own;    // listings of the watched folder
    std::vector<kept_folder*> below;  // listings that show the watched folder as a sub-folder
    std::uint64_t changes = 0;        // its events so far, for watch_file
    int pending = 0;                  // reads under way that will depend on it
    bool for_file = false;            // watch_file's: stays until the kernel drops it
};

struct keep_state {
    std::size_t most_bytes = 0;
    int notify = -1;
    // The mount table: a file system mounted over a sub-folder changes what the folder's listing
    // shows of it without any event on the folder.
    int mounts = -1;
    // Counts the times everything was dropped, so that a file watch knows its events were lost.
    std::uint64_t round = 1;
    kept_list kept;  // the most recently used first
    std::unordered_map<std::string, kept_list::iterator> by_key;
    std::unordered_map<int, watch_users> watches;
    std::size_t bytes = 0;
    std::unordered_map<std::string, keep_pause> paused;  // by the listing's key
    std::uint64_t next_serial = 1;
    // Once a request has ended (after_resident_request), the kernel's news is taken once per
    // request, at its first look at the keep, instead of at every look: what a request is
    // answered from is the keep as it stood when the request began.
    bool paced_by_requests = false, news_due = true;
    // The listings read since keep_record_start: each answered from the keep or kept after its
    // read, by key and serial; broken where one was neither.
    bool recording = false;
    std::vector<kept_mark> record;
    int record_misses = 0;
};

// One per process, as its look-up threads are: made by keep_enable, and made empty again in a
// process that a fork starts, which must not share the kernel's queue of events.
keep_state* the_keep = nullptr;

// Local file systems whose every change, whoever makes it, passes through this kernel, and so is
// reported. Not network file systems (NFS, SMB/CIFS), whose changes made on another machine go
// unreported, nor FUSE or overlayfs, whose lower layers may change beneath them.
bool reports_every_change(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 alike
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// A watch on an open folder, or on an entry of it by its disk name, through the descriptor: the
// very folder that was read, whatever its path leads to by now.
int add_watch(keep_state& k, int folder_fd, const char* disk_name) {
    char path[PATH_MAX];
    const int n =
        disk_name ? std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", folder_fd, disk_name)
                  : std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder_fd);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return -1;
    return ::inotify_add_watch(k.notify, path, watched_events);
}

// A watch on a folder that a read under way will depend on, or -1.
int take_watch(keep_state& k, int folder_fd, const char* disk_name) {
    if (k.watches.size() >= most_watches) return -1;
    const int watch = add_watch(k, folder_fd, disk_name);
    if (watch < 0) return -1;
    try {
        ++k.watches[watch].pending;
    } catch (const std::bad_alloc&) {
        // Not in the table, so nothing else depends on it.
        ::inotify_rm_watch(k.notify, watch);
        return -1;
    }
    return watch;
}

void forget_if_unused(keep_state& k, std::unordered_map<int, watch_users>::iterator it) {
    const watch_users& users = it->second;
    if (!users.own.empty() || !users.below.empty() || users.pending > 0 || users.for_file) return;
    ::inotify_rm_watch(k.notify, it->first);
    k.watches.erase(it);
}

void let_go(keep_state& k, int watch, const kept_folder* folder) {
    const auto it = k.watches.find(watch);
    if (it == k.watches.end()) return;
    std::erase(it->second.own, folder);
    std::erase(it->second.below, folder);
    forget_if_unused(k, it);
}

void end_pending(keep_state& k, int watch) {
    const auto it = k.watches.find(watch);
    if (it == k.watches.end()) return;
    --it->second.pending;
    forget_if_unused(k, it);
}

void drop(keep_state& k, kept_folder* folder) {
    for (int watch : folder->watches) let_go(k, watch, folder);
    k.bytes -= folder->bytes;
    const auto it = k.by_key.find(folder->key);
    const kept_list::iterator place = it->second;
    k.by_key.erase(it);
    k.kept.erase(place);
}

void drop_all(keep_state& k) {
    while (!k.kept.empty()) drop(k, &k.kept.front());
    ++k.round;
}

// A listing dropped by a change: where no request was answered from it, its folder's next reads
// are not kept for a while.
void changed_before_use(keep_state& k, kept_folder* folder) {
    if (folder->used) return;
    if (k.paused.size() >= most_paused_folders) k.paused.clear();
    try {
        keep_pause& pause = k.paused[folder->key];
        pause.length = std::min(std::max(1, 2 * pause.length), most_unkept_reads);
        pause.reads_left = pause.length;
    } catch (const std::bad_alloc&) {
        // Unrecorded, the folder is only kept again sooner: never an error page for it.
    }
}

// Drops whatever depends on the watch that the event is of.
void take_event(keep_state& k, const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
        drop_all(k);
        return;
    }
    auto it = k.watches.find(e.wd);
    if (it == k.watches.end()) return;
    ++it->second.changes;
    const bool below_too =
        (e.mask & below_time_events) != 0 || ((e.mask & IN_ATTRIB) != 0 && e.len == 0);
    // Each drop may forget the watch: it is looked up again every time.
    for (; it != k.watches.end(); it = k.watches.find(e.wd)) {
        watch_users& users = it->second;
        if (!users.own.empty()) {
            changed_before_use(k, users.own.back());
            drop(k, users.own.back());
        } else if (below_too && !users.below.empty())
            drop(k, users.below.back());
        else
            break;
    }
    // The kernel has removed the watch itself.
    if ((e.mask & IN_IGNORED) != 0 && it != k.watches.end() && it->second.pending == 0)
        k.watches.erase(it);
}

void read_events(keep_state& k) {
    alignas(inotify_event) char buffer[event_buffer_size];
    for (;;) {
        const ssize_t got =
            posix::retry_interrupted([&] { return ::read(k.notify, buffer, sizeof buffer); });
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) {
            drop_all(k);
            return;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            take_event(k, *e);
        }
    }
}

// What the kernel has reported since the last look, without waiting.
void take_news(keep_state& k) {
    pollfd fds[2] = {{k.notify, POLLIN, 0}, {k.mounts, POLLPRI, 0}};
    const int ready = ::poll(fds, 2, 0);
    if (ready == 0) return;
    if (ready < 0 || fds[1].revents != 0 || (fds[0].revents & ~POLLIN) != 0) drop_all(k);
    if (ready > 0 && (fds[0].revents & POLLIN)) read_events(k);
}

// The keep, with the kernel's news taken; none where nothing is kept.
keep_state* ready_keep() {
    keep_state* k = the_keep;
    if (!k) return nullptr;
    if (k->notify < 0) {
        k->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (k->notify < 0) return nullptr;
        k->mounts = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        if (k->mounts < 0) {
            ::close(k->notify);
            k->notify = -1;
            return nullptr;
        }
        return k;
    }
    if (k->news_due || !k->paced_by_requests) take_news(*k);
    k->news_due = false;
    return k;
}

// The listing of a folder for a request: heads are part of it only where an extension asks.
std::string key_of(const std::string& folder, const head_request& request) {
    std::string key = folder;
    key += '\0';
    key += request.extension;
    key += '\0';
    if (!request.extension.empty()) key += std::to_string(std::min(request.bytes, most_head_bytes));
    key += request.names_only ? "n" : "a";
    return key;
}

// A short text is held inside the string itself, and costs nothing beside it.
std::size_t heap_bytes(const std::string& text) {
    return text.size() <= std::string().capacity() ? 0 : text.size() + 1 + block_overhead;
}

std::size_t bytes_of(const std::vector<listed_entry>& entries) {
    std::size_t bytes = folder_overhead + entries.size() * sizeof(listed_entry);
    for (const listed_entry& e : entries) {
        bytes += heap_bytes(e.name);
        if (e.head)
            bytes += sizeof(text_head) + block_overhead + heap_bytes(e.head->text) +
                     heap_bytes(e.head->source);
    }
    return bytes;
}

// Whether the path still leads to the kept folder, found as a read would find it: a parent
// renamed, a link retargeted or a folder replaced by another of the same name reports nothing to
// the folder's own watch.
bool leads_to(const std::string& folder, const kept_folder& kept) {
    std::string disk_folder = folder;
    struct stat st;
    int found = ::stat(folder.c_str(), &st);
    if (found != 0 && posix::may_be_written_otherwise(errno)) {
        disk_folder = posix::disk_path(folder);
        found = ::stat(disk_folder.c_str(), &st);
    }
    return found == 0 && S_ISDIR(st.st_mode) && st.st_dev == kept.device &&
           st.st_ino == kept.inode && disk_folder == kept.disk_folder;
}

// Drops the least recently used listings until there is room for bytes and watches more.
void make_room(keep_state& k, std::size_t bytes, std::size_t watches) {
    while (!k.kept.empty() &&
           (k.bytes + bytes > k.most_bytes || k.watches.size() + watches > most_watches))
        drop(k, &k.kept.back());
}

// Watches taken for a listing that is not kept after all.
void give_up(keep_state& k, const std::vector<int>& watches) {
    for (int watch : watches) end_pending(k, watch);
}

void forget_after_fork() {
    keep_state* k = the_keep;
    if (!k) return;
    // The kernel's queue is the parent's too: closed here, never asked to remove a watch.
    if (k->notify >= 0) ::close(k->notify);
    if (k->mounts >= 0) ::close(k->mounts);
    k->notify = k->mounts = -1;
    k->by_key.clear();
    k->kept.clear();
    k->watches.clear();
    k->paused.clear();
    k->bytes = 0;
    ++k->round;
}

}  // namespace

void keep_enable(const environment& process_env) {
    if (the_keep) return;
    long kib = default_keep_kib;
    if (const std::optional<std::string> text = env_get(process_env, "FOLDERVIEW_KEEP")) {
        const std::optional<std::uint64_t> value = parse_decimal(*text);
        if (!value || *value > static_cast<std::uint64_t>(most_keep_kib))
            std::fprintf(stderr,
                         "folderview: FOLDERVIEW_KEEP=%s is not a number from 0 to %ld; "
                         "%ld is used\n",
                         text->c_str(), most_keep_kib, default_keep_kib);
        else
            kib = static_cast<long>(*value);
    }
    if (kib == 0) return;
    the_keep = new keep_state;
    the_keep->most_bytes = static_cast<std::size_t>(kib) * 1024;
    ::pthread_atfork(nullptr, nullptr, forget_after_fork);
}

bool listings_kept() {
    return the_keep != nullptr;
}

namespace posix {

std::optional<std::vector<listed_entry>> kept_listing(const std::string& folder,
                                                      const head_request& request) {
    // Counted as a read that nothing vouches for, until it is answered here or kept after it.
    if (the_keep && the_keep->recording) ++the_keep->record_misses;
    if (request.wanted) return std::nullopt;
    keep_state* k = ready_keep();
    if (!k) return std::nullopt;
    try {
        const auto it = k->by_key.find(key_of(folder, request));
        if (it == k->by_key.end()) return std::nullopt;
        kept_folder& kept = *it->second;
        if (posix::monotonic_ms() - kept.read_at_ms >= most_keep_ms || !leads_to(folder, kept)) {
            drop(*k, &kept);
            return std::nullopt;
        }
        k->kept.splice(k->kept.begin(), k->kept, it->second);
        if (!kept.used) {
            kept.used = true;
            k->paused.erase(kept.key);
        }
        std::vector<listed_entry> copy = kept.entries;  // the heads too
        if (k->recording) {
            k->record.push_back({kept.key, kept.serial});
            --k->record_misses;
        }
        return copy;
    } catch (const std::bad_alloc&) {
        // The folder is read as if nothing were kept.
        return std::nullopt;
    }
}

keep_ticket::~keep_ticket() {
    if (watch >= 0 && the_keep) end_pending(*the_keep, watch);
}

void watch_before_read(keep_ticket& ticket, int folder_fd, const std::string& folder,
                       const head_request& request) {
    keep_state* k = the_keep;
    if (request.wanted || !k || k->notify < 0 || !reports_every_change(folder_fd)) return;
    try {
        ticket.key = key_of(folder, request);
        const auto paused = k->paused.find(ticket.key);
        if (paused != k->paused.end() && paused->second.reads_left > 0) {
            --paused->second.reads_left;
            return;
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    make_room(*k, 0, 1);
    ticket.watch = take_watch(*k, folder_fd, nullptr);
    ticket.watched_at_ms = posix::monotonic_ms();
}

void keep_after_read(keep_ticket& ticket, int folder_fd, const std::string& disk_folder,
                     const std::vector<listed_entry>& entries,
                     const std::vector<below_folder>& below) {
    keep_state* k = the_keep;
    if (!ticket.armed() || !k) return;
    struct stat st;
    if (::fstat(folder_fd, &st) != 0) return;
    const std::size_t bytes = bytes_of(entries);
    if (bytes > k->most_bytes || below.size() + 1 > most_watches) return;
    // The watches, each pending until the listing is in place; the ticket's is handed over.
    std::vector<int> watches;
    try {
        watches.reserve(below.size() + 1);
        watches.push_back(ticket.watch);
        ticket.watch = -1;
        make_room(*k, bytes, below.size());
        // A sub-folder's time changes with an entry created or removed in it, which its parent's
        // watch does not report: each has a watch of its own, and its time is looked at again
        // once that watch is set, so that a change before it is seen.
        for (const below_folder& b : below) {
            const int watch = take_watch(*k, folder_fd, b.disk_name);
            if (watch < 0) return give_up(*k, watches);
            watches.push_back(watch);
            struct stat now;
            if (::fstatat(folder_fd, b.disk_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(now.st_mode) || now.st_dev != st.st_dev ||
                now.st_mtime != entries[b.entry].write_time)
                return give_up(*k, watches);
        }
        kept_list node;
        kept_folder& kept = node.emplace_back(kept_folder{.key = ticket.key,
                                                          .disk_folder = disk_folder,
                                                          .device = st.st_dev,
                                                          .inode = st.st_ino,
                                                          .read_at_ms = ticket.watched_at_ms,
                                                          .entries = entries,  // heads too
                                                          .watches = watches,
                                                          .bytes = bytes});
        // A watch may come twice (a folder mounted on another of its sub-folders as well).
        for (int watch : watches) {
            watch_users& users = k->watches.at(watch);
            users.own.reserve(users.own.size() + watches.size());
            users.below.reserve(users.below.size() + watches.size());
        }
        if (k->recording) k->record.reserve(k->record.size() + 1);
        kept.serial = k->next_serial++;
        const auto old = k->by_key.find(kept.key);
        if (old != k->by_key.end()) drop(*k, &*old->second);
        const auto placed = k->by_key.emplace(kept.key, node.begin()).first;
        // Nothing below allocates.
        k->kept.splice(k->kept.begin(), node);
        placed->second = k->kept.begin();
        for (std::size_t i = 0; i < watches.size(); ++i) {
            watch_users& users = k->watches.at(watches[i]);
            (i == 0 ? users.own : users.below).push_back(&kept);
            --users.pending;
        }
        k->bytes += bytes;
        if (k->recording) {
            k->record.push_back({kept.key, kept.serial});
            --k->record_misses;
        }
    } catch (const std::bad_alloc&) {
        give_up(*k, watches);
    }
}

}  // namespace posix

file_news watch_file(const std::string& path, file_watch& watch) {
    keep_state* k = ready_keep();
    if (!k) return file_news::unknown;
    const bool was_watched = watch.watch >= 0;
    const std::int64_t now = posix::monotonic_ms();
    // Nothing reported to the folder where the file was found as its path names it, and that
    // folder still the one watched: the file is there as it was, found the same way, and is not
    // looked up (any change to it, its removal or a rename, is an event of the folder).
    const auto quiet = [&](const std::string& folder) {
        struct stat st;
        if (!was_watched || watch.round != k->round || ::stat(folder.c_str(), &st) != 0 ||
            st.st_dev != watch.device || st.st_ino != watch.inode)
            return false;
        const auto it = k->watches.find(watch.watch);
        return it != k->watches.end() && it->second.for_file && it->second.changes == watch.seen;
    };
    const auto unchanged = [&] {
        if (now - watch.stamped_at_ms < most_keep_ms) return file_news::vouched;
        watch.stamped_at_ms = now;
        return file_news::unchanged;
    };
    try {
        if (!watch.folder.empty() && quiet(watch.folder)) return unchanged();
        // The file found as stamp_of finds it; its folder is watched, which reports the file
        // replaced as well as written.
        std::string file = to_url_path(path);
        struct stat st;
        const bool as_written = ::stat(file.c_str(), &st) == 0;
        if (!as_written) file = posix::disk_path(path);
        const std::size_t cut = file.rfind('/');
        const std::string folder =
            cut == std::string::npos ? std::string(".") : file.substr(0, cut == 0 ? 1 : cut);
        watch.folder = as_written ? folder : std::string();
        if (quiet(folder)) return unchanged();
        watch.stamped_at_ms = now;
        watch.watch = -1;
        // Watched again through the folder as opened, so that the watch and the identity are of
        // one folder.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return was_watched ? file_news::changed : file_news::unknown;
        const bool watched = reports_every_change(fd) && ::fstat(fd, &st) == 0;
        const int wd = watched ? take_watch(*k, fd, nullptr) : -1;
        ::close(fd);
        if (wd < 0) return was_watched ? file_news::changed : file_news::unknown;
        watch_users& users = k->watches[wd];
        users.for_file = true;
        --users.pending;
        watch.watch = wd;
        watch.seen = users.changes;
        watch.round = k->round;
        watch.device = static_cast<std::uint64_t>(st.st_dev);
        watch.inode = static_cast<std::uint64_t>(st.st_ino);
        return file_news::changed;
    } catch (const std::bad_alloc&) {
        watch.watch = -1;
        return file_news::changed;
    }
}

void keep_record_start() {
    keep_state* k = the_keep;
    if (!k) return;
    k->recording = true;
    k->record.clear();
    k->record_misses = 0;
}

std::optional<keep_proof> keep_record_end() {
    keep_state* k = the_keep;
    if (!k || !k->recording) return std::nullopt;
    k->recording = false;
    if (k->record_misses != 0 || k->record.empty()) return std::nullopt;
    try {
        return keep_proof{k->record};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool keep_vouches(const keep_proof& proof) {
    keep_state* k = ready_keep();
    if (!k) return false;
    const std::int64_t now = posix::monotonic_ms();
    for (const kept_mark& mark : proof.marks) {
        const auto it = k->by_key.find(mark.key);
        if (it == k->by_key.end()) return false;
        kept_folder& kept = *it->second;
        // The listing's own path, as kept_listing was asked for it: the key begins with it.
        const std::string folder = mark.key.substr(0, mark.key.find('\0'));
        if (kept.serial != mark.serial || now - kept.read_at_ms >= most_keep_ms ||
            !leads_to(folder, kept))
            return false;
        k->kept.splice(k->kept.begin(), k->kept, it->second);
        if (!kept.used) {
            kept.used = true;
            k->paused.erase(kept.key);
        }
    }
    return true;
}

void after_resident_request() {
    if (keep_state* k = the_keep) {
        k->paced_by_requests = true;
        k->news_due = true;
        k->recording = false;
    }
    posix::hand_back_heap();
}

#else

// Without inotify nothing is kept.
void keep_enable(const environment&) {}

bool listings_kept() {
    return false;
}

namespace posix {

std::optional<std::vector<listed_entry>> kept_listing(const std::string&, const head_request&) {
    return std::nullopt;
}

keep_ticket::~keep_ticket() = default;

void watch_before_read(keep_ticket&, int, const std::string&, const head_request&) {}

void keep_after_read(keep_ticket&, int, const std::string&, const std::vector<listed_entry>&,
                     const std::vector<below_folder>&) {}

}  // namespace posix

file_news watch_file(const std::string&, file_watch&) {
    return file_news::unknown;
}

void keep_record_start() {}

std::optional<keep_proof> keep_record_end() {
    return std::nullopt;
}

bool keep_vouches(const keep_proof&) {
    return false;
}

void after_resident_request() {
    posix::hand_back_heap();
}

#endif
