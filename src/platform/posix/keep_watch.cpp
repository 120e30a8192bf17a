// The keep's watches and the kernel's news: inotify watches on kept folders, their sub-folders
// and the settings file's folder, and the events that drop what depends on them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>

#include "platform/posix/internal.h"

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE)
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>

#include "platform/posix/keep_state.h"

using namespace posix::keep;

namespace {

// Events are read in steps of this size: a few hundred events.
constexpr std::size_t event_buffer_size = 16 * 1024;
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

void forget_if_unused(keep_state& k, std::unordered_map<int, watch_users>::iterator it) {
    const watch_users& users = it->second;
    if (!users.own.empty() || !users.below.empty() || users.pending > 0 || users.for_file) return;
    ::inotify_rm_watch(k.notify, it->first);
    k.watches.erase(it);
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

}  // namespace

namespace posix::keep {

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

}  // namespace posix::keep

#endif
