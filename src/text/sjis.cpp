// Shift-JIS aware scanning, escaping and indentation of names and paths.
#include "text/sjis.h"

bool is_lead_byte(unsigned char byte) {
    return (byte >= 0x80 && byte <= 0x9F) || byte >= 0xE0;
}

int count_backslashes(const std::string& text) {
    sjis_scan scan;
    int count = 0;
    for (unsigned char c : text)
        if (!scan.second(c) && c == '\\') ++count;
    return count;
}

// Whether code page 932 has a character made of this lead byte and 0x5C. After the other lead
// bytes (0x80 0x82 0x85 0x86 0x88 0xEB 0xEC 0xEF 0xFC-0xFF) a browser reading the page as
// Shift_JIS takes the 0x5C for a backslash of its own.
static bool pairs_with_backslash(unsigned char lead) {
    switch (lead) {
        case 0x80:
        case 0x82:
        case 0x85:
        case 0x86:
        case 0x88:
        case 0xEB:
        case 0xEC:
        case 0xEF:
            return false;
        default:
            return lead < 0xFC;
    }
}

std::string js_escape(const std::string& text) {
    // "%" is below 0x40, so never a second byte: its step can share the first walk.
    std::string quoted;
    sjis_scan scan;
    unsigned char previous = 0;
    for (unsigned char c : text) {
        const unsigned char lead = previous;
        previous = c;
        if (scan.second(c)) {
            // The browser takes this 0x5C for a backslash of its own: doubled, it stands for
            // itself.
            if (c == '\\' && !pairs_with_backslash(lead)) quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c == '\\')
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
    return html_escape(quoted);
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

static bool url_path_reserved(unsigned char c) {
    switch (c) {
        case ' ':
        case '\'':
        case '%':
        case '#':
        case '?':
        case '&':
        case '"':
        case '<':
        case '>':
            return true;
        default:
            return c < 0x20 || c == 0x7F;
    }
}

std::string url_path_escape(const std::string& text) {
    std::string result;
    sjis_scan scan;
    for (unsigned char c : text) {
        if (!scan.second(c) && url_path_reserved(c))
            append_percent(result, c);
        else
            result += static_cast<char>(c);
    }
    return result;
}

std::string html_escape(const std::string& text) {
    std::string result;
    for (char c : text) {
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
    return result;
}

std::string indent_text(const std::string& text, int n) {
    std::string result;
    for (int i = 0; i < n; ++i) result += "\x81\x40";
    for (int i = count_backslashes(text); i > 0; --i) result += "\x81\x40";
    return result;
}

static bool is_single_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

void trim_blanks(std::string& text) {
    // The end scan steps over a lone 0xA1 without removing it: a blank found before it then cuts
    // the text there, and the 0xA1 goes with the cut.
    std::size_t end = text.size();
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(text.size()) - 1; i >= 0;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_single_blank(static_cast<char>(c))) {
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
        if (is_single_blank(text[start]))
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

std::string ascii_lower(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}
