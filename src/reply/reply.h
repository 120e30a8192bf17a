// The replies: headers, error page, directory scan, folder page, file rows, icon and file text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

// The bounds of the search and of the folder download where the settings name none, and the
// most an icon's keeping time may be.
// Entries a search looks at before it stops: a tree of this size is listed in well under a second
// on a local disk, and a share far larger is better searched from a narrower folder.
constexpr std::uint64_t default_search_max_visited = 200000;
// Results a search shows: more than a page can usefully hold, few enough that the page stays
// small.
constexpr std::uint64_t default_search_max_results = 1000;
// Entries and file bytes a download may hold: a shared server's folder of this size streams in
// minutes, and the entry table stays some ten megabytes.
constexpr std::uint64_t default_zip_max_entries = 100000;
constexpr std::uint64_t default_zip_max_bytes = std::uint64_t{16} << 30;
// The longest keeping time that HTTP/1.1 caches are asked to honour (RFC 9111 suggests no more
// than a year).
constexpr std::uint64_t longest_icon_max_age = 365ULL * 24 * 60 * 60;
// The thumbnails' long side: a grid's cell on a phone or a laptop, and twice it on a
// high-density screen.
constexpr std::uint32_t default_thumb_size = 160;
// Beyond this a thumbnail is a picture of its own, which FILE_URL serves as it is.
constexpr std::uint32_t largest_thumb_size = 1024;
// How long a browser keeps a thumbnail before it asks again (and gets a 304 where the picture
// has not changed): a day.
constexpr std::uint64_t default_thumb_max_age = 24 * 60 * 60;
// Pictures over this many pixels, or files over this many bytes, are not decoded: a camera's
// picture is some 12 to 50 megapixels and some tens of MiB at most, and a header that claims
// more is as likely a decompression bomb.
constexpr std::uint64_t default_thumb_max_pixels = 100'000'000;
constexpr std::uint64_t default_thumb_max_bytes = std::uint64_t{64} << 20;
// The shared thumbnail cache's bytes: some 25,000 thumbnails of 160 pixels.
constexpr std::uint64_t default_thumb_cache_max_bytes = std::uint64_t{256} << 20;
// The bytes of a folder's note that the page shows where NOTES_MAX_BYTES names no other bound:
// a long README in full, and a page that stays small where a note is a large file.
constexpr std::uint64_t default_notes_max_bytes = 64 * 1024;
// The most NOTES_MAX_BYTES may ask for: the note is read whole into memory, and a page with
// more text above its rows than this is a document, better opened as one.
constexpr std::uint64_t most_notes_max_bytes = 4 * 1024 * 1024;

// The settings and CGI variables the replies read, each in what it means, which the request
// handling reads from the environment once the settings file is loaded (read_settings, the one
// place that parses them) and hands to every reply. A text setting keeps absent apart from
// empty; a feature is on where its line says exactly "1"; a bound is a positive decimal number
// (text/decimal), else its default; a new setting is a field here and a line in read_settings.
struct settings {
    std::optional<std::string> file_path;
    std::optional<std::string> file_url;
    std::optional<std::string> root_name;
    std::optional<std::string> background;
    std::optional<std::string> bgcolor;
    std::optional<std::string> current_directory;
    std::optional<std::string> script_name;
    // SORT_LINKS, SEARCH, JSON_LISTING, ZIP_DOWNLOAD.
    bool sort_links = false, search = false, json_listing = false, zip_download = false;
    std::uint64_t search_max_visited = default_search_max_visited;  // SEARCH_MAX_VISITED
    std::uint64_t search_max_results = default_search_max_results;  // SEARCH_MAX_RESULTS
    bool zip_names_cp932 = false;                                   // ZIP_NAMES=932
    std::uint64_t zip_max_entries = default_zip_max_entries;        // ZIP_MAX_ENTRIES
    std::uint64_t zip_max_bytes = default_zip_max_bytes;            // ZIP_MAX_BYTES
    // ICON_MAX_AGE: seconds a browser may keep an icon, 0 to longest_icon_max_age; none where the
    // setting is absent or no such number.
    std::optional<std::uint64_t> icon_max_age;
    // TEXT_CHARSET: the character set that the file-text reply declares; none where absent (the
    // reply checks the name, where it writes it).
    std::optional<std::string> text_charset;
    // THUMBNAILS: the picture view of a folder and the thumbnail reply.
    bool thumbnails = false;
    std::uint32_t thumb_size = default_thumb_size;              // THUMB_SIZE
    std::uint64_t thumb_max_age = default_thumb_max_age;        // THUMB_MAX_AGE, up to a year
    std::uint64_t thumb_max_pixels = default_thumb_max_pixels;  // THUMB_MAX_PIXELS
    std::uint64_t thumb_max_bytes = default_thumb_max_bytes;    // THUMB_MAX_BYTES
    std::optional<std::string> thumb_cache;                     // THUMB_CACHE: a folder
    std::uint64_t thumb_cache_max_bytes = default_thumb_cache_max_bytes;  // THUMB_CACHE_MAX_BYTES
    // HIDE: wildcard patterns ("*", "?") of the names that every view leaves out, as
    // wildcard_units; none where absent. A list setting is cut at ";", each item trimmed of
    // blanks, empty items dropped.
    std::vector<std::u32string> hide;
    // NOTES: the names of the note files a folder page shows above its rows, the first found
    // first; none where absent (no note is looked for).
    std::vector<std::string> notes;
    // NOTES_MAX_BYTES: the bytes of a note read, at most most_notes_max_bytes.
    std::uint64_t notes_max_bytes = default_notes_max_bytes;
    bool operator==(const settings&) const = default;
};
// Whether FILE_PATH names a root folder: an empty one before a path would name the root of the
// disk, and any file by its absolute path. A reply that reads the tree without one writes the
// error page.
bool has_root(const settings& site);

// What a reply works from, passed explicitly to each: nothing of one request is kept for the
// next.
struct request_context {
    environment env;  // the web server's variables with the settings file's lines over them
    settings site;    // read from env once the settings file is applied
    out_stream& out;
    // The request asks for the JSON listing: an error that ends it is answered in JSON.
    bool json = false;
    // An error that did not end the request (the settings file could not be opened). An HTML
    // reply follows its error page; a JSON reply carries it as "warning".
    std::optional<std::string> warning;
    problem_log log = {};  // empty: the request's problems are written nowhere
};
// Writes a problem line where the request has a log: what the reply alone does not tell. A line
// longer than longest_problem_line is cut, and ends in problem_line_cut.
void report(const request_context& rq, const std::string& line);
// A problem line names a path or a setting, as JSON text: 4 KiB holds a path that the disk takes
// in one call (PATH_MAX, 4,096 bytes) unless it is mostly escapes, and keeps what one request can
// write into the web server's error log to that, where a selected path alone could be 70 KB.
constexpr std::size_t longest_problem_line = 4096;
constexpr char problem_line_cut[] = " ... (line cut)";
// The line as report writes it: at most longest_problem_line bytes, cut at a character.
std::string bounded_problem_line(const std::string& line);

// The messages of the error page, in Shift-JIS.
// 環境設定定義ファイルが読込めませんでした
inline const std::string message_settings_unnamed =
    "\x8A\xC2\x8B\xAB\x90\xDD\x92\xE8\x92\xE8\x8B\x60\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x93"
    "\xC7\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD";
// ファイルが開けません[%s]
std::string message_settings_unopened(const std::string& path);
// ファイルが開けませんでした。
inline const std::string message_file_unopened =
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x8A\x4A\x82\xAF\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82"
    "\xB5\x82\xBD\x81\x42";
// メモリ領域が確保できませんでした。
inline const std::string message_no_memory =
    "\x83\x81\x83\x82\x83\x8A\x97\xCC\x88\xE6\x82\xAA\x8A\x6D\x95\xDB\x82\xC5\x82\xAB\x82\xDC\x82"
    "\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81\x42";

// The header of every HTML reply: folder page, search page and error page. It names the
// character set because a browser left to guess reads a page whose names hold bytes that are no
// Shift-JIS (POSIX names that are not UTF-8) as windows-1252, and then shows the names garbled and
// sends their links elsewhere.
inline constexpr char html_header[] = "Content-type: text/html; charset=Shift_JIS\n\n";

// Writes indent_text (the indentation of a row).
void print_indent(out_stream& out, const std::string& text, int n);

void print_error_page(out_stream& out, const std::string& message);
// The header of every JSON reply.
inline constexpr char json_header[] = "Content-type: application/json; charset=utf-8\n\n";
// The error page's JSON form, for a request that asks for JSON: the header and
// {"error":"message"}, the message in UTF-8, with "warning" beside it where the request has one.
void print_json_error(const request_context& rq, const std::string& message);
// The JSON form of the error page for memory that ran out: nothing is built for it.
void print_json_no_memory(out_stream& out);
// How a request ends early, the one way the replies use: fail writes the error page (its JSON
// form where the request asks for JSON) and throws request_failed, which the request's boundary
// (run_request) catches and turns into status 1 (the exit status of a CGI run, the application
// status of a FastCGI request). Nothing else throws it, and nothing between catches it, so
// resources on the way must close themselves.
struct request_failed {};
[[noreturn]] void fail(const request_context& rq, const std::string& message);
// Ends a reply whose body has begun where it stands, shorter than its Content-Length says, so
// that the browser reports a failed download: no error page can follow a body.
[[noreturn]] void end_reply_early(out_stream& out);
// The error page of a reply that reads the tree where FILE_PATH names no root, with its problem
// line.
[[noreturn]] void fail_without_root(const request_context& rq);

struct folder_entry {
    std::string name;
    bool has_time = false;  // for the date order and the JSON listing
    std::int64_t write_time = 0;
};

struct file_entry {
    std::string name;
    bool has_time = false;
    std::int64_t write_time = 0;  // seconds since 1970-01-01 00:00:00 UTC
    std::uint64_t size = 0;       // the whole size: a 3 GiB file shows 3221225472
    // A shortcut's start where the scan could read it with the listing.
    std::unique_ptr<text_head> shortcut_head;
    bool hidden = false, link = false;  // as listed, for the folder's note
};

// Shortcut files, and how much of each the scan reads with the listing: most shortcuts are a few
// hundred bytes, and one whose address lies further on is read again in full.
inline constexpr char shortcut_extension[] = ".url";
constexpr std::size_t shortcut_head_bytes = 2048;
static_assert(shortcut_head_bytes <= most_head_bytes, "a head reads no more than this");

// The 25-byte local date text of a file time, as "Wed Jan 02 03:04:05 2013\n".
std::string date_text(bool has_time, std::int64_t seconds);

// ---- What every view leaves out ------------------------------------------------------------
// One rule for every view of the tree (folder page, JSON listing, search, folder download, the
// file-text reply, and any view that lists a folder or opens a file of it): a system entry, as
// the listings always have, and an entry whose name HIDE names. left_out is asked of every
// listed entry; path_left_out of every selected path a reply reads, so that what no listing
// shows cannot be opened by its path either. It is no access control: the web server serves the
// same files under FILE_URL.

// Whether a name as shown matches one of the HIDE patterns (wildcard_match).
bool hidden_by_pattern(const settings& site, const std::string& name);
// Whether a view leaves a listed entry out: system, or hidden_by_pattern.
bool left_out(const settings& site, const listed_entry& entry);
// Whether a selected path goes through (or ends in) a name that hidden_by_pattern names.
bool path_left_out(const settings& site, const std::string& selected_path);

// The sub-folders and the files of a selected folder (none that left_out leaves out), from one
// listing, each in the program's name order (compare_names, then bytes). Both empty, and false,
// where the folder cannot be read or path_left_out leaves it out.
bool scan_folder(const settings& site, const std::string& selected_path,
                 std::vector<folder_entry>& folders, std::vector<file_entry>& files);
// A listed folder or file as a page's rows take it, its name and head moved out of the entry.
folder_entry folder_entry_of(listed_entry& e);
file_entry file_entry_of(listed_entry& e);
// The problem line of a selected folder that could not be read: FILE_PATH itself where that is
// what fails, else the folder below it (or HIDE, where that leaves it out).
void report_unread_folder(const request_context& rq, const std::string& selected_path);

// Whether an entry's name can be gone into as one component of a path: a name on POSIX may hold
// a backslash or be made of dots ("x\\..\\.."), which a path would read as steps out of the
// folder.
bool one_component(const std::string& name);
// The selected path of an entry of a folder: the folder's path without the separators at its
// end (the root may be written "\"), a backslash, the name.
std::string entry_path(const std::string& folder_path, const std::string& name);

// ---- Sorting, search and the JSON listing: each is off unless its setting is "1" ----------

enum class sort_key { name, date, size };
struct sort_order {
    sort_key key = sort_key::name;
    bool reversed = false;
    bool operator==(const sort_order&) const = default;
};
// The SORT field: "name", "date" or "size", without regard to ASCII case, with a "-" before it
// for the reverse order; any other value, the empty one included, is the name order.
sort_order parse_sort(const std::string& field);
// The field's value for an order; empty for the name order, which is the default.
std::string sort_field(sort_order order);
// Folders stay before files, as the page shows them; ties keep the name order. Folders have no
// size: the size order leaves them in name order (reversed with it).
void sort_entries(sort_order order, std::vector<folder_entry>& folders,
                  std::vector<file_entry>& files);
// The row of sort links (name, date, size): each posts the folder again with its order, and the
// link of the order in use posts the reverse.
void print_sort_row(out_stream& out, const std::string& selected_path, sort_order order);

// What a request asks of a folder page beyond the folder itself.
struct page_view {
    sort_order order;
    bool download_link = false;  // the folder page, where ZIP_DOWNLOAD is on
    bool pictures_link = false;  // the folder page of a folder of pictures, where THUMBNAILS is on
};

void send_folder_page(request_context& rq, const std::string& selected_path,
                      const page_view& view = {});

// The folder pages a resident process made last, each with what it was made from: the settings,
// TZ (the dates), the folder and its order, and the kept listings that the keep vouches for
// (keep_proof). A page asked for again, with all of these the same and the keep vouching for
// every listing, is the same bytes: they are written again instead of made again.
struct kept_page {
    settings site;
    std::optional<std::string> time_zone;
    std::string selected_path;
    sort_order order;
    keep_proof proof;
    std::string bytes;  // as the page gave them to the reply stream
};
struct kept_pages {
    std::vector<kept_page> pages;  // the most recently used last
    std::size_t bytes = 0;
};
// Pages beyond these bounds are made each time: a few folders asked for again and again are
// what most requests are, and a large page costs its making far more than its writing.
constexpr std::size_t most_kept_pages = 16;
constexpr std::size_t most_kept_page_bytes = 1024 * 1024;  // of all of them
// send_folder_page, its bytes taken from kept where the keep vouches for them, and kept there
// where it can vouch for the page just made. A page that wrote a problem line is not kept, so
// that each request for it writes the line again.
void send_folder_page_kept(request_context& rq, const std::string& selected_path,
                           const page_view& view, kept_pages& kept);
// The table that holds each row of a page.
inline constexpr char row_table[] = "<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0>";
// A hidden field of a form, its value written as given.
std::string hidden_field(const char* name, const std::string& value);
// A link that posts the folder again with one more field (FORMAT=zip, VIEW=pictures), in a form
// of its own: posted, so that a deep path stays out of the address, and the page's own form
// keeps no such field that would go along with its next folder link.
void print_posted_link(request_context& rq, const char* form_name, const std::string& selected_path,
                       const char* field, const char* value, const char* label);
// What the folder page and the search page share (page_frame.cpp): from the headers to the path
// rows of the selected folder, with the search and download forms where they are on, and from
// the form's hidden fields to the end.
void print_page_top(request_context& rq, const std::string& selected_path, const page_view& view,
                    const std::string& search_text);
void print_page_end(request_context& rq, const page_view& view);
// One table row of a folder: indentation (a full-width space per separator of indent_path, and
// indent more), the icon and the name, both linked to the folder (link: its path, escaped).
void print_link_row(out_stream& out, const std::string& indent_path, int indent,
                    const std::string& link, const std::string& icon, const std::string& name);
void print_folder_rows(request_context& rq, const std::string& selected_path,
                       const std::vector<folder_entry>& folders);
void print_file_rows(request_context& rq, const std::string& selected_path,
                     const std::vector<file_entry>& files);

// The address that a shortcut holds; none where it holds none or could not be read.
std::optional<std::string> shortcut_address(const file_entry& entry);

// ---- A folder's note (NOTES): its text above the rows, and in the JSON listing ------------

struct folder_note {
    std::string name;     // the file's, as listed
    std::u32string text;  // note_characters
    bool cut = false;     // the file goes on past NOTES_MAX_BYTES
};
// The folder's note: the file among its listed files whose name is, without regard to ASCII
// case, the first of the NOTES names that one has. None where NOTES names none, where that file
// is hidden or a symbolic link (which could lead out of the tree), or where it cannot be read
// (with a problem line for the last two).
std::optional<folder_note> read_note(const request_context& rq, const std::string& selected_path,
                                     const std::vector<file_entry>& files);
// The note above the rows, indented as they are.
void print_note(request_context& rq, const std::string& selected_path, const folder_note& note);
// ,"note":{"name":..,"text":..,"cut":..}, or ,"note":null: what the JSON listing adds where
// NOTES is set.
std::string note_json(const std::optional<folder_note>& note);

// The folder's listing as JSON, in UTF-8.
void send_json_listing(request_context& rq, const std::string& selected_path, sort_order order);

// The folder and everything below it as one zip, streamed: stored entries, ZIP64 where needed,
// the same entries as the pages show; the error page where it is over a bound.
void send_zip_download(request_context& rq, const std::string& selected_path);

// The page of what a search below a folder found.
void send_search_page(request_context& rq, const std::string& selected_path,
                      const std::string& text, sort_order order);

// The icon reply; with ICON_MAX_AGE a whole number of seconds (at most a year), its header says
// how long a browser may keep the icon.
void send_icon(request_context& rq, const std::string& image_name);
void send_file_text(request_context& rq, const std::string& selected_path);

// ---- The picture view and the thumbnail reply: off unless THUMBNAILS is "1" ---------------

// The thumbnail of the picture at a selected path, twice the size on the long side where twice:
// a JPEG with its validators, Status 304 where the request's validators match, the picture
// kind's icon where no thumbnail can be made (never the error page: it stands in a grid).
void send_thumbnail(request_context& rq, const std::string& selected_path, bool twice);
// The picture view of a folder: the page frame, then a grid of its pictures, each a thumbnail
// linked to the picture under FILE_URL, with its name.
void send_picture_page(request_context& rq, const std::string& selected_path);
// The shared disk cache (thumbnail_cache.cpp): its folder where THUMB_CACHE names one outside
// FILE_PATH (else none, with a problem line where it lies inside); an entry's bytes where the
// cache holds it whole; an entry kept (a problem line where the folder cannot be written), and
// the folder then brought within THUMB_CACHE_MAX_BYTES by removing its oldest entries.
std::optional<std::string> thumbnail_cache_folder(const request_context& rq);
std::optional<std::string> cached_thumbnail(const std::string& folder, const std::string& name);
void keep_thumbnail(const request_context& rq, const std::string& folder, const std::string& name,
                    const std::string& jpeg, std::int64_t now);
// Whether a folder's files hold a picture the view shows, and the folder page's link to the view.
bool holds_pictures(const std::vector<file_entry>& files);
void print_pictures_link(request_context& rq, const std::string& selected_path);
