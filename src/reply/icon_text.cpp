// The icon reply and the file-text reply.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/json.h"
#include "text/sjis.h"

namespace {

// The copy's steps: large enough for few reads of a large file, small enough to stay off the heap's
// slow paths.
constexpr std::size_t copy_block_size = 64 * 1024;

// Copies at most limit bytes; a file that ends early ends the copy.
void copy_to_output(out_stream& out, file& f, std::uint64_t limit) {
    // No larger than the file: an icon is a few hundred bytes.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, copy_block_size));
    std::unique_ptr<char[]> buffer(new char[size]);
    while (limit > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size));
        std::size_t got = read_bytes(f, buffer.get(), want);
        if (got == 0) break;
        ::out(out, buffer.get(), got);
        limit -= got;
    }
    out_flush(out);
}

// The Cache-Control line for a setting that is a whole number of seconds, else nothing: a
// setting that is no number adds no header rather than one a browser would misread.
std::string cache_line(const std::optional<std::uint64_t>& max_age) {
    return max_age ? "Cache-Control: max-age=" + std::to_string(*max_age) + "\n" : "";
}

// The longest character-set name there is: IANA's registry allows 40 characters.
constexpr std::size_t longest_charset_name = 40;

// Whether a TEXT_CHARSET value can stand in the header as it is: a name of letters, digits and
// "-_.:", as every registered name is, so that nothing in it can end the header line or add a
// parameter.
bool charset_name(const std::string& name) {
    if (name.empty() || name.size() > longest_charset_name) return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':'))
            return false;
    return true;
}

// The file-text reply's type line; with a character-set name, declared, else none, as the reply
// is without the setting.
std::string text_type_line(const request_context& rq) {
    const std::optional<std::string>& charset = rq.site.text_charset;
    if (!charset) return "Content-type: text/plain\n";
    if (charset_name(*charset)) return "Content-type: text/plain; charset=" + *charset + "\n";
    report(rq, "TEXT_CHARSET " + json_string(*charset) +
                   " is no character-set name (letters, digits, \"-_.:\"); the text goes "
                   "without one");
    return "Content-type: text/plain\n";
}

}  // namespace

void send_icon(request_context& rq, const std::string& image_name) {
    const settings& site = rq.site;
    out(rq.out, "Content-type: image/gif\n" + cache_line(site.icon_max_age) + "\n");
    // A name that could leave the IMAGES folder names no icon.
    if (image_name.find_first_of("\\/:") != std::string::npos ||
        image_name.find("..") != std::string::npos || dots_and_spaces_only(image_name) ||
        !site.current_directory)
        return;
    // The size is the open file's own, so that nothing can change the file in between.
    open_file f = open_binary(*site.current_directory + "\\IMAGES\\" + image_name);
    if (!f) return;
    out_set_binary(rq.out);
    copy_to_output(rq.out, *f, file_size(*f));
}

void send_file_text(request_context& rq, const std::string& selected_path) {
    const settings& site = rq.site;
    if (!has_root(site)) fail_without_root(rq);
    // Refused as a file that is not there, so that the reply tells nothing of what HIDE hides.
    if (path_left_out(site, selected_path)) {
        report(rq, "file " + json_string(selected_path) +
                       " goes through a name that HIDE leaves out: refused");
        fail(rq, message_file_unopened);
    }
    open_file f = open_binary(*site.file_path + selected_path);
    if (!f) {
        const std::string problem = open_problem(*site.file_path + selected_path, false);
        report(rq, "file " + json_string(selected_path) + " of FILE_PATH " +
                       json_string(*site.file_path) + " cannot be opened for its text: " +
                       (problem.empty() ? "it went away" : problem));
        fail(rq, message_file_unopened);
    }
    out(rq.out, text_type_line(rq) + "\n");
    // The header goes out with the platform's line ends; the text itself as it is stored.
    out_flush(rq.out);
    out_set_binary(rq.out);
    copy_to_output(rq.out, *f, UINT64_MAX);
}
