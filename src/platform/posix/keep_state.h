// What the files of a resident POSIX worker's keep share (keep.cpp, keep_watch.cpp,
// keep_vouch.cpp): the kept listings, the watches they depend on, and the one keep of the process.
#pragma once

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE)
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace posix::keep {

// A worker's watches: the user's watches (max_user_watches, 8,192 on older kernels) are shared by
// every worker and every other program of the user, and each costs the kernel about a KiB.
constexpr std::size_t most_watches = 1024;
// A listing is read again after this long, however quiet its folder: a write through a shared
// memory map changes a file's content and time without any event.
constexpr std::int64_t most_keep_ms = 60 * 1000;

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
// process that a fork starts, which must not share the kernel's queue of events (keep.cpp).
extern keep_state* the_keep;

// The watches (keep_watch.cpp).

// Local file systems whose every change, whoever makes it, passes through this kernel, and so is
// reported. Not network file systems (NFS, SMB/CIFS), whose changes made on another machine go
// unreported, nor FUSE or overlayfs, whose lower layers may change beneath them.
bool reports_every_change(int fd);
// A watch on a folder that a read under way will depend on, or -1.
int take_watch(keep_state& k, int folder_fd, const char* disk_name);
// The folder's listing no longer depends on the watch, nor a read under way on it.
void let_go(keep_state& k, int watch, const kept_folder* folder);
void end_pending(keep_state& k, int watch);
// The keep, with the kernel's news taken; none where nothing is kept.
keep_state* ready_keep();

// The kept listings (keep.cpp).

void drop(keep_state& k, kept_folder* folder);
// Drops every listing, and counts the round, so that a file watch knows its events were lost.
void drop_all(keep_state& k);
// A listing dropped by a change: where no request was answered from it, its folder's next reads
// are not kept for a while.
void changed_before_use(keep_state& k, kept_folder* folder);
// Whether the path still leads to the kept folder, found as a read would find it: a parent
// renamed, a link retargeted or a folder replaced by another of the same name reports nothing to
// the folder's own watch.
bool leads_to(const std::string& folder, const kept_folder& kept);
// A listing a request is answered from or vouched for by: the most recently used, its folder's
// pause ended.
void mark_used(keep_state& k, kept_list::iterator place);

}  // namespace posix::keep

#endif
