// What the keep vouches for: the record of the kept listings a page was made from and whether
// they are still current, the settings file's watch (watch_file), and what follows each request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE)
#include "platform/posix/keep_state.h"

using namespace posix::keep;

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
        mark_used(*k, it->second);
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
