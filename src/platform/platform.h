// The operating-system layer, alike on every platform: listings, files, environment, I/O (the
// resident server, which uses it, is server/'s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/request_io.h"
#include "text/area_filter.h"
#include "text/picture.h"

// Paths are program paths: text in code page 932 with "&#N;" for a character outside it, a
// backslash (or a slash) between components; each platform finds the entry a path names on its
// own file system.
//
// Errors: a soft failure (nothing there, no access, not a regular file) is an absent value, a
// null handle or false, and nothing else: nothing is reported, and errno means nothing to a
// caller. Memory that runs out is std::bad_alloc, which the platform passes on, and run_request
// turns into the error page; only the keep of a resident POSIX process absorbs its own (a listing
// it cannot keep is read again) and a look-up thread hands it to its listing's caller. main
// catches none.

// Standard output of a CGI run; out_start_cgi puts the standard handles into the modes the
// stream needs and is called once, before the first byte.
void out_start_cgi();
out_sink cgi_sink();

// Standard input of a CGI run, of which no more than most bytes as stored are read: the web
// server's CONTENT_LENGTH, where it gave one, since a peer that keeps its connection for another
// request may have more. text is the reading that the fields take; the rest of the body is read as
// stored, for the bytes that the fields leave.
struct cgi_standard_input {
    request_input text;
    // The bytes taken from the input so far by either reading, counted as stored: a carriage
    // return that the text rules join to its line feed, the bytes from a 0x1A on and those read
    // ahead into a buffer all count.
    std::function<std::uint64_t()> taken;
    // Up to capacity bytes as stored, waiting no more than wait_ms for them; 0 at the end of the
    // input, on an error, where nothing came in time, or where the input is one that a person
    // types at (a terminal or console).
    std::function<std::size_t(char* buffer, std::size_t capacity, int wait_ms)> read_within;
};
// The text reading waits for the body's bytes no longer than within_ms from the call in all (but
// at a terminal or console, where a person types): past that the text ends where it stands.
cgi_standard_input cgi_input(std::uint64_t most, int within_ms);

// The process environment as the program holds texts (code page 932 on Windows).
environment process_environment();

// The C runtime's time zone, which local_time follows, set from a request's TZ entry; none
// leaves the runtime's default zone. The zone is one per process, so each request sets it.
void use_time_zone(const environment& env);

// Where a CGI run's problem lines (problem_log) go: standard error on POSIX, which Apache,
// lighttpd and nginx (through its FastCGI wrapper) put into their error logs; nowhere on Windows,
// where IIS can answer a program's standard error with an error reply of its own.
problem_log cgi_problem_log();
// Why a path does not open as a folder (folder true) or as a regular file: a short English text
// such as "No such file or directory (as user www-data)"; empty where it opens.
std::string open_problem(const std::string& path, bool folder);

// What tells that a file has changed: its last-write time, its change time (which every write,
// and every setting of the other times, moves to the moment it happened; no tool sets it back),
// size and identity, the times in the platform's own units. `cp -p`, `rsync -t --inplace` or
// `touch -r` set the last-write time back, but never the change time.
struct file_stamp {
    std::int64_t write_time = 0, change_time = 0, size = 0, identity = 0;
    // File systems keep times in steps (FAT two seconds, a kernel's clock for file times a tick),
    // so an edit within the step of the one before can leave every time as it was. A stamp whose
    // file changed less than stamp_settle_seconds before it was taken is not settled: it tells
    // nothing of the next edit, and a caller that keeps it must look at the file again.
    bool settled = false;
    bool operator==(const file_stamp&) const = default;
};
// FAT's two-second step, and a second more for a clock that stamps files a tick behind the one
// that the settling is measured by.
constexpr std::int64_t stamp_settle_seconds = 3;
// None where the path names nothing that can be read.
std::optional<file_stamp> stamp_of(const std::string& path);

// The program's own path as given on its command line, absolute where the platform allows.
std::string program_path(int argc, char** argv);

// Whether standard error is a terminal: the program was started by hand, not by a web server.
bool stderr_is_terminal();

struct file;  // an open regular file with a read buffer of its own
struct file_closer {
    void operator()(file* f) const noexcept;
};
// Closes itself. Only regular disk files open: no folder, device or pipe.
using open_file = std::unique_ptr<file, file_closer>;
// Read with the text rules: CR LF as LF, 0x1A ends the text.
open_file open_text(const std::string& path);
// Read as stored.
open_file open_binary(const std::string& path);
// Whether a regular file (a link to one counts) has this very name in the folder, as the file
// system looks names up (Windows without regard to case), with no other form of the name tried:
// one look-up, where a listing would read the whole folder. For names of plain ASCII; false says
// nothing of the name in another letter case.
bool holds_regular_file(const std::string& folder, const std::string& name);
// Text files: the next line, its line feed included; false at the end of the text.
bool read_line(file& f, std::string& line);
// Binary files: up to capacity bytes; 0 at the end.
std::size_t read_bytes(file& f, char* buffer, std::size_t capacity);
// The size of the open file.
std::uint64_t file_size(file& f);

enum class entry_kind {
    folder,
    file,     // a regular file, or a link to one
    neither,  // a device, a pipe, a socket, a link that leads nowhere
};

// The start of a text file: the first bytes as stored, with the text rules applied. Not whole
// where the file goes on after what was read.
struct text_head {
    bool whole = false;
    std::string text;
    std::string source;  // where not whole: what open_head_source opens the whole file from
};
// A head reads at most this many bytes, whatever the caller asks: a shortcut's address lies in its
// first lines, and the look-ups read into a buffer of this size without allocating.
constexpr std::size_t most_head_bytes = 4096;
// Opens as open_text does the whole file of a head, from where its listing found it: its name is
// not looked up again.
open_file open_head_source(const text_head& head);

// A head held apart from its entry, since most entries have none and a listing may hold very
// many; it copies with the entry (the head copied too), so that an entry copies by value, every
// field of it: a kept listing gives each request a copy of its own, and no field added to the
// entry can be left out of that copy.
struct entry_head : std::unique_ptr<text_head> {
    using std::unique_ptr<text_head>::unique_ptr;
    using std::unique_ptr<text_head>::operator=;
    entry_head() noexcept = default;
    entry_head(std::unique_ptr<text_head> head) noexcept
        : std::unique_ptr<text_head>(std::move(head)) {}
    entry_head(const entry_head& other)
        : std::unique_ptr<text_head>(other ? std::make_unique<text_head>(*other) : nullptr) {}
    entry_head(entry_head&&) noexcept = default;
    entry_head& operator=(const entry_head& other) {
        if (this != &other) reset(other ? new text_head(*other) : nullptr);
        return *this;
    }
    entry_head& operator=(entry_head&&) noexcept = default;
};

struct listed_entry {
    std::string name;  // in the program's text
    entry_kind kind = entry_kind::neither;
    bool hidden = false;
    bool system = false;
    // A folder that is a link or a junction: a walk of the tree does not go through it, since it
    // may lead out of the root or back up into it. A file that is a symbolic link likewise: the
    // download leaves it out.
    bool link = false;
    std::uint64_t size = 0;       // files only
    bool has_time = false;        // false where the file system gives no usable time
    std::int64_t write_time = 0;  // seconds since 1970-01-01 00:00:00 UTC
    // Files whose names end in the extension asked for: the start of the file, at most the bytes
    // asked for; absent where the file could not be read.
    entry_head head;
};

// Which files of a listing come with their heads: names ending in extension, A-Z taken as a-z.
struct head_request {
    std::string extension;  // none where empty
    std::size_t bytes = 0;  // taken as most_head_bytes where larger
    // Where set, a regular file whose name (in the program's text) it refuses comes with its name
    // and kind alone (no flags, size, time or head), and is not looked up where the folder read
    // tells its kind: a walk that shows a few names of very many looks up only those.
    std::function<bool(const std::string& name)> wanted = nullptr;
    // Where set, no regular file is looked up, as with a wanted that refuses every name; unlike
    // such a wanted, it lets a resident process keep the listing.
    bool names_only = false;
};

// The entries of one folder, without "." and "..", in the program's name order (compare_names;
// names equal there in the order the file system reports them where it keeps one, as Windows
// does, else in byte order). Of names that look alike in the program (two disk names
// shown as one), only the entry that a path with that name reaches is given. Absent where the
// folder cannot be read. The heads are read through the folder that was listed, however its path
// was written, alongside the other look-ups where the platform can.
std::optional<std::vector<listed_entry>> list_folder(const std::string& folder,
                                                     const head_request& heads = {});

// The tree of a folder download, opened so that no link is followed: what a download lists and
// reads lies inside the root, whatever is swapped for a link meanwhile. The root is opened as
// FILE_PATH gives it, links and all (the administrator's own path); below it each folder and file
// is reached from the root without following any symbolic link, junction or other reparse point.
// The folder page and the file text follow links as they always have.
struct tree_folder;
struct tree_folder_closer {
    void operator()(tree_folder* folder) const noexcept;
};
using open_tree_folder = std::unique_ptr<tree_folder, tree_folder_closer>;
// The folder at a selected path below the root ("" for the root itself), held open; null where
// it cannot be opened or any component below the root is a link.
open_tree_folder open_beneath(const std::string& root, const std::string& selected_path);
// Its entries, as list_folder gives them (no heads); absent where it cannot be read.
std::optional<std::vector<listed_entry>> list_tree_folder(tree_folder& folder);
// One of its regular files by its name in the program's text, read as stored; null where the
// entry is a link, no regular file, or cannot be opened.
open_file open_tree_file(tree_folder& folder, const std::string& name);

// Resident mode on POSIX keeps what listings found from one request to the next, each folder
// only while the kernel reports every change to it (docs/fastcgi.md); keep_enable switches that
// on, where the process environment's FOLDERVIEW_KEEP is not 0, and is called once, where
// resident mode starts, before any worker is started. Nothing is kept on Windows or in a CGI run.
void keep_enable(const environment& process_env);
// Whether this process keeps listings (keep_enable switched the keep on): a kept listing then
// answers more cheaply than a look-up of each name in the folder.
bool listings_kept();

// What a process that keeps listings knows of changes to one file (the settings file) between
// requests: unknown where it cannot tell, and the caller goes by the file's stamp alone.
// vouched: unchanged, and recently enough that its stamp need not be taken again either (a
// write through a shared memory map reports nothing, so a stamp is taken within a time bound).
enum class file_news { unknown, unchanged, vouched, changed };
// Where the last call found the file's folder watched; kept by the caller between calls.
struct file_watch {
    int watch = -1;
    std::uint64_t seen = 0, round = 0;
    std::uint64_t device = 0, inode = 0;
    // The folder as the path names it, where the file was found so: looked at alone next time.
    std::string folder;
    std::int64_t stamped_at_ms = 0;  // when the caller last took the file's stamp
};
// Whether the file at path may have changed since the call before; each call watches it again
// before the caller reads it, so that a change during that read is news at the next call.
file_news watch_file(const std::string& path, file_watch& watch);

// A reply made from listings that the keep of a resident POSIX process holds can be given again
// while the keep vouches that each of them is still current: no change reported to any folder
// it shows, each folder still the one its path leads to, each listing within its time bound.
// keep_record_start begins a record of the listings read after it; keep_record_end ends it and
// gives it where every listing so read was answered from the keep or kept after its read (none
// where one was not, or nothing is kept: on Windows, in a CGI run).
struct kept_mark {
    std::string key;       // the listing's folder and what was asked of it
    std::uint64_t serial;  // the very listing kept, never the same for two
};
struct keep_proof {
    std::vector<kept_mark> marks;
};
void keep_record_start();
std::optional<keep_proof> keep_record_end();
// Whether every listing of the record is kept as it was, after the kernel's news is taken.
bool keep_vouches(const keep_proof& proof);

// Called after each request a resident process answers: on POSIX the keep takes the kernel's news
// once at the next request (not at each of its looks within it), and a heap that a large request
// left with much memory free hands it back to the system. Nothing on Windows.
void after_resident_request();

struct local_tm {
    int year, month, day, hour, minute, second, weekday;  // month 0-11, weekday 0 = Sunday
};
// Local time of a moment, in the zone that use_time_zone set last; false where the platform
// cannot convert it.
bool local_time(std::int64_t seconds, local_tm& result);

// The write time of an open file, in seconds since 1970-01-01 00:00:00 UTC; none where the
// platform gives none.
std::optional<std::int64_t> file_write_time(file& f);

// Files the program writes: the shared thumbnail cache's entries, each written whole under a
// name of its own and then renamed over the entry's name, so that no reader sees half of one.
// write_new_file makes a file that was not there with the bytes; false where it cannot be made
// or written whole (no access, a full disk), and then nothing is left of it. replace_file renames
// a file over another, which readers that have it open keep reading; remove_file removes one.
bool write_new_file(const std::string& path, const std::string& bytes);
bool replace_file(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);
// A number of the running process that no other process running now has: for names of its own.
std::uint64_t process_number();

// The thumbnail reply's decoders and encoder (pictures.cpp of each platform: the libraries on
// POSIX, the Windows Imaging Component on Windows). decode_reduced decodes a picture whose
// header has been read and checked against the bounds, at the smallest scale its decoder offers
// that is still twice the box where it offers one (a JPEG's DCT scales), puts transparency
// over white and reduces it to the box with area_reducer; none where the bytes do not decode
// (corrupt, truncated, a variant it refuses). encode_jpeg gives the JPEG of a picture.
std::optional<rgb_picture> decode_reduced(std::string_view bytes, const picture_header& header,
                                          picture_size box);
std::optional<std::string> encode_jpeg(const rgb_picture& picture, int quality);
