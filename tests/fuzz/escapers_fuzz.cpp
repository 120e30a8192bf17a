// Fuzz target: every escaper and text helper, each against the rule of the context it writes for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.h"
#include "page_reading.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/name_match.h"
#include "text/note_text.h"
#include "text/sjis.h"

namespace {

bool starts_with_at(const std::string& s, std::size_t at, const char* prefix) {
    return s.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A decimal reference &#N; (1-7 digits, no leading zero) at position at; its length, or 0.
std::size_t decimal_reference(const std::string& s, std::size_t at) {
    if (!starts_with_at(s, at, "&#")) return 0;
    std::size_t j = at + 2;
    while (j < s.size() && j - at - 2 < 8 && s[j] >= '0' && s[j] <= '9') ++j;
    const std::size_t digits = j - at - 2;
    if (digits < 1 || digits > 7 || s[at + 2] == '0' || j >= s.size() || s[j] != ';') return 0;
    return j + 1 - at;
}

// HTML text: no < > or double quote, and every & begins one of the four references or a
// well-formed decimal reference that the input held at the same place.
void check_html_text(const std::string& input) {
    const std::string out = html_text(input);
    std::string back;
    for (std::size_t i = 0; i < out.size();) {
        const char c = out[i];
        check(c != '<' && c != '>' && c != '"', "html_text left < > or a double quote", input);
        if (c != '&') {
            back += c;
            ++i;
            continue;
        }
        if (starts_with_at(out, i, "&amp;")) {
            back += '&';
            i += 5;
        } else if (starts_with_at(out, i, "&lt;")) {
            back += '<';
            i += 4;
        } else if (starts_with_at(out, i, "&gt;")) {
            back += '>';
            i += 4;
        } else if (starts_with_at(out, i, "&quot;")) {
            back += '"';
            i += 6;
        } else if (std::size_t n = decimal_reference(out, i)) {
            back += out.substr(i, n);
            i += n;
        } else {
            failed("html_text wrote an & that begins no reference", input);
        }
    }
    check(back == input, "html_text does not give its input back", input);
}

// The script string of a javascript: link, read as the browser reads the page, gives back
// the text as the browser reads it, and ends at its own closing apostrophe; also where a folder
// path and a name are joined by the page's backslash.
void check_js_escape(const std::string& input) {
    std::string why;
    auto call = reading::read_select_folder(
        "javascript:select_folder('" + js_escape(input) + "','0');", &why);
    if (!call) failed(("js_escape: " + why).c_str(), input);
    check(call->path == reading::decode_shift_jis(input),
          "js_escape: the script string is not the text", input);

    const std::size_t cut =
        input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
    const std::string folder = input.substr(0, cut), name = input.substr(cut);
    call = reading::read_select_folder(
        "javascript:select_folder('" + js_escape(folder) + "\\\\" + js_escape(name) + "','1');",
        &why);
    if (!call) failed(("js_escape, joined: " + why).c_str(), input);
    reading::text expected = reading::decode_shift_jis(folder);
    expected.push_back('\\');
    const reading::text tail = reading::decode_shift_jis(name);
    expected.insert(expected.end(), tail.begin(), tail.end());
    check(call->path == expected, "js_escape, joined: the script string is not folder\\name",
          input);
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes percent escapes of two upper-case hex digits; false where a "%" begins none.
bool percent_decode(const std::string& s, std::string& out) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return false;
        out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
        i += 2;
    }
    return true;
}

// What a web server receives for a segment that the browser read from the page: each character
// the page's bytes make (as the code page, which the browser's decoder follows, pairs them) as
// its UTF-8 bytes where it is not ASCII, and what percent escapes stand for as those bytes.
std::string received(const std::string& segment) {
    std::string sent;
    for (std::size_t i = 0; i < segment.size();) {
        std::uint32_t c;
        std::size_t length = decode_cp932(segment, i, c);
        if (length == 0) {
            c = 0xFFFD;
            length = 1;
        }
        append_utf8(sent, c);
        i += length;
    }
    std::string back;
    if (!percent_decode(sent, back)) return "%";  // a "%" that begins no escape
    return back;
}

// The name as the server must receive it: references to characters outside code page 932 and the
// characters of the code page as their UTF-8 bytes, any other byte as it is on disk.
std::string as_received(const std::string& held) {
    std::string out;
    for (std::size_t i = 0; i < held.size();) {
        std::uint32_t n = 0, c = 0;
        if (const std::size_t length = ::decimal_reference(held, i, n);
            length > 0 && outside_cp932(n)) {
            append_utf8(out, n);
            i += length;
        } else if (const std::size_t length = decode_cp932(held, i, c); length > 0) {
            append_utf8(out, c);
            i += length;
        } else {
            out += held[i++];
        }
    }
    return out;
}

// A path segment: read as the browser reads the page, it holds no character that ends or changes
// the path, the query, the attribute or the element, no slash and no backslash (which browsers
// take for a slash), and nothing the decoder makes an error of; the server receives the name.
void check_url_path_segment(const std::string& input) {
    const std::string out = url_path_segment(input);
    for (std::uint32_t c : reading::decode_shift_jis(out)) {
        const bool bare = c == ' ' || c == '\'' || c == '#' || c == '?' || c == '&' || c == '"' ||
                          c == '<' || c == '>' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F ||
                          c == 0x80 || c == reading::replacement;
        check(!bare, "url_path_segment left a character that changes the address", input);
    }
    check(received(out) == as_received(input), "url_path_segment: the server receives another name",
          input);
}

// A folder's address from a selected path: slashes only between components, each component
// as url_path_segment writes it.
void check_url_folder_path(const std::string& input) {
    const std::string out = url_folder_path(input);
    check(!out.empty() && out.front() == '/' && out.back() == '/',
          "url_folder_path: not between slashes", input);
    check(out.find("//") == std::string::npos, "url_folder_path wrote an empty component", input);
}

void check_url_escape(const std::string& input) {
    const std::string out = url_escape(input);
    std::string expected;
    sjis_scan scan;
    for (unsigned char c : input) {
        const bool second = scan.second(c);
        if (!second && c == ' ')
            expected += "%20";
        else if (!second && c == '\'')
            expected += "%27";
        else
            expected += static_cast<char>(c);
    }
    check(out == expected, "url_escape: not every space and apostrophe escaped, or more", input);
    check(out.find(' ') == std::string::npos && out.find('\'') == std::string::npos,
          "url_escape left a space or an apostrophe", input);
}

void check_to_url_path(const std::string& input) {
    const std::string out = to_url_path(input);
    check(out.size() == input.size(), "to_url_path changed the length", input);
    int changed = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == input[i]) continue;
        check(input[i] == '\\' && out[i] == '/', "to_url_path changed a byte that is no backslash",
              input);
        ++changed;
    }
    check(changed == count_backslashes(input), "to_url_path: not every backslash a slash", input);
    check(count_backslashes(out) == 0, "to_url_path left a backslash that counts", input);
}

bool blank_at_start(const std::string& s) {
    return !s.empty() &&
           (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s.rfind("\xA1\xA1", 0) == 0);
}

bool blank_at_end(const std::string& s) {
    if (s.empty()) return false;
    const char c = s.back();
    return c == ' ' || c == '\t' || c == '\n' ||
           (s.size() >= 2 && s.compare(s.size() - 2, 2, "\xA1\xA1") == 0);
}

// The trimmed text is a piece of the input with no blank at either end, and only blanks
// and 0xA1 bytes were cut away; trimming again changes nothing.
void check_trim_blanks(const std::string& input) {
    std::string out = input;
    trim_blanks(out);
    check(!blank_at_start(out) && !blank_at_end(out), "trim_blanks left a blank at an end", input);
    const std::size_t at = out.empty() ? 0 : input.find(out);
    check(at != std::string::npos, "trim_blanks made a text that is no piece of its input", input);
    const std::string before = input.substr(0, at), after = input.substr(at + out.size());
    auto only = [](const std::string& s, const char* allowed) {
        return s.find_first_not_of(std::string(allowed, 4)) == std::string::npos;
    };
    check(only(before, " \t\n\xA1"), "trim_blanks cut more than blanks at the start", input);
    check(only(after, " \t\n\xA1"), "trim_blanks cut more than blanks at the end", input);
    std::string again = out;
    trim_blanks(again);
    check(again == out, "trim_blanks is not done after one run", input);
}

void check_indent_text(const std::string& input) {
    const int n = input.empty() ? 0 : static_cast<signed char>(input[0]) % 4;
    const std::string out = indent_text(input, n);
    const int expected = (n > 0 ? n : 0) + count_backslashes(input);
    check(out.size() == static_cast<std::size_t>(2 * expected), "indent_text: wrong width", input);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        check(out.compare(i, 2, "\x81\x40") == 0, "indent_text wrote other than full-width spaces",
              input);
}

}  // namespace

// A JSON string: quoted, well-formed UTF-8 with no control character, every backslash one of
// the escapes JSON knows; the characters it stands for, written back in the program's text,
// give the same JSON again (code page 932 has a few pairs for one character, so the bytes may
// differ, the characters do not).
void check_json_string(const std::string& input) {
    const std::string out = json_string(input);
    check(out.size() >= 2 && out.front() == '"' && out.back() == '"', "json_string unquoted",
          input);
    std::string program_text;
    for (std::size_t i = 1; i + 1 < out.size();) {
        std::uint32_t c = 0;
        if (out[i] == '\\') {
            check(i + 2 < out.size(), "json_string ends in a backslash", input);
            const char e = out[i + 1];
            if (e == '"' || e == '\\') {
                c = static_cast<unsigned char>(e);
                i += 2;
            } else {
                check(e == 'u' && i + 6 < out.size(), "json_string wrote an unknown escape", input);
                c = static_cast<std::uint32_t>(
                    std::strtoul(out.substr(i + 2, 4).c_str(), nullptr, 16));
                check(c < 0x20 || c == 0x2028 || c == 0x2029,
                      "json_string escaped a plain character", input);
                i += 6;
            }
        } else {
            const std::size_t length = decode_utf8(out, i, c);
            check(length != 0, "json_string wrote no well-formed UTF-8", input);
            check(c >= 0x20 && c != '"' && c != 0x2028 && c != 0x2029,
                  "json_string left a character unescaped", input);
            i += length;
        }
        if (!append_cp932(program_text, c)) append_reference(program_text, c);
    }
    check(json_string(program_text) == out, "json_string's characters do not give it again", input);
}

// The search key: one unit per character at most, and a text always holds itself.
void check_search_key(const std::string& input) {
    const std::u32string key = search_key(input);
    check(key.size() <= input.size(), "search_key longer than its text", input);
    check(input.empty() || name_holds(key, key), "a text does not hold itself", input);
}

// A note's page text, whole or cut: outside its links no < > or double quote; every & one of the
// four references or a reference to a character that may show so; no control character but tab
// and line feed; every byte of 0x80 and more inside a code-page-932 character; and every link the
// one form, around an http: or https: address of address characters alone, shown as it is linked.
void check_note_html(const std::string& input) {
    static const std::string open = "<A HREF=\"", close = "</A>",
                             middle = "\" REL=\"noopener noreferrer\" TARGET=\"TEMP_DISPLAY\">";
    for (const bool cut : {false, true}) {
        const std::string out = note_html(note_characters(input, cut));
        for (std::size_t i = 0; i < out.size();) {
            const unsigned char c = static_cast<unsigned char>(out[i]);
            if (starts_with_at(out, i, open.c_str())) {
                const std::size_t end = out.find(middle, i);
                check(end != std::string::npos, "a note's link has not its one form", input);
                const std::string address = out.substr(i + open.size(), end - i - open.size());
                check(starts_with_at(ascii_lower(address), 0, "http://") ||
                          starts_with_at(ascii_lower(address), 0, "https://"),
                      "a note's link is no http: or https: address", input);
                for (unsigned char a : address)
                    check(a > 0x20 && a < 0x7F && a != '"' && a != '<' && a != '>',
                          "a note's address holds what no address holds", input);
                const std::size_t text = end + middle.size();
                check(out.compare(text, address.size() + close.size(), address + close) == 0,
                      "a note's link shows other than its address", input);
                i = text + address.size() + close.size();
                continue;
            }
            check(c != '<' && c != '>' && c != '"', "a note's text left < > or a quote", input);
            check(c >= 0x20 || c == '\t' || c == '\n', "a note's text kept a control character",
                  input);
            check(c != 0x7F, "a note's text kept DEL", input);
            if (c == '&') {
                std::uint32_t n = 0;
                const std::size_t reference = ::decimal_reference(out, i, n);
                check(starts_with_at(out, i, "&amp;") || starts_with_at(out, i, "&lt;") ||
                          starts_with_at(out, i, "&gt;") || starts_with_at(out, i, "&quot;") ||
                          (reference != 0 && (shows_as_reference(n) || n == 0xFFFD)),
                      "a note's & begins no reference it may write", input);
            }
            std::uint32_t character = 0;
            const std::size_t length = decode_cp932(out, i, character);
            check(length != 0, "a note's text holds a byte that is no character", input);
            i += length;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // Values in this program end at their first zero byte.
    input.resize(std::min(input.size(), input.find('\0')));
    check_html_text(input);
    check_js_escape(input);
    check_url_path_segment(input);
    check_url_folder_path(input);
    check_url_escape(input);
    check_to_url_path(input);
    check_trim_blanks(input);
    check_indent_text(input);
    check_json_string(input);
    check_search_key(input);
    check_note_html(input);
    return 0;
}
