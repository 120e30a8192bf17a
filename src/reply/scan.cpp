// Directory scan: the sub-folders and files of a folder in name order, the paths of its entries,
// and the date text.
#include <cstring>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/json.h"
#include "text/name_match.h"
#include "text/sjis.h"

namespace {

// Moments the Windows runtime's conversion handles: 1970 to the end of the year 3000.
constexpr std::int64_t first_moment = 0;
constexpr std::int64_t last_moment = 32535215999;

// Writes value's last two decimal digits at to.
void two_digits(char* to, int value) {
    to[0] = static_cast<char>('0' + value / 10 % 10);
    to[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string date_text(bool has_time, std::int64_t seconds) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    local_tm tm;
    if (!has_time || seconds < first_moment || seconds > last_moment || !local_time(seconds, tm) ||
        tm.year < 1000 || tm.year > 9999)
        return "--- --- -- --:--:-- ----\n";
    // "Www Mmm dd hh:mm:ss yyyy\n", written in place: a large folder makes one for each file.
    char text[] = "Www Mmm dd hh:mm:ss yyyy\n";
    std::memcpy(text, days + 3 * tm.weekday, 3);
    std::memcpy(text + 4, months + 3 * tm.month, 3);
    two_digits(text + 8, tm.day);
    two_digits(text + 11, tm.hour);
    two_digits(text + 14, tm.minute);
    two_digits(text + 17, tm.second);
    two_digits(text + 20, tm.year / 100);
    two_digits(text + 22, tm.year);
    return std::string(text, sizeof text - 1);
}

bool hidden_by_pattern(const settings& site, const std::string& name) {
    for (const std::u32string& pattern : site.hide)
        if (wildcard_match(pattern, name)) return true;
    return false;
}

bool left_out(const settings& site, const listed_entry& entry) {
    return entry.system || hidden_by_pattern(site, entry.name);
}

bool path_left_out(const settings& site, const std::string& selected_path) {
    if (site.hide.empty()) return false;
    // The components as the path rows cut them: at separators that are not second bytes.
    std::string component;
    sjis_scan scan;
    for (unsigned char c : selected_path) {
        if (!scan.second(c) && (c == '\\' || c == '/')) {
            if (!component.empty() && hidden_by_pattern(site, component)) return true;
            component.clear();
        } else {
            component += static_cast<char>(c);
        }
    }
    return !component.empty() && hidden_by_pattern(site, component);
}

bool scan_folder(const settings& site, const std::string& selected_path,
                 std::vector<folder_entry>& folders, std::vector<file_entry>& files) {
    if (path_left_out(site, selected_path)) return false;
    // The listing gives the names in the program's order already.
    std::optional<std::vector<listed_entry>> entries =
        list_folder(*site.file_path + selected_path, {shortcut_extension, shortcut_head_bytes});
    if (!entries) return false;
    std::size_t folder_count = 0;
    for (const listed_entry& e : *entries) folder_count += e.kind == entry_kind::folder;
    folders.reserve(folder_count);
    files.reserve(entries->size() - folder_count);
    for (listed_entry& e : *entries) {
        if (left_out(site, e)) continue;
        if (e.kind == entry_kind::folder)
            folders.push_back(folder_entry_of(e));
        else if (e.kind == entry_kind::file)
            files.push_back(file_entry_of(e));
    }
    return true;
}

folder_entry folder_entry_of(listed_entry& e) {
    return {.name = std::move(e.name), .has_time = e.has_time, .write_time = e.write_time};
}

file_entry file_entry_of(listed_entry& e) {
    return {.name = std::move(e.name),
            .has_time = e.has_time,
            .write_time = e.write_time,
            .size = e.size,
            .shortcut_head = std::move(e.head),
            .hidden = e.hidden,
            .link = e.link};
}

bool one_component(const std::string& name) {
    if (dots_and_spaces_only(name)) return false;
    sjis_scan scan;
    for (unsigned char c : name)
        if (!scan.second(c) && (c == '\\' || c == '/')) return false;
    return true;
}

std::string entry_path(const std::string& folder_path, const std::string& name) {
    return without_end_separators(folder_path) + "\\" + name;
}

void report_unread_folder(const request_context& rq, const std::string& selected_path) {
    const std::string& root = *rq.site.file_path;
    if (path_left_out(rq.site, selected_path)) {
        report(rq, "folder " + json_string(selected_path) +
                       " goes through a name that HIDE leaves out: answered as one not there");
        return;
    }
    const std::string root_problem = open_problem(root, true);
    if (!root_problem.empty()) {
        report(rq, "FILE_PATH " + json_string(root) + " cannot be read as a folder: " +
                       root_problem + "; every page shows an empty tree");
        return;
    }
    const std::string problem = open_problem(root + selected_path, true);
    report(rq, "folder " + json_string(selected_path) + " of FILE_PATH " + json_string(root) +
                   " cannot be read: " + (problem.empty() ? "its listing failed" : problem));
}
