// Start-up and request handling: program folder, settings file, request text, fields, checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"  // path_refused, the check of a selected path

// The settings and CGI variables that the replies read, from a request's environment. A number
// setting set to what is no number in its range (0, -1, abc, 0x10, one past 64 bits) means its
// default, with a problem line naming it in problems.
settings read_settings(const environment& env, std::vector<std::string>& problems);

// The text of the program path before its last separator (backslash or slash) that is not a
// second byte; empty where there is none.
std::string program_folder(const std::string& program_path);

// The program path with everything from the last "." of its file name replaced by ".env";
// none where the file name holds no ".".
std::optional<std::string> settings_file_path(const std::string& program_path);

// Puts one settings line into an environment as NAME=VALUE.
void apply_settings_line(environment& env, std::string line);

// The settings file's lines as last read. A resident process reads the file again whenever its
// stamp changes, or has not settled yet, so that an administrator's edit counts from the next
// request, also one that sets the file's time back (cp -p, rsync -t, touch -r).
struct settings_file {
    std::optional<std::string> path;  // none where the program's file name holds no "."
    bool read = false;
    bool opened = false;
    std::optional<file_stamp> stamp;  // a settled stamp only
    // A rewrite that leaves the stamp as it was is seen where the process keeps listings,
    // through this watch.
    file_watch watch;
    std::vector<std::string> lines;
};
// A settings file's lines in the program's text: a file saved as UTF-8 (it begins with the UTF-8
// byte-order mark, or it holds bytes beyond ASCII and all of them form UTF-8) converted, the mark
// dropped; any other file as it is, in Shift-JIS.
void to_program_text(std::vector<std::string>& lines);
// Reads the file where it was not read yet or its stamp has changed, has not settled or cannot
// be taken.
void refresh_settings_file(settings_file& settings);

// CONTENT_LENGTH read as a decimal integer: leading blanks, an optional sign, then the digits up
// to the first other byte (" 19", "+19" and "19abc" are 19; "abc" is 0), through parse_decimal;
// beyond the largest 64-bit signed number it is that number. CGI gives digits alone, and every
// web server makes the variable so from a Content-Length header it has checked; this reading is
// the one the program has always had, so that a hand-made environment reads as before.
std::int64_t parse_length(const std::string& text);

// The fields of a request, each decoded ("+" as a space, "%" and two hexadecimal digits
// as that byte, the text ending at a decoded zero byte) and stripped by trim_blanks.
struct request_fields {
    std::string select_path, flag, image;
    // The order of a folder page, a search text, the JSON listing: read only where the settings
    // switch these features on.
    std::string sort, find, format;
    // The picture of a thumbnail, its density ("2": twice the size), the view of a folder
    // ("pictures"): read only where THUMBNAILS is on.
    std::string thumb, density, view;
};

// Longest field value kept. A longer one is never one that a reply can use (a selected path
// past 19,999 bytes is refused, no file name is that long, a flag is one byte), so its first
// field_capacity bytes stand for it: they lead to the same reply.
constexpr std::size_t field_capacity = 20000;

// Takes the fields out of a request text that arrives in pieces, keeping no more of it than the
// fields can use, so that memory stays the same whatever the length of a body. A field's value
// follows the first occurrence of its key ("SELECT_PATH=", "FLAG=", "IMAGE=") anywhere in the
// text ("SORT=", "FIND=", "FORMAT=", "THUMB=", "DENSITY=", "VIEW=" likewise), up to "&", a line feed, a carriage return or the
// end.
class field_finder {
  public:
    field_finder();
    void add(const char* data, std::size_t length);
    void add(const std::string& text) {
        add(text.data(), text.size());
    }
    // The fields once the whole text has been added.
    request_fields finish();

    // One value on its way: decoded and trimmed as it arrives, at most field_capacity bytes kept.
    class value_reader {
      public:
        void add(char raw);
        std::string finish();

      private:
        void decoded(unsigned char c);
        void keep(const char* data, std::size_t length);

        char escape_[2] = {};
        int escape_length_ = -1;  // -1: no "%" waiting; else how many of its digits have come
        bool cut_ = false;        // a decoded zero byte ended the value
        // The blanks at the start go as they come; a lone 0xA1 waits for the byte after it.
        bool leading_ = true, leading_a1_ = false;
        bool any_other_ = false;  // a byte that is no blank and no 0xA1 has come
        std::string kept_;        // the value up to its last such byte, leading blanks gone
        std::string run_;         // blanks and 0xA1 bytes since that byte
        bool run_counting_ = true;
        std::size_t run_a1_ = 0;  // 0xA1 bytes at the start of that run
    };

  private:
    struct field {
        const char* key;
        std::size_t matched = 0;  // bytes of the key matched so far
        bool reading = false, done = false;
        value_reader value;
    };
    field fields_[9];
};

// The fields of a whole request text.
request_fields fields_of(const std::string& request_text);

// The fields of the request, from the CGI variables and, for a POST, the request's input.
request_fields read_request_fields(const environment& env, request_input& input);

// The length of the body that the web server announced in its CONTENT_LENGTH (none where it gave
// none; a negative one as 0). Read from the server's own variables, not the settings file's: it
// says how many bytes the server sends.
std::optional<std::uint64_t> announced_body_length(const environment& server_env);

// A CGI run reads what is left of an announced body, and drops it, before it ends: a web server
// that hands the body over a socket (Apache's mod_cgid) is reset when the program closes it with
// bytes unread, and the reset can cost the browser the end of the reply, or all of it. A client
// may announce any length and send slowly or never, so the reading is bounded:
// Bytes: past anything a page of the program posts (six fields of at most field_capacity bytes,
// each byte percent-encoded as three) with room to spare, and read from a local pipe or socket in
// milliseconds. A larger rest is read to this size all the same: a client that announced more than
// it sends has sent it all.
constexpr std::uint64_t most_body_dropped = 1024 * 1024;
// Time: a browser sends a form's body with its request, so the whole of it has reached the web
// server long before; a client that sends slowly or not at all keeps the process this much longer
// at most, with the reply already written.
constexpr int most_drop_ms = 2000;
// The reading of the fields of a CGI run's body takes at most this long, counted from the start:
// a body without a line feed and a CONTENT_LENGTH that it never reaches, from a client that keeps
// its connection open, held the process until the web server closed the input. A browser sends a
// form's body with its request; a page's form posts at most six fields of 20,000 bytes, every
// byte percent-encoded as three (about 360 KB), which comes in 10 s over a link of 300 kbit/s.
// Past the bound the body ends where it stands: its fields are what came.
constexpr int most_input_ms = 10000;
// Reads and drops the rest of the body of that length, within those bounds; nothing where no
// length was announced (the input of a GET may be a pipe that a web server never closes).
void drop_rest_of_body(cgi_standard_input& input, std::optional<std::uint64_t> length);

// What the program writes to standard error when started by hand outside a web server: its
// version and the settings file it reads.
std::string by_hand_notice(const std::string& settings_path);
// Writes that notice where a CGI run was started by hand: no GATEWAY_INTERFACE, and standard
// error a terminal.
void notice_if_started_by_hand(const environment& env,
                               const std::optional<std::string>& settings_path);

// The whole request over the web server's variables: the settings file, fields and dispatch,
// the reply written to out (not flushed). Returns its status: 0, or 1 where the error page ended
// it.
// pages: where given (a resident process), the folder pages kept between its requests.
int run_request(const std::string& program_path, settings_file& settings, environment env,
                request_input& input, out_stream& out, const problem_log& log,
                kept_pages* pages = nullptr);
