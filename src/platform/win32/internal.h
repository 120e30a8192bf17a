// What the files of the Win32 layer share: Windows headers, stream set-up, names, open files.
#pragma once

#ifndef _CRT_SECURE_NO_WARNINGS
#define _CRT_SECURE_NO_WARNINGS  // getenv is the runtime's own view of the environment we want
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace win32 {

// Puts standard input and output into the modes a CGI run relies on, once; whatever touches them
// in a CGI run calls it first.
void prepare_streams();

// Every text crosses into Windows through the wide functions and code page 932 on the program's
// side, never the ANSI code page, so that names and settings come out the same under every
// system locale.

// A Windows text as the program holds it: code page 932 with no best fit, and each character
// without a form there as its reference "&#N;".
std::string program_text(const wchar_t* text, std::size_t length);
// A program text for Windows; with resolve, each reference to a character outside code page 932
// stands for that character.
std::wstring wide_text(const std::string& text, bool resolve);
// Whether resolving changes the text: it holds a reference to a character outside code page 932.
bool holds_references(const std::string& text);

// Whether a path that failed to open as written may be there written otherwise: nothing has the
// name, or the name as written is longer than a name on disk may be (255 UTF-16 units), as the
// program's form of a name is where it holds references: "&#44032;" is 8 units for 1, so that 40
// Hangul syllables are 320 as written.
inline bool may_be_written_otherwise(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_FILENAME_EXCED_RANGE;
}

struct search {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool ok = false;
};

// A path as written first, then with its references as the characters they name: a name that
// really is "&#233;" is found, and so is the name with the character.
template <typename Open>
auto open_either(const std::string& path, Open open) {
    auto result = open(wide_text(path, false));
    if (!result.ok && may_be_written_otherwise(GetLastError()) && holds_references(path))
        result = open(wide_text(path, true));
    return result;
}

}  // namespace win32

struct file {
    std::FILE* stream;
};

namespace win32 {
// Opens the path only where it names a regular disk file, as text or as stored; where
// follow_links is false, the entry itself is opened (FILE_FLAG_OPEN_REPARSE_POINT) and refused
// where it is a link: a reparse point that names another entry (a symbolic link, a junction).
open_file open_checked(const std::string& path, bool text, bool follow_links = true);
}  // namespace win32
