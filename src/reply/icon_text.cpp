// The icon reply and the file-text reply.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "reply/reply.h"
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

// The longest keeping time that HTTP/1.1 caches are asked to honour (RFC 9111 suggests no more
// than a year).
constexpr long long longest_max_age = 365LL * 24 * 60 * 60;

// The Cache-Control line for a setting that is a whole number of seconds, else nothing: a
// setting that is no number adds no header rather than one a browser would misread.
std::string cache_line(const std::optional<std::string>& max_age) {
    if (!max_age || max_age->empty() || max_age->size() > 9 ||
        max_age->find_first_not_of("0123456789") != std::string::npos)
        return "";
    const long long seconds = std::stoll(*max_age);
    if (seconds > longest_max_age) return "";
    return "Cache-Control: max-age=" + std::to_string(seconds) + "\n";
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
    open_file f = has_root(site) ? open_binary(*site.file_path + selected_path) : nullptr;
    if (!f) fail(rq, message_file_unopened);
    out(rq.out, "Content-type: text/plain\n\n");
    // The header goes out with the platform's line ends; the text itself as it is stored.
    out_flush(rq.out);
    out_set_binary(rq.out);
    copy_to_output(rq.out, *f, UINT64_MAX);
}
