// Sorting of a folder page by name, date or size, and the row of links that chooses the order.
#include <algorithm>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/sjis.h"

bool switched_on(const std::optional<std::string>& setting) {
    return setting == "1";
}

sort_order parse_sort(const std::string& field) {
    sort_order order;
    std::string_view key = field;
    if (!key.empty() && key[0] == '-') {
        order.reversed = true;
        key.remove_prefix(1);
    }
    // A keyword, as a name is matched: without regard to ASCII case.
    if (equal_ignoring_case(key, "date"))
        order.key = sort_key::date;
    else if (equal_ignoring_case(key, "size"))
        order.key = sort_key::size;
    else if (!equal_ignoring_case(key, "name"))
        return {};
    return order;
}

std::string sort_field(sort_order order) {
    if (order.key == sort_key::name && !order.reversed) return {};
    std::string field = order.reversed ? "-" : "";
    switch (order.key) {
        case sort_key::name:
            return field + "name";
        case sort_key::date:
            return field + "date";
        case sort_key::size:
            return field + "size";
    }
    return field;
}

namespace {

// Entries without a time come before every dated one, as the oldest.
template <typename entry>
bool earlier(const entry& a, const entry& b) {
    if (a.has_time != b.has_time) return !a.has_time;
    return a.write_time < b.write_time;
}

// A stable sort on the key alone keeps the name order among ties, in either direction.
template <typename entry, typename less>
void sort_by(std::vector<entry>& entries, bool reversed, less before) {
    if (reversed)
        std::stable_sort(entries.begin(), entries.end(),
                         [&](const entry& a, const entry& b) { return before(b, a); });
    else
        std::stable_sort(entries.begin(), entries.end(), before);
}

}  // namespace

void sort_entries(sort_order order, std::vector<folder_entry>& folders,
                  std::vector<file_entry>& files) {
    switch (order.key) {
        case sort_key::name:
            if (order.reversed) {
                std::reverse(folders.begin(), folders.end());
                std::reverse(files.begin(), files.end());
            }
            return;
        case sort_key::date:
            sort_by(folders, order.reversed, earlier<folder_entry>);
            sort_by(files, order.reversed, earlier<file_entry>);
            return;
        case sort_key::size:
            if (order.reversed) std::reverse(folders.begin(), folders.end());
            sort_by(files, order.reversed,
                    [](const file_entry& a, const file_entry& b) { return a.size < b.size; });
            return;
    }
}

void print_sort_row(out_stream& stream, const std::string& selected_path, sort_order order) {
    struct column {
        sort_key key;
        const char* label;
    };
    static const column columns[] = {
        {sort_key::name, "\x96\xBC\x91\x4F"},          // 名前
        {sort_key::date, "\x93\xFA\x95\x74"},          // 日付
        {sort_key::size, "\x83\x54\x83\x43\x83\x59"},  // サイズ
    };
    const std::string folder = js_escape(selected_path);
    // 並べ替え：
    std::string row =
        "<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0><TR><TD NOWRAP><FONT SIZE=-1>"
        "\x95\xC0\x82\xD7\x91\xD6\x82\xA6\x81\x46";
    bool first = true;
    for (const column& c : columns) {
        if (!first) row += "\x81\x40";  // a full-width space between the links
        first = false;
        const bool current = c.key == order.key;
        const sort_order next{c.key, current && !order.reversed};
        row += "<A HREF=\"javascript:document.FILE_SELECT.SORT.value='" + sort_field(next) +
               "';select_folder('" + folder + "','0');\">" + c.label;
        // ▲ for the order in use, ▼ for its reverse.
        if (current) row += order.reversed ? "\x81\xA5" : "\x81\xA3";
        row += "</A>";
    }
    row += "</FONT></TD></TR></TABLE>\n";
    out(stream, row);
}
