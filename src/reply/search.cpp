// The search: the form on the folder page, and the page of the folders and files below a folder
// whose names hold a text.
#include <limits>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/name_match.h"
#include "text/sjis.h"

namespace {

struct search_state {
    std::u32string key;
    std::uint64_t most_visited, most_results;
    std::uint64_t visited = 0, found = 0;
    bool visits_bounded = false, results_bounded = false;
};

// The matches of one folder under a row with its path, linked to it.
void print_group(request_context& rq, const std::string& path,
                 const std::vector<folder_entry>& folders, const std::vector<file_entry>& files) {
    const settings& site = rq.site;
    const std::string script = html_attr(site.script_name.value_or(""));
    // The root's own matches stand under the root's label.
    const std::string shown = path.empty() ? site.root_name.value_or("") : path;
    print_link_row(rq.out, path, 0, js_escape(path), script + "?IMAGE=open.gif", shown);
    print_folder_rows(rq, path, folders);
    print_file_rows(rq, path, files);
}

// Depth first, each folder's matches before those of its sub-folders, in name order. The start
// is reached as the folder page reaches it, links on the way included: that folder is what was
// asked for. Below it, a folder that is a link, or whose name a path would not read as one
// component, is a match like any other but is not gone into, so that the walk stays inside the
// start and never comes round to a folder again; what left_out leaves out is passed over as the
// folder page passes it over (a start that path_left_out leaves out holds nothing). Each folder's
// path is written as the folder page writes a sub-folder's, one backslash before each name, also
// where the start ends in a separator (the root as "\").
void walk(request_context& rq, const std::string& start, search_state& state) {
    std::vector<std::string> pending;
    if (!path_left_out(rq.site, start)) pending.push_back(without_end_separators(start));
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    std::vector<std::string> below;
    // Only the files that match are looked up (size, time, flags, a shortcut's start).
    head_request request{shortcut_extension, shortcut_head_bytes, [&](const std::string& name) {
                             return name_holds(search_key(name), state.key);
                         }};
    while (!pending.empty()) {
        if (state.visited >= state.most_visited) {
            state.visits_bounded = true;
            return;
        }
        const std::string path = std::move(pending.back());
        pending.pop_back();
        std::optional<std::vector<listed_entry>> entries =
            list_folder(*rq.site.file_path + path, request);
        if (!entries) continue;
        state.visited += entries->size();
        folders.clear();
        files.clear();
        below.clear();
        for (listed_entry& e : *entries) {
            if (left_out(rq.site, e) || e.kind == entry_kind::neither) continue;
            const bool folder = e.kind == entry_kind::folder;
            if (folder && !e.link && one_component(e.name))
                below.push_back(entry_path(path, e.name));
            if (!name_holds(search_key(e.name), state.key)) continue;
            if (state.found == state.most_results) {
                state.results_bounded = true;
                break;
            }
            ++state.found;
            if (folder)
                folders.push_back(folder_entry_of(e));
            else
                files.push_back(file_entry_of(e));
        }
        if (!folders.empty() || !files.empty()) print_group(rq, path, folders, files);
        if (state.results_bounded) return;
        // Pushed in reverse, so that the first in name order is gone into first.
        for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
    }
}

}  // namespace

void send_search_page(request_context& rq, const std::string& selected_path,
                      const std::string& text, sort_order order) {
    const settings& site = rq.site;
    const page_view view{order};
    print_page_top(rq, selected_path, view, text);
    // 名前に「text」を含むもの：
    out(rq.out, "<P><FONT SIZE=-1>\x96\xBC\x91\x4F\x82\xC9\x81\x75" + html_text(text) +
                    "\x81\x76\x82\xF0\x8A\xDC\x82\xDE\x82\xE0\x82\xCC\x81\x46</FONT></P>\n");
    search_state state{search_key(text), site.search_max_visited, site.search_max_results};
    walk(rq, selected_path, state);

    std::string summary = "<P><FONT SIZE=-1>";
    if (state.found == 0 && !state.visits_bounded)
        summary +=
            "\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82"
            "\xBD\x81\x42";  // 見つかりませんでした。
    else
        summary += std::to_string(state.found) + "\x8C\x8F";  // N件
    if (state.visits_bounded)
        // 調べた項目が上限のN件に達したので、検索をここで打ち切りました。
        summary += "<BR>\x92\xB2\x82\xD7\x82\xBD\x8D\x80\x96\xDA\x82\xAA\x8F\xE3\x8C\xC0\x82\xCC" +
                   std::to_string(state.most_visited) +
                   "\x8C\x8F\x82\xC9\x92\x42\x82\xB5\x82\xBD\x82\xCC\x82\xC5\x81\x41\x8C\x9F\x8D"
                   "\xF5\x82\xF0\x82\xB1\x82\xB1\x82\xC5\x91\xC5\x82\xBF\x90\xD8\x82\xE8\x82\xDC"
                   "\x82\xB5\x82\xBD\x81\x42";
    if (state.results_bounded)
        // 見つかった項目が上限のN件に達したので、これより先は表示しません。
        summary +=
            "<BR>\x8C\xA9\x82\xC2\x82\xA9\x82\xC1\x82\xBD\x8D\x80\x96\xDA\x82\xAA\x8F\xE3"
            "\x8C\xC0\x82\xCC" +
            std::to_string(state.most_results) +
            "\x8C\x8F\x82\xC9\x92\x42\x82\xB5\x82\xBD\x82\xCC\x82\xC5\x81\x41\x82\xB1\x82"
            "\xEA\x82\xE6\x82\xE8\x90\xE6\x82\xCD\x95\x5C\x8E\xA6\x82\xB5\x82\xDC\x82\xB9"
            "\x82\xF1\x81\x42";
    out(rq.out, summary + "</FONT></P>\n");
    print_page_end(rq, view);
}
