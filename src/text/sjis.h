// Shift-JIS aware scanning, escaping and indentation of names and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The lead-byte rule: 0x80-0x9F and 0xE0-0xFF begin a double-byte character.
bool is_lead_byte(unsigned char byte);
// A lead byte of code page 932, as the browser's decoder reads the page: 0x81-0x9F and
// 0xE0-0xFC; 0x80 and 0xFD-0xFF stand alone there.
bool is_cp932_lead(unsigned char byte);

// Walks a text with the lead-byte rule and tells, for each position, whether the byte there is a
// second byte. A byte below 0x40 is never a second byte: no Shift-JIS character ends in one, and
// browsers and the code-page conversion read such a pair as two characters.
class sjis_scan {
  public:
    // Call once per byte, in order; true when the byte is the second byte of a character.
    bool second(unsigned char byte) {
        if (after_lead_ && byte >= 0x40) {
            after_lead_ = false;
            return true;
        }
        after_lead_ = is_lead_byte(byte);
        return false;
    }

  private:
    bool after_lead_ = false;
};

// Number of backslashes that are not second bytes: the depth of a selected path.
int count_backslashes(const std::string& text);

// A text for a JavaScript string literal between apostrophes inside a javascript: link in an HTML
// attribute, read by a browser as Shift_JIS: backslash doubled, apostrophe as \x27, tab, line
// feed and carriage return as \t \n \r (the link's URL would drop them), where the browser's
// decoder takes them for themselves, bytes paired as code page 932 pairs them (a 0x5C after 0x82,
// for one, is a backslash); a lead byte that nothing completes, where a backslash follows it or
// at the end, as \uFFFD, which is what the browser reads for it; then "%" as "%25", then & " < >
// as character references.
std::string js_escape(const std::string& text);

// Backslashes that are not second bytes become slashes.
std::string to_url_path(const std::string& text);

// For a base address that may hold percent escapes already: only space and apostrophe are encoded.
std::string url_escape(const std::string& text);

// One segment of a URL path (a file name, or one component of a folder path) inside an HTML
// attribute, written so that the web server receives the bytes of the name and nothing in it
// acts as a separator. ASCII bytes: as the table in sjis.cpp says (a backslash, which browsers
// read as a slash, included). A byte of 0x80 or more stays where the browser, reading the page
// as Shift_JIS, takes it into a character, which it sends on as that character (a code-page-932
// pair, a half-width katakana); every other such byte (a lead byte that the byte after it does
// not complete, 0x80, 0xA0, 0xFD-0xFF) is percent-encoded, so that it reaches the server as it
// is. A reference to a character outside code page 932 becomes that character's UTF-8 bytes,
// percent-encoded.
std::string url_path_segment(const std::string& text);

// The path part of a URL for the folder of a selected path, from the root of the tree: each
// component (cut at backslashes and slashes that are not second bytes; empty ones left out)
// after a slash as url_path_segment writes it, and a closing slash: "\my docs\a" gives
// "/my%20docs/a/", the empty path "/".
std::string url_folder_path(const std::string& selected_path);

// An address that a shortcut holds, for the browser to open: each 0x5C that the browser reads
// as a backslash (one that no code-page-932 character takes in), which browsers read as a slash
// in http addresses, as "%5C"; every other byte as it is. The rest of the address is the
// shortcut's own.
std::string url_address(const std::string& address);

// HTML text (a name shown on the page): a reference that shows_as_reference allows stays as it
// is; every other & and every < > " become character references. These bytes are all below
// 0x40, so no second byte is touched.
std::string html_text(const std::string& text);

// An HTML attribute value between double quotes: every & < > " as a character reference, so
// that the browser reads back exactly the text.
std::string html_attr(const std::string& text);

// n full-width spaces, then one for each backslash of text that is not a second byte.
std::string indent_text(const std::string& text, int n);

// A blank of one byte, as trim_blanks takes it: space, tab, line feed.
inline bool is_single_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
// Removes blanks (space, tab, line feed, the pair 0xA1 0xA1) at the end and then at the start.
void trim_blanks(std::string& text);

// A non-empty name made only of dots and spaces ("." "..", "...", ".. ", ". ."): depending on how
// a platform normalises a path, any of them can stand for the folder itself or its parent.
bool dots_and_spaces_only(const std::string& name);

// Whether a selected path could reach outside the root: not beginning with a separator, a
// component made only of dots and spaces ("..", but also "..." or ".. ", which some platforms
// read as a step up), a colon, double quote, "<" or ">", more than 19,999 bytes, or one whose
// leading paths come to more than most_path_rows_bytes.
bool path_refused(const std::string& selected_path);
// Each component is a path row that repeats the path up to its end and is indented by its depth,
// so the path rows cost the sum of the lengths of the path's leading paths (\a, \a\b, \a\b\c):
// the square of the path's length at worst. A path longer than the 20,000-byte field area could
// hold is refused, and so is one whose leading paths sum to more than 512 KiB, past any tree that
// people's folders make: Windows opens no path past 260 characters (MAX_PATH) through the
// functions its programs use, at most 130 components, each character at most 8 bytes (&#N;) in
// the program's text, so 270 KB at most there. The page's path rows then stay under some MB
// however the path is written, where 9,999 components of "\y" in 20 KB asked for 403 MB.
constexpr std::size_t longest_selected_path = 20000 - 1;
constexpr std::size_t most_path_rows_bytes = 512 * 1024;

// The path without the backslashes and slashes at its end that are not second bytes: a folder's
// path for a name to be joined to it ("\" of the root gives the root's "").
std::string without_end_separators(const std::string& path);

// A request field's value (SELECT_PATH) as a query string or a form body carries it: every byte
// but the ASCII letters, digits and "-" "." "_" "~" as "%" and two upper-case hexadecimal
// digits, so that the field, decoded, is exactly these bytes again.
std::string field_escape(const std::string& text);

// ---- Characters outside code page 932 -----------------------------------------------------
// The program holds names in code page 932. A character that has no code-page-932 form is held
// as a decimal reference "&#N;", the form in which a browser posts such a character from a
// Shift_JIS page. Code page 932 is taken as Windows converts it with no best fit: a character has
// a form only where those bytes convert back to the same character (so U+00A5 and U+203E have
// none, though best fit writes them as 0x5C and 0x7E), and only where the lead-byte rule reads
// the form as one character (so U+0080 and U+F8F0-U+F8F3, single bytes 0x80, 0xA0, 0xFD-0xFF of
// the code page, have none either).

// Whether the character has a code-page-932 form.
bool cp932_holds(std::uint32_t character);
// Appends the code-page-932 form of the character; false, with nothing appended, where it has
// none.
bool append_cp932(std::string& text, std::uint32_t character);
// The character that begins at text[at] in code page 932 and its length in bytes; 0 where the
// bytes there are no character of the code page.
std::size_t decode_cp932(const std::string& text, std::size_t at, std::uint32_t& character);

// The character of the well-formed UTF-8 sequence at text[at] and its length; 0 where there is
// none (overlong forms, surrogates and values beyond U+10FFFF are not well-formed).
std::size_t decode_utf8(const std::string& text, std::size_t at, std::uint32_t& character);
void append_utf8(std::string& text, std::uint32_t character);
// Whether the whole text is well-formed UTF-8.
bool is_utf8(const std::string& text);
// A well-formed UTF-8 text in the program's text: each character in code page 932, or as its
// reference "&#N;" where it has no form there.
std::string program_text_of_utf8(const std::string& text);

// The length of the reference "&#N;" at text[at] (N of 1 to 7 decimal digits without a leading
// zero) and its N; 0 where none begins there.
std::size_t decimal_reference(const std::string& text, std::size_t at, std::uint32_t& n);
// Appends "&#N;".
void append_reference(std::string& text, std::uint32_t character);
// Whether N is a character outside code page 932: a Unicode scalar value (no surrogate, at most
// U+10FFFF) without a code-page-932 form. Only a reference to such a character names one; any
// other reference is ordinary text.
bool outside_cp932(std::uint32_t n);
// Whether a reference to N may go into a page as it is, for the browser to show the character:
// outside code page 932, and none of the characters that could end a string or a line of the
// page's script or hide in it: control characters (C0, DEL, C1), U+2028, U+2029, U+FEFF and the
// noncharacters (U+FDD0-U+FDEF and the last two of every plane).
bool shows_as_reference(std::uint32_t n);
