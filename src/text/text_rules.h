// The Windows runtime's text reading rules (CR LF as LF, 0x1A ends the text), for every reader
// that applies them itself: POSIX files and standard input, the Windows CGI input, FastCGI input.
#pragma once

#include <cstddef>
#include <cstring>

// The runtime's end-of-text marker (Ctrl-Z): text read with the rules ends at the first one, and
// the bytes after it are never read.
constexpr unsigned char end_of_text = 0x1A;

// Whether text read with the rules from these bytes ends at the marker within them, so that
// nothing after them belongs to it.
inline bool ends_at_marker(const char* bytes, std::size_t length) {
    return std::memchr(bytes, end_of_text, length) != nullptr;
}

// The next byte of a buffered reader with the text rules: CR LF arrives as LF, a carriage
// return before anything else stays, the marker ends the text. -1 at the end. The reader holds
// ended, buffer, at and filled; refill(reader) fills an empty buffer from its start and is false at
// the end or on an error.
template <typename Reader, typename Refill>
int text_rules_get(Reader& r, Refill refill) {
    if (r.ended) return -1;
    if (r.at == r.filled && !refill(r)) {
        r.ended = true;
        return -1;
    }
    const unsigned char c = static_cast<unsigned char>(r.buffer[r.at++]);
    if (c == end_of_text) {
        r.ended = true;
        return -1;
    }
    if (c == '\r') {
        if (r.at == r.filled && !refill(r)) return c;  // the end comes with the next call
        if (r.buffer[r.at] == '\n') {
            ++r.at;
            return '\n';
        }
    }
    return c;
}
