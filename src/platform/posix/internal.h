// What the files of the POSIX layer share: the text reader, name matching, the name mapping, the
// open files and the pool of look-up threads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace posix {

// Reads a byte stream with the Windows text rules: CR LF as LF, 0x1A ends the text.
struct text_reader {
    std::FILE* stream = nullptr;
    bool ended = false;

    int get() {
        if (ended) return EOF;
        int c = std::getc(stream);
        if (c == EOF || c == 0x1A) {
            ended = true;
            return EOF;
        }
        if (c == '\r') {
            int next = std::getc(stream);
            if (next == '\n') return '\n';
            if (next != EOF) std::ungetc(next, stream);
        }
        return c;
    }
};

// Whether the first entry_name_length bytes of entry equal name without regard to ASCII case.
bool same_name(const char* entry, std::size_t entry_name_length, const std::string& name);

// A disk name as the program sees it (code page 932 where the disk name is UTF-8).
std::string shown_name(const std::string& disk);
// The disk path for a program path (backslashes, code page 932): as written, else its UTF-8
// form, else found component by component; as written where nothing matches.
std::string disk_path(const std::string& program_path);
bool exists(const std::string& path);

// Runs item(i) for every i below count, on a few threads at once where count is large enough to
// repay starting them, while the calling thread runs alongside() and then takes its share of what
// is left. Items must neither allocate nor throw; alongside may throw, and the threads are joined
// before this returns in either case. A thread that cannot be started leaves its share to the
// others, down to the calling thread alone.
void run_overlapped(std::size_t count, const std::function<void(std::size_t)>& item,
                    const std::function<void()>& alongside);

// Opens a disk path (not a program path) only where it names a regular file; -1 with errno set
// otherwise.
int open_regular_file(const char* disk_path);

}  // namespace posix

// An open file: its descriptor and a read buffer of its own. Text or binary is a matter of how
// the file is read: read_line applies the text rules.
struct file {
    int fd = -1;
    bool ended = false;  // text rules: 0x1A or the end of the file was met
    std::size_t at = 0, filled = 0;
    char buffer[16 * 1024];
};
