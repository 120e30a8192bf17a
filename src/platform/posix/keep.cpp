// The listings a resident worker keeps between requests and their bound: a folder is kept only
// while the kernel reports every change to it (keep_watch.cpp), and dropped the moment it reports
// one; the least recently used dropped first beyond the bound.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "platform/posix/keep_state.h"

namespace posix::keep {

keep_state* the_keep = nullptr;

}  // namespace posix::keep

using namespace posix::keep;

namespace {

// A worker keeps listings of at most this much (an estimate of the heap they hold) unless
// FOLDERVIEW_KEEP names another amount in KiB: a folder of 100,000 files is kept whole, and a
// worker that lists such a folder holds as much for that request anyway.
constexpr long default_keep_kib = 16 * 1024;
// The most FOLDERVIEW_KEEP takes: 4 GiB.
constexpr long most_keep_kib = 4L * 1024 * 1024;
// What malloc adds to each block, and what a kept folder costs beside its entries (its key, its
// path, its places in the tables), for the estimate of what the keep holds.
constexpr std::size_t block_overhead = 16;
constexpr std::size_t folder_overhead = 512;
// A folder that changes before its kept listing has answered a single request costs the keep its
// watches and its copy for nothing: its next reads are not kept, twice as many after each such
// change in a row, up to this many, so that a folder that changes all the time costs about what
// it costs with no keep. A read answered from the keep ends the pause.
constexpr int most_unkept_reads = 64;
// The folders so paused that are remembered: beyond it the record starts again, which only
// keeps a folder sooner than its pause says.
constexpr std::size_t most_paused_folders = 4096;

}  // namespace

namespace posix::keep {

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

void mark_used(keep_state& k, kept_list::iterator place) {
    k.kept.splice(k.kept.begin(), k.kept, place);
    kept_folder& kept = *place;
    if (!kept.used) {
        kept.used = true;
        k.paused.erase(kept.key);
    }
}

}  // namespace posix::keep

namespace {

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

// A sub-folder's time changes with an entry created or removed in it, which its parent's watch
// does not report: each has a watch of its own (added to watches, reserved for them all), and its
// time is looked at again once that watch is set, so that a change before it is seen. False where
// a watch cannot be set or a sub-folder is no longer as listed.
bool watch_below(keep_state& k, int folder_fd, const struct stat& st,
                 const std::vector<listed_entry>& entries,
                 const std::vector<posix::below_folder>& below, std::vector<int>& watches) {
    for (const posix::below_folder& b : below) {
        const int watch = take_watch(k, folder_fd, b.disk_name);
        if (watch < 0) return false;
        watches.push_back(watch);
        struct stat now;
        if (::fstatat(folder_fd, b.disk_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(now.st_mode) || now.st_dev != st.st_dev ||
            now.st_mtime != entries[b.entry].write_time)
            return false;
    }
    return true;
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
        mark_used(*k, it->second);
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
        if (!watch_below(*k, folder_fd, st, entries, below, watches)) return give_up(*k, watches);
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

#endif
