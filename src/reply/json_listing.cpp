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

// Where the path's last separator that is no second byte stands, or npos.
std::size_t last_separator(const std::string& path) {
    std::size_t last = std::string::npos;
    sjis_scan scan;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (!scan.second(c) && (c == '\\' || c == '/')) last = i;
    }
    return last;
}

// The SELECT_PATH value that opens the entry through the program (a folder's listing or page, a
// file's text), percent-encoded as a request carries it: the name as the program holds it, which
// no two entries of a listing share, whatever their names look like in UTF-8. None where no
// value opens the entry: where the path does not end in the name as a component of its own (a
// name holding a separator, or a folder path ending in a lead byte, which takes the backslash
// after it as its second byte), where the path check refuses the path, or where the name ends in
// a blank, which the field's trimming takes off.
void append_select_path(std::string& item, const std::string& folder_path,
                        const std::string& name) {
    const std::string path = entry_path(folder_path, name);
    std::string trimmed = path;
    trim_blanks(trimmed);
    if (last_separator(path) != path.size() - name.size() - 1 || path_refused(path) ||
        trimmed != path) {
        item += ",\"select_path\":null";
        return;
    }
    item += ",\"select_path\":\"" + field_escape(path) + "\"";
}

}  // namespace

// One entry a line, so that a large folder goes out as it is written and a reader can follow it
// by eye; the text-mode stream makes each line end CR LF, which JSON takes as white space.
void send_json_listing(request_context& rq, const std::string& selected_path, sort_order order) {
    const settings& site = rq.site;
    out_stream& stream = rq.out;
    if (!has_root(site)) fail(rq, message_file_unopened);
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    // Unlike the folder page, which lists nothing, a reader of JSON is told: an empty folder and
    // one that is not there, is a file or cannot be read are different answers.
    if (!scan_folder(*site.file_path + selected_path, folders, files))
        fail(rq, message_file_unopened);
    sort_entries(order, folders, files);

    out(stream, json_header);
    std::string head = "{";
    if (rq.warning) head += "\"warning\":" + json_string(*rq.warning) + ",";
    out(stream, head + "\"path\":" + json_string(selected_path) + ",\"entries\":[");
    std::string item;
    bool first = true;
    for (const folder_entry& folder : folders) {
        item = first ? "\n" : ",\n";
        first = false;
        item += "{\"name\":" + json_string(folder.name) + ",\"kind\":\"folder\"";
        append_select_path(item, selected_path, folder.name);
        append_time(item, folder.has_time, folder.write_time);
        item += '}';
        out(stream, item);
    }
    folders = {};
    for (const file_entry& file : files) {
        item = first ? "\n" : ",\n";
        first = false;
        item += "{\"name\":" + json_string(file.name) + ",\"kind\":\"file\"";
        append_select_path(item, selected_path, file.name);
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
