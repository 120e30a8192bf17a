// Directory scan: the sorted sub-folders and files of a folder, with date text and size.
#include <algorithm>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"

int compare_names(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

namespace {

// Moments the Windows runtime's conversion handles: 1970 to the end of the year 3000.
constexpr std::int64_t first_moment = 0;
constexpr std::int64_t last_moment = 32535215999;

void two_digits(std::string& text, int value) {
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string date_text(bool has_time, std::int64_t seconds) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    local_tm tm;
    if (!has_time || seconds < first_moment || seconds > last_moment || !local_time(seconds, tm) ||
        tm.year < 1000 || tm.year > 9999)
        return "--- --- -- --:--:-- ----\n";
    std::string text;
    text.append(days + 3 * tm.weekday, 3);
    text += ' ';
    text.append(months + 3 * tm.month, 3);
    text += ' ';
    two_digits(text, tm.day);
    text += ' ';
    two_digits(text, tm.hour);
    text += ':';
    two_digits(text, tm.minute);
    text += ':';
    two_digits(text, tm.second);
    text += ' ';
    text += std::to_string(tm.year);
    text += '\n';
    return text;
}

namespace {

bool is_dot_entry(const std::string& name) {
    return name == "." || name == "..";
}

// Names folded once, so that the sort compares plain bytes: compare_names order, and among names
// that compare equal, the order in which the platform gave them.
template <typename Entry>
void sort_by_name(std::vector<Entry>& list) {
    const std::size_t count = list.size();
    bool sorted = true;
    for (std::size_t i = 1; i < count && sorted; ++i)
        sorted = compare_names(list[i - 1].name, list[i].name) <= 0;
    if (sorted) return;
    std::vector<std::string> keys(count);
    for (std::size_t i = 0; i < count; ++i) keys[i] = ascii_lower(list[i].name);
    std::vector<std::uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int c = keys[a].compare(keys[b]);
        return c != 0 ? c < 0 : a < b;
    });
    keys = {};
    std::vector<Entry> result;
    result.reserve(count);
    for (std::uint32_t i : order) result.push_back(std::move(list[i]));
    list = std::move(result);
}

bool is_folder(const dir_entry& e) {
    return (e.attributes & attr_directory) && !(e.attributes & attr_system);
}

bool is_file(const dir_entry& e) {
    return !(e.attributes & (attr_directory | attr_system));
}

}  // namespace

std::vector<folder_entry> scan_folders(const std::string& pattern) {
    std::vector<dir_entry> entries;
    std::vector<folder_entry> folders;
    if (!find_entry_kinds(pattern, entries)) return folders;
    for (dir_entry& e : entries)
        if (!is_dot_entry(e.name) && is_folder(e)) folders.push_back({std::move(e.name)});
    sort_by_name(folders);
    return folders;
}

std::vector<file_entry> scan_files(const std::string& pattern) {
    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    scan_folder(pattern, folders, files);
    return files;
}

void scan_folder(const std::string& pattern, std::vector<folder_entry>& folders,
                 std::vector<file_entry>& files) {
    std::vector<dir_entry> entries;
    std::vector<entry_head> heads;
    if (!find_entries_with_heads(pattern, shortcut_extension, shortcut_head_bytes, entries, heads))
        return;
    std::size_t folder_count = 0;
    for (const dir_entry& e : entries)
        if (!is_dot_entry(e.name) && is_folder(e)) ++folder_count;
    folders.reserve(folder_count);
    files.reserve(entries.size() - folder_count);
    std::size_t next_head = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        dir_entry& e = entries[i];
        std::optional<text_head> head;
        if (next_head < heads.size() && heads[next_head].entry == i)
            head = std::move(heads[next_head++].head);
        if (is_dot_entry(e.name)) continue;
        if (is_folder(e))
            folders.push_back({std::move(e.name)});
        else if (is_file(e))
            files.push_back({std::move(e.name), e.has_time, e.write_time, e.size, std::move(head)});
    }
    entries = {};
    heads = {};
    sort_by_name(folders);
    sort_by_name(files);
}
