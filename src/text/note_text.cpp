// A folder's note: its bytes read as characters, and those characters as the text of a page.
#include "text/note_text.h"

#include <cstdint>
#include <string_view>

#include "text/sjis.h"

namespace {

constexpr char32_t replacement_character = 0xFFFD;
constexpr char utf8_bom[] = "\xEF\xBB\xBF";

// The length of the bytes without a UTF-8 sequence that begins within the last three bytes and
// does not end before the end: what a cut leaves of the character it split.
std::size_t without_split_utf8(const std::string& bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
        if (c < 0x80) return size;
        if (c >= 0xC0) {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return length > back ? size - back : size;
        }
    }
    return size;
}

// The length of the bytes without a Shift-JIS lead byte at the end that a cut left alone.
std::size_t without_split_sjis(const std::string& bytes) {
    sjis_scan scan;
    bool lead_last = false;
    for (unsigned char c : bytes) lead_last = !scan.second(c) && is_cp932_lead(c);
    return lead_last ? bytes.size() - 1 : bytes.size();
}

// Whether the first size bytes read as UTF-8, by the settings file's rule.
bool reads_as_utf8(const std::string& bytes, std::size_t size) {
    if (bytes.starts_with(utf8_bom)) return true;
    bool beyond_ascii = false;
    std::uint32_t c = 0;
    for (std::size_t at = 0; at < size;) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        beyond_ascii = true;
        const std::size_t length = decode_utf8(bytes, at, c);
        if (length == 0 || at + length > size) return false;
        at += length;
    }
    return beyond_ascii;
}

// Appends a character with the line-end and control-character rules.
void keep_character(std::u32string& text, char32_t c, bool& after_cr) {
    const bool was_cr = after_cr;
    after_cr = c == U'\r';
    if (c == U'\r') {
        text += U'\n';
        return;
    }
    if (c == U'\n') {
        if (!was_cr) text += U'\n';
        return;
    }
    if ((c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F)) return;
    text += c;
}

bool ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The characters an address holds (RFC 3986's unreserved, reserved and "%"), ASCII only.
bool address_character(char32_t c) {
    if (ascii_alnum(c)) return true;
    for (char r : std::string_view("-._~:/?#[]@!$&'()*+,;=%"))
        if (c == static_cast<char32_t>(r)) return true;
    return false;
}

// Whether the characters at `at` begin with the ASCII text, any ASCII case.
bool begins_with(const std::u32string& text, std::size_t at, std::string_view ascii) {
    if (text.size() - at < ascii.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        char32_t c = text[at + i];
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        if (c != static_cast<char32_t>(ascii[i])) return false;
    }
    return true;
}

// The length of the address that begins at `at`; 0 where none does.
std::size_t address_length(const std::u32string& text, std::size_t at) {
    if (at > 0 && ascii_alnum(text[at - 1])) return 0;
    std::size_t scheme = begins_with(text, at, "https://")  ? 8
                         : begins_with(text, at, "http://") ? 7
                                                            : 0;
    if (scheme == 0) return 0;
    std::size_t end = at + scheme;
    while (end < text.size() && address_character(text[end])) ++end;
    // Closing punctuation belongs to the sentence; a ")" to it where the address opened none.
    while (end > at + scheme) {
        const char32_t last = text[end - 1];
        if (std::u32string_view(U".,;:!?'").find(last) != std::u32string_view::npos) {
            --end;
            continue;
        }
        if (last == U')') {
            std::size_t open = 0, close = 0;
            for (std::size_t i = at; i < end; ++i) {
                open += text[i] == U'(';
                close += text[i] == U')';
            }
            if (close > open) {
                --end;
                continue;
            }
        }
        break;
    }
    return end > at + scheme ? end - at : 0;
}

void append_html(std::string& html, char32_t c) {
    switch (c) {
        case U'&':
            html += "&amp;";
            return;
        case U'<':
            html += "&lt;";
            return;
        case U'>':
            html += "&gt;";
            return;
        case U'"':
            html += "&quot;";
            return;
        default:
            break;
    }
    if (append_cp932(html, c)) return;
    append_reference(html, shows_as_reference(c) ? c : replacement_character);
}

}  // namespace

std::u32string note_characters(const std::string& bytes, bool cut) {
    std::u32string text;
    text.reserve(bytes.size());
    bool after_cr = false;
    std::uint32_t c = 0;
    // The bytes are read where they lie, up to the end that the cut leaves: no copy of a note.
    const std::size_t utf8_size = cut ? without_split_utf8(bytes) : bytes.size();
    if (reads_as_utf8(bytes, utf8_size)) {
        std::size_t at = bytes.starts_with(utf8_bom) ? sizeof utf8_bom - 1 : 0;
        while (at < utf8_size) {
            std::size_t length = decode_utf8(bytes, at, c);
            if (at + length > utf8_size)
                length = 0;  // a sequence the byte-order mark's rule let in
            keep_character(text, length == 0 ? replacement_character : c, after_cr);
            at += length == 0 ? 1 : length;
        }
        return text;
    }
    const std::size_t size = cut ? without_split_sjis(bytes) : bytes.size();
    for (std::size_t at = 0; at < size;) {
        std::size_t length = decode_cp932(bytes, at, c);
        if (at + length > size) length = 0;
        keep_character(text, length == 0 ? replacement_character : c, after_cr);
        at += length == 0 ? 1 : length;
    }
    return text;
}

std::string note_html(const std::u32string& characters) {
    std::string html;
    html.reserve(characters.size() * 2);
    for (std::size_t at = 0; at < characters.size();) {
        if (const std::size_t length = address_length(characters, at)) {
            std::string address;
            for (std::size_t i = at; i < at + length; ++i) append_html(address, characters[i]);
            html += "<A HREF=\"" + address +
                    "\" REL=\"noopener noreferrer\" TARGET=\"TEMP_DISPLAY\">" + address + "</A>";
            at += length;
            continue;
        }
        append_html(html, characters[at++]);
    }
    return html;
}
