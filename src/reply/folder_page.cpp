// The folder page: the frame (page_frame.cpp) around the folder's note, the sub-folder rows and
// the file rows.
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
