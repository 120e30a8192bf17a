// The folder page: the frame (page_frame.cpp) around the folder's note, the sub-folder rows and
// the file rows.
#include <algorithm>
#include <new>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"

void print_folder_rows(request_context& rq, const std::string& selected_path,
                       const std::vector<folder_entry>& folders) {
    const settings& site = rq.site;
    const std::string icon = html_attr(site.script_name.value_or("")) + "?IMAGE=folder.gif";
    const std::string parent = js_escape(selected_path);
    for (const folder_entry& folder : folders)
        print_link_row(rq.out, selected_path, 1, parent + "\\\\" + js_escape(folder.name), icon,
                       folder.name);
}

void send_folder_page(request_context& rq, const std::string& selected_path,
                      const page_view& asked) {
    page_view view = asked;
    view.download_link = rq.site.zip_download;
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    const auto scan = [&] {
        if (!scan_folder(rq.site, selected_path, folders, files))
            report_unread_folder(rq, selected_path);
    };
    // With THUMBNAILS on, the folder is read before the page begins, since whether it holds
    // pictures decides a link above the rows; else after the top, as ever, so that memory that
    // runs out during the scan leaves the error page after the top that was written.
    if (rq.site.thumbnails) {
        if (!has_root(rq.site)) fail_without_root(rq);
        scan();
        view.pictures_link = holds_pictures(files);
    }
    print_page_top(rq, selected_path, view, "");
    const bool sorting = rq.site.sort_links;
    if (sorting) print_sort_row(rq.out, selected_path, view.order);
    if (!rq.site.thumbnails) scan();
    if (sorting) sort_entries(view.order, folders, files);
    if (const std::optional<folder_note> note = read_note(rq, selected_path, files))
        print_note(rq, selected_path, *note);
    print_folder_rows(rq, selected_path, folders);
    folders = {};
    print_file_rows(rq, selected_path, files);
    print_page_end(rq, view);
}

namespace {

bool made_from(const kept_page& page, const request_context& rq, const std::string& selected_path,
               const page_view& view, const std::optional<std::string>& time_zone) {
    return page.selected_path == selected_path && page.order == view.order &&
           page.time_zone == time_zone && page.site == rq.site;
}

void forget_page(kept_pages& kept, std::vector<kept_page>::iterator page) {
    kept.bytes -= page->bytes.size();
    kept.pages.erase(page);
}

// The page just made, kept where the keep vouches for it and it fits.
void keep_page(kept_pages& kept, kept_page&& page) {
    if (page.bytes.size() > most_kept_page_bytes) return;
    while (!kept.pages.empty() && (kept.pages.size() >= most_kept_pages ||
                                   kept.bytes + page.bytes.size() > most_kept_page_bytes))
        forget_page(kept, kept.pages.begin());
    kept.bytes += page.bytes.size();
    kept.pages.push_back(std::move(page));
}

}  // namespace

void send_folder_page_kept(request_context& rq, const std::string& selected_path,
                           const page_view& view, kept_pages& kept) {
    // Nothing could vouch for a page where no listing is kept (Windows, the keep switched off).
    if (!listings_kept()) return send_folder_page(rq, selected_path, view);
    const std::optional<std::string> time_zone = env_get(rq.env, "TZ");
    const auto found = std::find_if(kept.pages.begin(), kept.pages.end(), [&](const kept_page& p) {
        return made_from(p, rq, selected_path, view, time_zone);
    });
    if (found != kept.pages.end()) {
        if (keep_vouches(found->proof)) {
            std::rotate(found, found + 1, kept.pages.end());
            out(rq.out, kept.pages.back().bytes);
            return;
        }
        forget_page(kept, found);
    }
    // Made afresh, its bytes copied as they are written and its problem lines counted.
    std::string bytes;
    bool reported = false;
    problem_log log = rq.log;
    rq.log = [&](const std::string& line) {
        reported = true;
        if (log) log(line);
    };
    keep_record_start();
    rq.out.copy = &bytes;
    rq.out.copy_most = most_kept_page_bytes;
    try {
        send_folder_page(rq, selected_path, view);
    } catch (...) {
        rq.out.copy = nullptr;
        rq.log = std::move(log);
        keep_record_end();
        throw;
    }
    const bool copied = rq.out.copy != nullptr;
    rq.out.copy = nullptr;
    rq.log = std::move(log);
    std::optional<keep_proof> proof = keep_record_end();
    if (!proof || reported || !copied) return;
    try {
        keep_page(kept, {rq.site, time_zone, selected_path, view.order, std::move(*proof),
                         std::move(bytes)});
    } catch (const std::bad_alloc&) {
        // The page has been written; it is only made again next time.
    }
}
