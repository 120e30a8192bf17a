// The picture view of a folder: the page frame around a grid of the folder's pictures, each its
// thumbnail (the thumbnail reply, loaded as it scrolls into view) linked to the picture itself,
// with its name; and the link to the view from the folder page.
#include <algorithm>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/picture.h"
#include "text/sjis.h"

namespace {

// The first bytes of a picture read for its size: a PNG, GIF or WebP gives it in its first 30
// bytes, a JPEG without a large EXIF block in its first few KiB. A JPEG whose frame header lies
// further (an embedded thumbnail before it) gets the square box: reading more of every picture
// would cost the page what the lazy thumbnails save.
constexpr std::size_t picture_size_bytes = 4096;

// The thumbnail's size as its reply will give it, where the picture's first bytes tell; else
// none.
std::optional<picture_size> known_thumbnail_size(const std::string& path, std::uint32_t longest) {
    open_file f = open_binary(path);
    if (!f) return std::nullopt;
    std::string head(picture_size_bytes, '\0');
    head.resize(read_bytes(*f, head.data(), head.size()));
    const std::optional<picture_header> h = read_picture_header(head);
    if (!h) return std::nullopt;
    picture_size box = thumbnail_box({h->width, h->height}, longest);
    if (h->format == picture_format::jpeg && orientation_swaps(read_exif(head).orientation))
        std::swap(box.width, box.height);
    return box;
}

// One cell of the grid: the thumbnail (twice the size on a high-density screen) in a box of the
// thumbnail's size, linked to the picture as its file row links it, and the name under it.
std::string grid_cell(const request_context& rq, const std::string& selected_path,
                      const std::string& folder_url, const file_entry& entry) {
    const settings& site = rq.site;
    const std::string path = entry_path(selected_path, entry.name);
    const std::string thumb =
        html_attr(site.script_name.value_or("")) + "?THUMB=" + html_attr(field_escape(path));
    const std::uint32_t longest = site.thumb_size;
    const std::optional<picture_size> size = known_thumbnail_size(*site.file_path + path, longest);
    const picture_size box = size.value_or(picture_size{longest, longest});
    const std::string link =
        "<A HREF=\"" + folder_url + url_path_segment(entry.name) + "\" TARGET=\"TEMP_DISPLAY\">";
    return "<DIV STYLE=\"width:" + std::to_string(longest) +
           "px;margin:4px;text-align:center;overflow:hidden\">" + link + "<IMG SRC=\"" + thumb +
           "\" SRCSET=\"" + thumb +
           "&amp;DENSITY=2 2x\" loading=\"lazy\" decoding=\"async\" width=\"" +
           std::to_string(box.width) + "\" height=\"" + std::to_string(box.height) +
           "\" STYLE=\"object-fit:contain\" BORDER=0 ALT=\"\"></A><BR><FONT SIZE=-1>" + link +
           html_text(entry.name) + "</A></FONT></DIV>\n";
}

}  // namespace

bool holds_pictures(const std::vector<file_entry>& files) {
    return std::any_of(files.begin(), files.end(), [](const file_entry& e) {
        return picture_format_of_name(e.name).has_value();
    });
}

void print_pictures_link(request_context& rq, const std::string& selected_path) {
    // このフォルダの画像を一覧で表示
    print_posted_link(rq, "VIEW_SELECT", selected_path, "VIEW", "pictures",
                      "\x82\xB1\x82\xCC\x83\x74\x83\x48\x83\x8B\x83\x5F\x82\xCC\x89\xE6\x91\x9C\x82"
                      "\xF0\x88\xEA\x97\x97\x82\xC5\x95\x5C\x8E\xA6");
}

void send_picture_page(request_context& rq, const std::string& selected_path) {
    if (!has_root(rq.site)) fail_without_root(rq);
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    if (!scan_folder(rq.site, selected_path, folders, files))
        report_unread_folder(rq, selected_path);
    print_page_top(rq, selected_path, {}, "");
    const std::string folder_url =
        url_escape(rq.site.file_url.value_or("")) + url_folder_path(selected_path);
    out(rq.out, "<DIV STYLE=\"display:flex;flex-wrap:wrap;align-items:flex-end\">\n");
    for (const file_entry& entry : files)
        if (picture_format_of_name(entry.name))
            out(rq.out, grid_cell(rq, selected_path, folder_url, entry));
    out(rq.out, "</DIV>\n");
    print_page_end(rq, {});
}
