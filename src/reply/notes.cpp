// A folder's note (NOTES): the file found among its files, read within its bound, shown above the
// rows of the folder page and carried by the JSON listing.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/note_text.h"
#include "text/sjis.h"

namespace {

// The file of the first NOTES name that the folder has; null where it has none.
const file_entry* note_file(const settings& site, const std::vector<file_entry>& files) {
    for (const std::string& wanted : site.notes)
        for (const file_entry& file : files)
            if (equal_ignoring_case(file.name, wanted)) return &file;
    return nullptr;
}

// Up to bound bytes of the file and whether it goes on after them: one byte more is asked for,
// so that a file that grows while it is read is cut as one that was larger from the start.
void read_bounded(file& f, std::uint64_t bound, std::string& bytes, bool& cut) {
    bytes.resize(static_cast<std::size_t>(bound) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t step = read_bytes(f, bytes.data() + got, bytes.size() - got);
        if (step == 0) break;
        got += step;
    }
    cut = got > bound;
    bytes.resize(std::min<std::size_t>(got, static_cast<std::size_t>(bound)));
}

}  // namespace

std::optional<folder_note> read_note(const request_context& rq, const std::string& selected_path,
                                     const std::vector<file_entry>& files) {
    const settings& site = rq.site;
    const file_entry* entry = site.notes.empty() ? nullptr : note_file(site, files);
    if (!entry || entry->hidden) return std::nullopt;
    const std::string path = entry_path(selected_path, entry->name);
    if (entry->link) {
        report(rq, "note " + json_string(path) +
                       " is a symbolic link, which could lead out of FILE_PATH: not shown");
        return std::nullopt;
    }
    open_file f = open_binary(*site.file_path + path);
    if (!f) {
        const std::string problem = open_problem(*site.file_path + path, false);
        report(rq, "note " + json_string(path) + " of FILE_PATH " + json_string(*site.file_path) +
                       " cannot be read: " + (problem.empty() ? "it went away" : problem));
        return std::nullopt;
    }
    std::string bytes;
    bool cut = false;
    read_bounded(*f, site.notes_max_bytes, bytes, cut);
    return folder_note{entry->name, note_characters(bytes, cut), cut};
}

void print_note(request_context& rq, const std::string& selected_path, const folder_note& note) {
    // A block that keeps the note's line ends and blanks, and breaks a long line anywhere rather
    // than widen the page.
    out(rq.out, row_table);
    out(rq.out, "<TR><TD NOWRAP VALIGN=TOP>");
    print_indent(rq.out, selected_path, 1);
    std::string html =
        "</TD><TD CLASS=\"note\" STYLE=\"white-space:pre-wrap;"
        "overflow-wrap:anywhere\">" +
        note_html(note.text);
    if (note.cut)
        // ……（以下、Nバイトを超える部分は省略しました）
        html += "\n\x81\x63\x81\x63\x81\x69\x88\xC8\x89\xBA\x81\x41" +
                std::to_string(rq.site.notes_max_bytes) +
                "\x83\x6F\x83\x43\x83\x67\x82\xF0\x92\xB4\x82\xA6\x82\xE9\x95\x94\x95\xAA\x82"
                "\xCD\x8F\xC8\x97\xAA\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x6A";
    out(rq.out, html + "</TD></TR></TABLE>\n");
}

std::string note_json(const std::optional<folder_note>& note) {
    if (!note) return ",\"note\":null";
    return ",\"note\":{\"name\":" + json_string(note->name) +
           ",\"text\":" + json_string(note->text) + ",\"cut\":" + (note->cut ? "true" : "false") +
           "}";
}
