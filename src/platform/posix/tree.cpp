// The tree of a folder download on POSIX, opened from the root's descriptor without following
// links: openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where Linux has it, else O_NOFOLLOW
// component by component from descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#if defined(SYS_openat2)
#define FOLDERVIEW_OPENAT2 1
#endif
#endif

#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/sjis.h"

struct tree_folder {
    int fd = -1;
    std::string disk_path;  // where it was found, for the listing's own look-ups
};

void tree_folder_closer::operator()(tree_folder* folder) const noexcept {
    if (folder->fd >= 0) ::close(folder->fd);
    delete folder;
}

namespace {

// Closes itself: a descriptor met on the way down.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int f) : fd(f) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Opens relative (disk names between slashes) from the folder open as from, with flags, without
// following a link on the way or at the end and without leaving that folder; -1 where it cannot.
int open_without_links(int from, const std::string& relative, int flags) {
#ifdef FOLDERVIEW_OPENAT2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = posix::retry_interrupted(
        [&] { return ::syscall(SYS_openat2, from, relative.c_str(), &how, sizeof how); });
    // A kernel before 5.6, or a sandbox that forbids the call: component by component.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
#endif
    descriptor at(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    if (at.fd < 0) return -1;
    std::size_t pos = 0;
    while (pos < relative.size()) {
        std::size_t slash = relative.find('/', pos);
        if (slash == std::string::npos) slash = relative.size();
        const std::string component = relative.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        if (component == "." || component == "..") return -1;  // never above where it began
        const bool last = relative.find_first_not_of('/', pos) == std::string::npos;
        const int next = posix::retry_interrupted([&] {
            return ::openat(at.fd, component.c_str(),
                            (last ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW);
        });
        if (next < 0) return -1;
        descriptor stepped(next);
        std::swap(at.fd, stepped.fd);
    }
    return at.release();
}

// An entry of the folder by its name in the program's text, opened as a regular file without
// following a link: as written, else in its disk forms, else as the name mapping finds it.
int open_entry(const tree_folder& folder, const std::string& name) {
    posix::opened o = posix::open_regular_file(name.c_str(), folder.fd, O_NOFOLLOW);
    if (o.fd >= 0 || !o.missing) return o.fd;
    for (const std::string& form : posix::disk_forms(name)) {
        o = posix::open_regular_file(form.c_str(), folder.fd, O_NOFOLLOW);
        if (o.fd >= 0 || !o.missing) return o.fd;
    }
    const std::optional<std::string> found = posix::find_component_in(folder.fd, name);
    return found ? posix::open_regular_file(found->c_str(), folder.fd, O_NOFOLLOW).fd : -1;
}

}  // namespace

open_tree_folder open_beneath(const std::string& root, const std::string& selected_path) {
    // The name mapping finds the disk path; the open then follows no link below the root on it.
    std::string root_disk = posix::disk_path(root);
    while (root_disk.size() > 1 && root_disk.back() == '/') root_disk.pop_back();
    std::string relative;
    if (!selected_path.empty()) {
        const std::string whole = posix::disk_path(root + selected_path);
        if (whole.compare(0, root_disk.size(), root_disk) != 0) return nullptr;
        relative = whole.substr(root_disk.size());
        if (!relative.empty() && relative[0] != '/' && root_disk != "/") return nullptr;
    }
    descriptor root_fd(posix::retry_interrupted(
        [&] { return ::open(root_disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (root_fd.fd < 0) return nullptr;
    open_tree_folder folder(new tree_folder);
    folder->disk_path = root_disk + relative;
    if (relative.find_first_not_of('/') == std::string::npos) {
        folder->fd = root_fd.release();
        return folder;
    }
    relative.erase(0, relative.find_first_not_of('/'));
    folder->fd = open_without_links(root_fd.fd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return folder->fd < 0 ? nullptr : std::move(folder);
}

std::optional<std::vector<listed_entry>> list_tree_folder(tree_folder& folder) {
    const int own = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::nullopt;
    ::lseek(own, 0, SEEK_SET);  // the duplicate shares its position with the held descriptor
    return posix::list_opened_folder(own, folder.disk_path, nullptr, {});
}

open_file open_tree_file(tree_folder& folder, const std::string& name) {
    return posix::file_of(open_entry(folder, name));
}
