// Shift-JIS aware scanning, escaping and indentation of names and paths.
#include "text/sjis.h"

#include <algorithm>
#include <array>

namespace {

// What each byte begins. The program's own rule takes every byte whose high four bits are 8, 9,
// 0xE or 0xF for a lead byte; code page 932, and the browser's decoder with it, pairs only
// 0x81-0x9F and 0xE0-0xFC.
struct byte_range {
    unsigned char first, last;
    bool lead;        // by the program's rule
    bool cp932_lead;  // by the code page
};
constexpr byte_range byte_ranges[] = {
    {0x00, 0x7F, false, false},  // ASCII
    {0x80, 0x80, true, false},   // a character of its own in the code page (U+0080)
    {0x81, 0x9F, true, true},    // lead bytes of the double-byte characters
    {0xA0, 0xA0, false, false},  // no character (U+F8F0 in Windows' own table)
    {0xA1, 0xDF, false, false},  // half-width katakana
    {0xE0, 0xFC, true, true},    // lead bytes of the double-byte characters
    {0xFD, 0xFF, true, false},   // no character (U+F8F1-U+F8F3 in Windows' own table)
};

// The ranges spread over the 256 byte values once, at compile time: every scan asks per byte.
constexpr unsigned char lead_bit = 1, cp932_lead_bit = 2;
constexpr std::array<unsigned char, 256> byte_classes = [] {
    std::array<unsigned char, 256> classes{};
    for (const byte_range& range : byte_ranges)
        for (int b = range.first; b <= range.last; ++b)
            classes[static_cast<std::size_t>(b)] = static_cast<unsigned char>(
                (range.lead ? lead_bit : 0) | (range.cp932_lead ? cp932_lead_bit : 0));
    return classes;
}();

}  // namespace

bool is_lead_byte(unsigned char byte) {
    return (byte_classes[byte] & lead_bit) != 0;
}

bool is_cp932_lead(unsigned char byte) {
    return (byte_classes[byte] & cp932_lead_bit) != 0;
}

int count_backslashes(const std::string& text) {
    sjis_scan scan;
    int count = 0;
    for (unsigned char c : text)
        if (!scan.second(c) && c == '\\') ++count;
    return count;
}

// & < > ": the bytes that HTML text and attributes write as character references.
static constexpr bool html_special(char c) {
    return c == '&' || c == '<' || c == '>' || c == '"';
}

// & < > " as their character references; every other byte as it is.
static void append_html(std::string& result, char c) {
    switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        default:
            result += c;
    }
}

std::string html_attr(const std::string& text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return html_special(c); })) return text;
    std::string result;
    result.reserve(text.size() + 16);
    for (char c : text) append_html(result, c);
    return result;
}

// Whether code page 932 makes one character of this lead byte and 0x5C; after the lead bytes
// 0x82, 0x85, 0x86, 0x88, 0xEB, 0xEC, 0xEF and 0xFC a 0x5C stands for a backslash of its own.
static bool pairs_with_backslash(unsigned char lead) {
    switch (lead) {
        case 0x82:
        case 0x85:
        case 0x86:
        case 0x88:
        case 0xEB:
        case 0xEC:
        case 0xEF:
        case 0xFC:
            return false;
        default:
            return true;
    }
}

// Whether a byte after a code-page-932 lead byte is taken with it into one character, or one
// error, by the browser's decoder.
static bool cp932_pairs(unsigned char lead, unsigned char next) {
    if (next == '\\') return pairs_with_backslash(lead);
    return next >= 0x40 && next <= 0xFC && next != 0x7F;
}

// The bytes that the first walk writes as an escape that begins with a backslash.
static bool escaped_with_backslash(unsigned char c) {
    return c == '\\' || c == '\'' || c == '\t' || c == '\n' || c == '\r';
}

std::string js_escape(const std::string& text) {
    // The walk pairs bytes as the browser does: every backslash it will see is doubled, and no
    // backslash is written where the browser would take it into a character. "%" is below 0x40,
    // never part of a pair: its step can share the walk.
    std::string quoted;
    quoted.reserve(text.size() + 16);
    int lead = -1;  // a lead byte waiting for the byte after it
    auto end_lead = [&](bool backslash_follows) {
        // A lead byte that nothing completes reads as U+FFFD. Before a backslash that would
        // complete it, or at the end, where the caller may write one, it goes as that escape.
        if (backslash_follows && pairs_with_backslash(static_cast<unsigned char>(lead)))
            quoted += "\\uFFFD";
        else
            quoted += static_cast<char>(lead);
        lead = -1;
    };
    for (unsigned char c : text) {
        if (lead >= 0) {
            if (cp932_pairs(static_cast<unsigned char>(lead), c)) {
                quoted += static_cast<char>(lead);
                quoted += static_cast<char>(c);
                lead = -1;
                continue;
            }
            end_lead(escaped_with_backslash(c));
        }
        if (is_cp932_lead(c))
            lead = c;
        else if (c == '\\')
            quoted += "\\\\";
        else if (c == '\'')
            quoted += "\\x27";
        else if (c == '%')
            quoted += "%25";
        else if (c == '\t')
            quoted += "\\t";
        else if (c == '\n')
            quoted += "\\n";
        else if (c == '\r')
            quoted += "\\r";
        else
            quoted += static_cast<char>(c);
    }
    if (lead >= 0) end_lead(true);
    // A script string must hold a reference as its text, so that the form posts it back as
    // written: every "&" becomes "&amp;", as in any attribute.
    return html_attr(quoted);
}

std::string to_url_path(const std::string& text) {
    std::string result = text;
    sjis_scan scan;
    for (char& c : result)
        if (!scan.second(static_cast<unsigned char>(c)) && c == '\\') c = '/';
    return result;
}

static void append_percent(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

std::string url_escape(const std::string& text) {
    std::string result;
    sjis_scan scan;
    for (unsigned char c : text) {
        if (!scan.second(c) && (c == ' ' || c == '\''))
            append_percent(result, c);
        else
            result += static_cast<char>(c);
    }
    return result;
}

// The ASCII bytes that url_path_segment percent-encodes.
static constexpr bool reserved_in_segment(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return true;  // controls: dropped or refused by URL parsers
    switch (c) {
        case '/':   // a separator: a name holds none, so one here would be another folder
        case '\\':  // read as a slash in http addresses by browsers
        case '%':   // begins an escape
        case '?':   // begins the query
        case '#':   // begins the fragment
        case ' ':   // ends an unquoted address, and is no URL character
        case '\'':  // closes an attribute or script string between apostrophes
        case '"':   // closes the attribute
        case '&':   // begins a character reference in the attribute
        case '<':
        case '>':  // markup
            return true;
        default:
            return false;
    }
}

// The same as a table, looked up for every byte of every name on a page.
static constexpr std::array<bool, 256> segment_reserved_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = reserved_in_segment(static_cast<unsigned char>(c));
    return table;
}();

static bool segment_reserved(unsigned char c) {
    return segment_reserved_bytes[c];
}

std::string url_path_segment(const std::string& text) {
    std::string result;
    result.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t n;
        if (c == '&') {
            if (const std::size_t length = decimal_reference(text, i, n);
                length != 0 && outside_cp932(n)) {
                std::string utf8;
                append_utf8(utf8, n);
                for (unsigned char b : utf8) append_percent(result, b);
                i += length;
                continue;
            }
        }
        if (c < 0x80) {
            if (segment_reserved(c)) {
                append_percent(result, c);
                ++i;
                continue;
            }
            // A run of such bytes goes as it is, in one step.
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
                   !segment_reserved(static_cast<unsigned char>(text[end])))
                ++end;
            result.append(text, i, end - i);
            i = end;
            continue;
        }
        // The browser's Shift_JIS decoder takes the same characters as the code page.
        const std::size_t length = decode_cp932(text, i, n);
        if (length == 0) {
            append_percent(result, c);
            ++i;
        } else {
            result.append(text, i, length);
            i += length;
        }
    }
    return result;
}

std::string url_folder_path(const std::string& selected_path) {
    std::string result = "/";
    std::string component;
    sjis_scan scan;
    auto end_component = [&] {
        if (component.empty()) return;
        result += url_path_segment(component);
        result += '/';
        component.clear();
    };
    for (unsigned char c : selected_path) {
        if (!scan.second(c) && (c == '\\' || c == '/'))
            end_component();
        else
            component += static_cast<char>(c);
    }
    end_component();
    return result;
}

std::string url_address(const std::string& address) {
    std::string result;
    for (std::size_t i = 0; i < address.size();) {
        std::uint32_t n;
        const std::size_t length = decode_cp932(address, i, n);
        if (length == 1 && address[i] == '\\') {
            result += "%5C";
        } else {
            result.append(address, i, length == 0 ? 1 : length);
        }
        i += length == 0 ? 1 : length;
    }
    return result;
}

std::string html_text(const std::string& text) {
    // Most names hold none of the bytes that change.
    if (std::none_of(text.begin(), text.end(), [](char c) { return html_special(c); })) return text;
    std::string result;
    result.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::uint32_t n;
        const std::size_t length = c == '&' ? decimal_reference(text, i, n) : 0;
        if (length != 0 && shows_as_reference(n)) {
            result.append(text, i, length);
            i += length - 1;
            continue;
        }
        append_html(result, c);
    }
    return result;
}

std::string indent_text(const std::string& text, int n) {
    std::string result;
    for (int i = 0; i < n; ++i) result += "\x81\x40";
    for (int i = count_backslashes(text); i > 0; --i) result += "\x81\x40";
    return result;
}

void trim_blanks(std::string& text) {
    // The end scan steps over a lone 0xA1 without removing it: a blank found before it then cuts
    // the text there, and the 0xA1 goes with the cut.
    std::size_t end = text.size();
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(text.size()) - 1; i >= 0;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_single_blank(c)) {
            end = static_cast<std::size_t>(i);
            i -= 1;
        } else if (c == 0xA1 && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xA1) {
            end = static_cast<std::size_t>(i - 1);
            i -= 2;
        } else if (c == 0xA1) {
            i -= 1;
        } else {
            break;
        }
    }
    text.resize(end);
    std::size_t start = 0;
    while (start < text.size()) {
        if (is_single_blank(static_cast<unsigned char>(text[start])))
            start += 1;
        else if (start + 1 < text.size() && static_cast<unsigned char>(text[start]) == 0xA1 &&
                 static_cast<unsigned char>(text[start + 1]) == 0xA1)
            start += 2;
        else
            break;
    }
    text.erase(0, start);
}

bool dots_and_spaces_only(const std::string& name) {
    return !name.empty() && name.find_first_not_of(". ") == std::string::npos;
}

bool path_refused(const std::string& selected_path) {
    if (selected_path.size() > longest_selected_path) return true;
    if (selected_path.empty()) return false;
    if (selected_path[0] != '\\' && selected_path[0] != '/') return true;
    sjis_scan scan;
    std::string component;
    std::size_t rows_bytes = 0, at = 0;
    for (unsigned char c : selected_path) {
        ++at;
        if (scan.second(c)) {
            component += static_cast<char>(c);
            continue;
        }
        if (c == ':' || c == '"' || c == '<' || c == '>') return true;
        if (c == '\\' || c == '/') {
            rows_bytes += at - 1;  // the leading path that ends before this separator
            if (dots_and_spaces_only(component)) return true;
            component.clear();
        } else {
            component += static_cast<char>(c);
        }
    }
    return rows_bytes + selected_path.size() > most_path_rows_bytes ||
           dots_and_spaces_only(component);
}

std::string without_end_separators(const std::string& path) {
    std::size_t end = 0;  // just past the last byte that is no separator
    sjis_scan scan;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (scan.second(c) || (c != '\\' && c != '/')) end = i + 1;
    }
    return path.substr(0, end);
}

std::string field_escape(const std::string& text) {
    std::string result;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~')
            result += static_cast<char>(c);
        else
            append_percent(result, c);
    }
    return result;
}
