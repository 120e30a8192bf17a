// The JSON listing of a folder: its sub-folders and files with name, the value that opens each,
// kind, size, time, address.
#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/json.h"
#include "text/sjis.h"

namespace {

void append_time(std::string& item, bool has_time, std::int64_t seconds) {
    const std::string iso = has_time ? iso_utc_time(seconds) : std::string();
    if (iso.empty()) {
        item += ",\"time\":null,\"seconds\":null";
        return;
    }
    item += ",\"time\":\"" + iso + "\",\"seconds\":" + std::to_string(seconds);
}

// What the select_path values of one listing share: the folder's path and the backslash after
// it, made once, so that a large folder under a long path costs each entry its name alone.
struct entry_paths {
    std::size_t length = 0;  // of the folder's path and the backslash
    std::string escaped;     // both, as field_escape writes them
    // Whether the backslash after the folder's path stands as a separator: not where the path
    // ends in a lead byte, which takes it as its second byte.
    bool separated = false;
};

entry_paths paths_below(const std::string& folder_path) {
    const std::string prefix = entry_path(folder_path, "");
    sjis_scan scan;
    bool last_second = false;
    for (unsigned char c : prefix) last_second = scan.second(c);
    return {prefix.size(), field_escape(prefix), !last_second};
}

// The SELECT_PATH value that opens the entry through the program (a folder's listing or page, a
// file's text), percent-encoded as a request carries it: the name as the program holds it, which
// no two entries of a listing share, whatever their names look like in UTF-8. None where no
// value opens the entry: where the name does not stand as a component of its own at the end of
// the path (it holds a separator, or the folder's path takes the backslash before it), where the
// path check refuses the path (the folder's path passed it already, so the name alone is looked
// at), or where the name ends in a blank, which the field's trimming takes off.
void append_select_path(std::string& item, const entry_paths& paths, const std::string& name) {
    // The scan starts afresh after the separator, as the path check's does.
    bool refused = !paths.separated || dots_and_spaces_only(name) ||
                   paths.length + name.size() > longest_selected_path;
    sjis_scan scan;
    for (std::size_t i = 0; i < name.size() && !refused; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        refused = !scan.second(c) &&
                  (c == '\\' || c == '/' || c == ':' || c == '"' || c == '<' || c == '>');
    }
    if (!refused) {
        // Something before the name, so that only the end is trimmed, as the path's would be.
        std::string trimmed = "x" + name;
        trim_blanks(trimmed);
        refused = trimmed.size() != name.size() + 1;
    }
    if (refused) {
        item += ",\"select_path\":null";
        return;
    }
    item += ",\"select_path\":\"" + paths.escaped + field_escape(name) + "\"";
}

}  // namespace

// One entry a line, so that a large folder goes out as it is written and a reader can follow it
// by eye; the text-mode stream makes each line end CR LF, which JSON takes as white space.
void send_json_listing(request_context& rq, const std::string& selected_path, sort_order order) {
    const settings& site = rq.site;
    out_stream& stream = rq.out;
    if (!has_root(site)) fail_without_root(rq);
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    // Unlike the folder page, which lists nothing, a reader of JSON is told: an empty folder and
    // one that is not there, is a file or cannot be read are different answers.
    if (!scan_folder(site, selected_path, folders, files)) {
        report_unread_folder(rq, selected_path);
        fail(rq, message_file_unopened);
    }
    sort_entries(order, folders, files);

    out(stream, json_header);
    std::string head = "{";
    if (rq.warning) head += "\"warning\":" + json_string(*rq.warning) + ",";
    head += "\"path\":" + json_string(selected_path);
    if (!site.notes.empty()) head += note_json(read_note(rq, selected_path, files));
    out(stream, head + ",\"entries\":[");
    const entry_paths paths = paths_below(selected_path);
    std::string item;
    bool first = true;
    for (const folder_entry& folder : folders) {
        item = first ? "\n" : ",\n";
        first = false;
        item += "{\"name\":" + json_string(folder.name) + ",\"kind\":\"folder\"";
        append_select_path(item, paths, folder.name);
        append_time(item, folder.has_time, folder.write_time);
        item += '}';
        out(stream, item);
    }
    folders = {};
    for (const file_entry& file : files) {
        item = first ? "\n" : ",\n";
        first = false;
        item += "{\"name\":" + json_string(file.name) + ",\"kind\":\"file\"";
        append_select_path(item, paths, file.name);
        item += ",\"size\":" + std::to_string(file.size);
        append_time(item, file.has_time, file.write_time);
        if (has_extension(file.name, shortcut_extension)) {
            const std::optional<std::string> address = shortcut_address(file);
            item += ",\"address\":" + (address ? json_string(*address) : std::string("null"));
        }
        item += '}';
        out(stream, item);
    }
    out(stream, "\n]}\n");
}
