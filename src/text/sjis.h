// Shift-JIS aware scanning, escaping and indentation of names and paths.
#pragma once

#include <string>

// The lead-byte rule: 0x80-0x9F and 0xE0-0xFF begin a double-byte character.
bool is_lead_byte(unsigned char byte);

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

// For names and paths placed in a URL: space, apostrophe, % # ? & " < >, 0x00-0x1F and 0x7F are
// percent-encoded (not as second bytes); slashes and non-ASCII bytes stay.
std::string url_path_escape(const std::string& text);

// For names written as HTML text: & < > " as character references. These bytes are all below
// 0x40, so no second byte is touched.
std::string html_escape(const std::string& text);

// n full-width spaces, then one for each backslash of text that is not a second byte.
std::string indent_text(const std::string& text, int n);

// Removes blanks (space, tab, line feed, the pair 0xA1 0xA1) at the end and then at the start.
void trim_blanks(std::string& text);

// A non-empty name made only of dots and spaces ("." "..", "...", ".. ", ". ."): depending on how
// a platform normalises a path, any of them can stand for the folder itself or its parent.
bool dots_and_spaces_only(const std::string& name);

// Letters A-Z as a-z, everything else unchanged.
std::string ascii_lower(const std::string& text);
