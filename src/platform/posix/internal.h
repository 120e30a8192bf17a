// What the files of the POSIX layer share: the text reader, name matching and the name mapping.
#pragma once

#include <cstddef>
#include <cstdio>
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

// A disk name as the program sees it (code page 932 where the disk name is UTF-8, a character
// outside the code page as its reference "&#N;").
std::string shown_name(const std::string& disk);
// The disk path for a program path (backslashes, code page 932, references "&#N;"): as written,
// else its UTF-8 form, else that form with the references resolved, else found component by
// component; as written where nothing matches.
std::string disk_path(const std::string& program_path);
bool exists(const std::string& path);

}  // namespace posix

// Text or binary is a matter of how the file is read: read_line applies the text rules.
struct file {
    posix::text_reader reader;
};
