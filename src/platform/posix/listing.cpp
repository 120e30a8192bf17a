// Folder listings of the POSIX layer: kinds, DOS flags, sizes, times and heads, looked up at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/listing_shared.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "text/ascii.h"
#include "text/sjis.h"

namespace {

using posix::shown_name;

// The bits of Samba's user.DOSATTRIB attribute that the listing reports, numbered as Windows
// numbers its file attributes.
constexpr unsigned long dos_hidden = 0x02;
constexpr unsigned long dos_system = 0x04;
constexpr std::size_t dos_attribute_text_bytes = 64;

// What the look-ups give for one entry; written by one look-up thread, read after they are done.
struct entry_facts {
    entry_kind kind = entry_kind::neither;
    bool hidden = false, system = false;
    bool link = false;
    bool has_time = false;
    // A regular file with other names: a write through another name is reported to that name's
    // folder, not to this one, so the folder is not kept.
    bool shared = false;
    // The entry's file system: one mounted on a sub-folder, or on a file, is another's.
    dev_t device = 0;
    std::uint64_t size = 0;
    std::int64_t write_time = 0;
};

// Where the attribute cannot be read by name (a kernel without the call, or a filter that
// refuses it), the path is read from then on.
struct attribute_reader {
    std::atomic<bool> unsupported{false};  // the file system keeps no such attributes
    std::atomic<bool> by_path{false};
};

#if defined(__linux__) && !defined(FOLDERVIEW_PORTABLE) && \
    (defined(SYS_getxattrat) || defined(__x86_64__) || defined(__aarch64__))
// The attribute read by the entry's name within its folder (getxattrat, Linux 6.13 and later),
// without the walk of the whole path that getxattr makes for each entry. The call's number is
// the same on the architectures named above.
ssize_t attribute_in_folder(int folder_fd, const char* disk_name, char* value,
                            std::size_t capacity) {
#ifdef SYS_getxattrat
    constexpr long call = SYS_getxattrat;
#else
    constexpr long call = 464;
#endif
    struct {
        std::uint64_t value;
        std::uint32_t size, flags;
    } args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(capacity), 0};
    return ::syscall(call, folder_fd, disk_name, 0, "user.DOSATTRIB", &args, sizeof args);
}
#else
ssize_t attribute_in_folder(int, const char*, char*, std::size_t) {
    errno = ENOSYS;
    return -1;
}
#endif

// The value's length, or -1 with errno.
ssize_t read_dos_attribute(int folder_fd, const std::string& folder, const char* disk_name,
                           char* value, std::size_t capacity, attribute_reader& reader) {
    if (!reader.by_path.load(std::memory_order_relaxed)) {
        const ssize_t n = attribute_in_folder(folder_fd, disk_name, value, capacity);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        reader.by_path.store(true, std::memory_order_relaxed);
    }
    // A path longer than the system takes has none.
    char path[PATH_MAX];
    const std::size_t name_length = std::strlen(disk_name);
    if (folder.size() + name_length >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(path, folder.data(), folder.size());
    std::memcpy(path + folder.size(), disk_name, name_length + 1);
    return ::getxattr(path, "user.DOSATTRIB", value, capacity);
}

// Once a file system has answered that it keeps no such attributes, it is not asked again.
unsigned long dos_attribute_bits(int folder_fd, const std::string& folder, const char* disk_name,
                                 attribute_reader& reader) {
    if (reader.unsupported.load(std::memory_order_relaxed)) return 0;
    // Samba writes "0x" and at most eight hexadecimal digits; a longer value is no such one.
    char value[dos_attribute_text_bytes];
    ssize_t n = read_dos_attribute(folder_fd, folder, disk_name, value, sizeof value - 1, reader);
    if (n < 0 && errno == ENOTSUP) reader.unsupported.store(true, std::memory_order_relaxed);
    if (n <= 2) return 0;
    value[n] = '\0';
    if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
    return std::strtoul(value + 2, nullptr, 16);
}

// The facts of one entry; read_as_file where the folder read said that it is a regular file,
// and so no link. Runs on a look-up thread: nothing here allocates.
entry_facts facts_of(int folder_fd, const std::string& folder, const char* disk_name,
                     bool read_as_file, attribute_reader& attributes) {
    entry_facts facts;
    struct stat st;
    if (::fstatat(folder_fd, disk_name, &st, 0) != 0) {
        // A link that leads nowhere.
        if (::fstatat(folder_fd, disk_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            facts.write_time = st.st_mtime;
            facts.has_time = true;
        }
        return facts;
    }
    facts.device = st.st_dev;
    if (S_ISDIR(st.st_mode)) {
        facts.kind = entry_kind::folder;
        // Only folders are asked: a walk of the tree must know which of them lead elsewhere.
        struct stat own;
        facts.link =
            ::fstatat(folder_fd, disk_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    } else if (S_ISREG(st.st_mode)) {
        facts.kind = entry_kind::file;
        // A link to a file may lead out of the root: the download leaves it out.
        struct stat own;
        facts.link = !read_as_file &&
                     ::fstatat(folder_fd, disk_name, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISLNK(own.st_mode);
    }
    if (facts.kind != entry_kind::neither) {
        const unsigned long bits = dos_attribute_bits(folder_fd, folder, disk_name, attributes);
        facts.hidden = (bits & dos_hidden) != 0;
        facts.system = (bits & dos_system) != 0;
    }
    if (S_ISREG(st.st_mode)) {
        facts.size = static_cast<std::uint64_t>(st.st_size);
        facts.shared = st.st_nlink > 1;
    }
    facts.write_time = st.st_mtime;
    facts.has_time = true;
    return facts;
}

// The path as written where it is there; the name mapping, which may read whole folders, only
// where it is not.
int open_folder(const std::string& folder, std::string& disk_folder) {
    disk_folder = folder;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && posix::may_be_written_otherwise(errno)) {
        disk_folder = posix::disk_path(folder);
        fd = ::open(disk_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

// The first step is small, so that the look-up threads start on its names while the rest of a
// large folder is read; later steps are large, so that a large folder takes few calls.
constexpr std::size_t first_read_size = 8 * 1024;
constexpr std::size_t read_block_size = 64 * 1024;

// Reads a folder's names in large steps into blocks that never move, so that the look-up threads
// can work on the names of one step while the next is read.
class folder_reader {
  public:
    explicit folder_reader(int fd) : fd_(fd) {
#ifdef FOLDERVIEW_PORTABLE
        if (fd_ >= 0) {
            const int own = ::dup(fd_);
            dir_ = own >= 0 ? ::fdopendir(own) : nullptr;
            if (!dir_ && own >= 0) {
                const int cause = errno;
                ::close(own);
                // fdopendir allocates its buffer: memory running out is the error page, not a
                // folder that cannot be read.
                if (cause == ENOMEM) {
                    ::close(fd_);
                    throw std::bad_alloc();
                }
            }
        }
#endif
    }
    ~folder_reader() {
#ifdef FOLDERVIEW_PORTABLE
        if (dir_) ::closedir(dir_);
#endif
        if (fd_ >= 0) ::close(fd_);
    }
    folder_reader(const folder_reader&) = delete;
    folder_reader& operator=(const folder_reader&) = delete;

    int fd() const {
        return fd_;
    }
    bool opened() const {
#ifdef FOLDERVIEW_PORTABLE
        return dir_ != nullptr;
#else
        return fd_ >= 0;
#endif
    }

    // Fills a block of size bytes (at most read_block_size) with the next names and calls add(name,
    // type) for each, with the entry's type as the read itself gives it (DT_REG, DT_DIR, DT_LNK,
    // DT_UNKNOWN where it does not say); false, with nothing added, at the end of the folder.
    template <typename Add>
    bool next(char* block, std::size_t size, Add add) {
#ifdef FOLDERVIEW_PORTABLE
        // Portable: readdir, each name copied into the block, since readdir may reuse its own.
        std::size_t used = 0;
        bool any = false;
        while (used + NAME_MAX + 1 <= size) {
            const dirent* e = ::readdir(dir_);
            if (!e) break;
            const std::size_t length = std::strlen(e->d_name);
            std::memcpy(block + used, e->d_name, length + 1);
#ifdef _DIRENT_HAVE_D_TYPE
            add(block + used, e->d_type);
#else
            add(block + used, DT_UNKNOWN);
#endif
            used += length + 1;
            any = true;
        }
        return any;
#else
        // Linux only: getdents64 hands many entries over in one call, straight into the block.
        const ssize_t got =
            posix::retry_interrupted([&] { return ::getdents64(fd_, block, size); });
        if (got <= 0) return false;
        for (ssize_t at = 0; at < got;) {
            auto* e = reinterpret_cast<dirent64*>(block + at);
            at += e->d_reclen;
            add(e->d_name, e->d_type);
        }
        return true;
#endif
    }

  private:
    int fd_;
#ifdef FOLDERVIEW_PORTABLE
    DIR* dir_ = nullptr;
#endif
};

// One folder entry on its way through the look-ups. Records sit in blocks that never move, so
// that the look-up threads can work on them while further blocks are read.
struct entry_record {
    const char* disk_name;  // inside a block of what the folder read gave
    entry_facts facts;
    std::unique_ptr<text_head> head;  // where wanted: the file's start, read by the look-up
    bool head_read;
    bool read_as_file;   // the folder read said that it is a regular file
    bool looked_up;      // false: a regular file that the caller does not want looked up
    unsigned char type;  // as the folder read gave it
};

// Record block k holds first_block_records << k records, so that a small folder builds only a
// few records and a large one few blocks. The look-up threads find the blocks through a table
// that never moves; its most_blocks blocks hold 2^32 - 64 records, more than any folder (or the
// 32-bit order) holds.
constexpr std::size_t first_block_records = 64;
constexpr std::size_t most_blocks = 26;

// The block of record i, and its place in that block.
struct record_place {
    std::size_t block, offset;
};
record_place place_of(std::size_t i) {
    const std::size_t block = std::bit_width(i / first_block_records + 1) - 1;
    return {block, i - first_block_records * ((std::size_t{1} << block) - 1)};
}

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Among entries whose names look alike in the program (a UTF-8 name and the same name as raw
// code page 932 bytes, or "\xC3\xA9.log" beside a file literally named "&#233;.log"), the one
// that the program's path for that name reaches: the name as written first, then its disk forms
// in their order; the first the folder gave where none is one of them.
template <typename Record>
std::uint32_t reached_entry(const std::vector<std::uint32_t>& order, std::size_t begin,
                            std::size_t end, const std::vector<std::string>& shown,
                            Record& record) {
    const std::string& name = shown[order[begin]];
    std::vector<std::string> forms{name};
    for (std::string& form : posix::disk_forms(name)) forms.push_back(std::move(form));
    for (const std::string& form : forms)
        for (std::size_t k = begin; k < end; ++k)
            if (form == record(order[k]).disk_name) return order[k];
    return order[begin];
}

// Whether the folder's own watch reports a change to every fact that the listing shows of the
// entry (a sub-folder's time aside, which a watch of its own covers): not where the entry is a
// link, whose target may change elsewhere, a file with other names, or the top of another file
// system mounted there.
bool covered_by_watch(const entry_record& r, dev_t folder_device) {
    if (!r.looked_up) return r.type == DT_REG;
    if (r.facts.device != folder_device) return false;
    if (r.type == DT_DIR) return r.facts.kind == entry_kind::folder;
    return r.type == DT_REG && r.facts.kind == entry_kind::file && !r.facts.shared;
}

// The records of one listing, in blocks that grow with the folder: a record stays where it is
// once made, so that the look-up threads work on it while the folder read adds more.
class record_blocks {
  public:
    entry_record& operator()(std::size_t i) {
        const record_place at = place_of(i);
        return blocks_[at.block][at.offset];
    }
    entry_record& add() {
        const record_place at = place_of(count_);
        if (at.offset == 0) {
            if (at.block == most_blocks) throw std::bad_alloc();
            blocks_[at.block].reset(new entry_record[first_block_records << at.block]);
        }
        return (*this)(count_++);
    }
    std::size_t size() const {
        return count_;
    }

  private:
    std::unique_ptr<entry_record[]> blocks_[most_blocks];
    std::size_t count_ = 0;
};

// The folder read in large steps, each step's entries given to the look-up threads at once. The
// records' names point into read_blocks, which the caller keeps for as long as the records.
void read_entries(folder_reader& reader, record_blocks& records, posix::lookup_pool& pool,
                  const head_request& request, std::vector<std::unique_ptr<char[]>>& read_blocks) {
    const bool want_heads = !request.extension.empty();
    for (;;) {
        const std::size_t size = read_blocks.empty() ? first_read_size : read_block_size;
        read_blocks.emplace_back(new char[size]);
        const bool more =
            reader.next(read_blocks.back().get(), size, [&](const char* name, unsigned char type) {
                if (is_dot_entry(name)) return;
                const bool is_file = type == DT_REG;
                entry_record& r = records.add();
                r.disk_name = name;
                r.head_read = false;
                r.read_as_file = is_file;
                r.type = type;
                r.looked_up = !is_file || (!request.names_only &&
                                           (!request.wanted || request.wanted(shown_name(name))));
                if (r.looked_up && want_heads && has_extension(name, request.extension))
                    r.head = std::make_unique<text_head>();
            });
        if (!more) {
            read_blocks.pop_back();
            return;
        }
        pool.publish(records.size());
    }
}

// Whether what the listing found may be kept: the folder's watch reports a change to every fact
// of every entry.
bool keepable(const posix::keep_ticket& ticket, int folder_fd, record_blocks& records) {
    struct stat folder_st;
    if (!ticket.armed() || ::fstat(folder_fd, &folder_st) != 0) return false;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (!covered_by_watch(records(i), folder_st.st_dev)) return false;
    return true;
}

listed_entry entry_of(entry_record& r, std::string name, const std::string& prefix) {
    listed_entry e;
    e.name = std::move(name);
    e.kind = r.facts.kind;
    e.hidden = r.facts.hidden;
    e.system = r.facts.system;
    e.link = r.facts.link;
    e.size = r.facts.size;
    e.has_time = r.facts.has_time;
    e.write_time = r.facts.write_time;
    if (r.head_read) {
        // The whole file, where the caller needs more than the head, is opened again through
        // the disk path that this listing found, not looked up again by name.
        if (!r.head->whole) r.head->source = prefix + r.disk_name;
        e.head = std::move(r.head);
    }
    return e;
}

// The entries in the program's order; of names that look alike, only the entry that the
// program's path for the name reaches. Where kept, the sub-folders are noted in below.
std::vector<listed_entry> entries_in_order(record_blocks& records, std::vector<std::string>& shown,
                                           const std::vector<std::uint32_t>& order,
                                           const std::string& prefix, bool keep,
                                           std::vector<posix::below_folder>& below) {
    const std::size_t count = records.size();
    std::vector<listed_entry> entries;
    entries.reserve(count);
    for (std::size_t at = 0; at < count;) {
        std::size_t end = at + 1;
        while (end < count && shown[order[end]] == shown[order[at]]) ++end;
        const std::uint32_t i =
            end - at == 1 ? order[at] : reached_entry(order, at, end, shown, records);
        at = end;
        entry_record& r = records(i);
        entries.push_back(entry_of(r, std::move(shown[i]), prefix));
        if (keep && r.facts.kind == entry_kind::folder)
            below.push_back({entries.size() - 1, r.disk_name});
    }
    return entries;
}

}  // namespace

std::optional<std::vector<listed_entry>> list_folder(const std::string& folder_path,
                                                     const head_request& request) {
    std::string folder = to_url_path(folder_path);
    if (folder.empty()) folder.assign(1, '.');
    if (std::optional<std::vector<listed_entry>> kept = posix::kept_listing(folder, request))
        return kept;
    std::string disk_folder;
    const int fd = open_folder(folder, disk_folder);
    return posix::list_opened_folder(fd, disk_folder, &folder, request);
}

std::optional<std::vector<listed_entry>> posix::list_opened_folder(int fd,
                                                                   const std::string& disk_folder,
                                                                   const std::string* keep_as,
                                                                   const head_request& request) {
    folder_reader reader(fd);
    if (!reader.opened()) return std::nullopt;
    // Before the read, so that a change during it is reported and what it found is not kept.
    posix::keep_ticket ticket;
    if (keep_as) posix::watch_before_read(ticket, fd, *keep_as, request);
    const std::string prefix = disk_folder.back() == '/' ? disk_folder : disk_folder + "/";
    const std::size_t limit = std::min(request.bytes, most_head_bytes);

    std::vector<std::unique_ptr<char[]>> read_blocks;
    record_blocks records;
    attribute_reader attributes;
    std::atomic<bool> out_of_memory{false};
    // The heads are read through the folder's descriptor by their disk names, however the folder
    // was found: no file of the listing is looked up by its path again.
    posix::lookup_pool pool([&](std::size_t i) {
        entry_record& r = records(i);
        if (!r.looked_up) {
            r.facts.kind = entry_kind::file;
            return;
        }
        r.facts = facts_of(reader.fd(), prefix, r.disk_name, r.read_as_file, attributes);
        if (!r.head || r.facts.kind != entry_kind::file || r.facts.system) return;
        const int file_fd = posix::open_regular_file(r.disk_name, reader.fd()).fd;
        if (file_fd < 0) return;
        r.head_read = posix::read_head(file_fd, limit, *r.head);
        if (!r.head_read) out_of_memory.store(true, std::memory_order_relaxed);
        ::close(file_fd);
    });
    read_entries(reader, records, pool, request, read_blocks);

    // While the look-ups go on, this thread converts the names and puts them in order.
    std::vector<std::string> shown(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) shown[i] = shown_name(records(i).disk_name);
    const std::vector<std::uint32_t> order = name_order(shown, name_ties::in_byte_order);
    pool.finish();
    if (out_of_memory.load()) throw std::bad_alloc();

    const bool keep = keepable(ticket, reader.fd(), records);
    std::vector<posix::below_folder> below;
    std::vector<listed_entry> entries =
        entries_in_order(records, shown, order, prefix, keep, below);
    if (keep) posix::keep_after_read(ticket, reader.fd(), disk_folder, entries, below);
    return entries;
}
