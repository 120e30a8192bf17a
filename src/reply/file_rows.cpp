// The file rows of the folder page: icon, link, date and size of each file, by kind.
#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/sjis.h"

namespace {

enum class file_kind { text, picture, document, shortcut, other, none };

// No extension of the lists below is longer than this, its dot included.
constexpr std::size_t longest_listed_extension = 8;

// The kind of a file by the extension of its name, from its last ".", without regard to case.
file_kind kind_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return file_kind::none;
    const std::size_t length = name.size() - dot;
    if (length > longest_listed_extension) return file_kind::other;
    // Folded once, then compared with each extension of the lists, which are in small letters.
    char folded[longest_listed_extension];
    for (std::size_t i = 0; i < length; ++i) folded[i] = ascii_fold(name[dot + i]);
    const std::string_view extension(folded, length);
    auto in = [extension](std::initializer_list<std::string_view> list) {
        return std::find(list.begin(), list.end(), extension) != list.end();
    };
    if (in({".env", ".dat", ".log", ".js", ".sql", ".bat"})) return file_kind::text;
    if (in({".gif", ".jpg", ".jpeg", ".jpe", ".jfif", ".pjp"})) return file_kind::picture;
    if (in({".htm", ".html", ".shtml", ".plg", ".mocha", ".txt", ".text"}))
        return file_kind::document;
    if (extension == shortcut_extension) return file_kind::shortcut;
    return file_kind::other;
}

// The icon files of the IMAGES folder: each icon name matched as opening it would find it, by its
// exact name or else without regard to ASCII case, as Windows does, and only where it is a
// regular file; the few icons of a page by their names, the rest in memory from one listing (all
// of them from the listing where listings are kept, as the keep answers it without a look-up). A
// name with a separator names no file of the folder.
class icon_files {
  public:
    explicit icon_files(const std::optional<std::string>& folder) : folder_(folder) {}

    bool holds(const std::string& icon_name) {
        if (icon_name.find_first_of("\\/") != std::string::npos || !folder_) return false;
        // A page of a few kinds asks for each icon by its name. The first icon not found so, or
        // more kinds than that, and the folder is listed once, for the rest of the page: a folder
        // of files with thousands of extensions costs one listing, not thousands of look-ups.
        // Where listings are kept, the kept listing answers them all without a look-up.
        if (!listed_ && !listings_kept() && asked_alone_ < most_icons_asked_alone &&
            plain_ascii(icon_name)) {
            ++asked_alone_;
            if (holds_regular_file(*folder_ + "\\IMAGES", icon_name)) return true;
        }
        if (!listed_) {
            // Only names and kinds are wanted: no flags, sizes or times, so that a regular file
            // whose kind the folder read tells is not looked up at all.
            head_request names_only;
            names_only.names_only = true;
            if (auto entries = list_folder(*folder_ + "\\IMAGES", names_only))
                for (const listed_entry& e : *entries)
                    if (e.kind == entry_kind::file) folded_.insert(ascii_lower(e.name));
            listed_ = true;
        }
        // An exact match is a match without regard to case as well.
        return folded_.count(ascii_lower(icon_name)) != 0;
    }

  private:
    // The icons a page asks for by name before the folder is listed.
    static constexpr int most_icons_asked_alone = 16;

    // Printable ASCII without "&": the same name in the program and on every disk.
    static bool plain_ascii(const std::string& name) {
        for (char c : name)
            if (c < 0x21 || c > 0x7E || c == '&') return false;
        return true;
    }

    std::optional<std::string> folder_;
    bool listed_ = false;
    int asked_alone_ = 0;
    std::unordered_set<std::string> folded_;
};

// The image cell of each icon name, "notfound.gif" where the icon file is missing.
class icon_cells {
  public:
    icon_cells(const settings& site, const std::string& script)
        : files_(site.current_directory), script_(script), notfound_(cell_for("notfound.gif")) {}

    const std::string& notfound() const {
        return notfound_;
    }

    // The cell of the icon named after an extension (without its dot): "<extension>.gif".
    const std::string& cell(std::string_view extension) {
        auto known = known_.find(extension);
        if (known != known_.end()) return known->second;
        const std::string icon_name = std::string(extension) + ".gif";
        return known_.emplace(extension, files_.holds(icon_name) ? cell_for(icon_name) : notfound_)
            .first->second;
    }

  private:
    std::string cell_for(const std::string& icon_name) const {
        return "<IMG SRC=\"" + script_ + "?IMAGE=" + icon_name + "\" BORDER=0></A></TD>";
    }

    icon_files files_;
    std::string script_;
    std::string notfound_;
    std::map<std::string, std::string, std::less<>> known_;  // by extension
};

// Where a line's first web address begins: "http:" or "https:", whichever comes first; npos
// where it holds neither. Both are web addresses: a shortcut saved today nearly always holds an
// "https:" one.
std::size_t web_address_start(const std::string& line) {
    for (std::size_t at = line.find("http"); at != std::string::npos;
         at = line.find("http", at + 1)) {
        if (line.compare(at + 4, 1, ":") == 0 || line.compare(at + 4, 2, "s:") == 0) return at;
    }
    return std::string::npos;
}

// The address in a shortcut's text: from the first web address of the first line that has one
// ("ftp:" where a line has none) to the end of that line. With whole false, the last line may be
// cut short and is not looked at; found tells whether an answer was reached.
std::optional<std::string> address_in(const std::string& text, bool whole, bool& found) {
    std::size_t at = 0;
    std::string line;
    while (at < text.size()) {
        std::size_t feed = text.find('\n', at);
        if (feed == std::string::npos && !whole) break;
        std::size_t end = feed == std::string::npos ? text.size() : feed + 1;
        line.assign(text, at, end - at);
        at = end;
        line.resize(std::min(line.size(), line.find('\0')));
        trim_blanks(line);
        std::size_t scheme = web_address_start(line);
        if (scheme == std::string::npos) scheme = line.find("ftp:");
        if (scheme != std::string::npos) {
            found = true;
            return line.substr(scheme);
        }
    }
    found = whole;
    return std::nullopt;
}

// The same read line by line through the whole file. None where the file is not open.
std::optional<std::string> shortcut_address(open_file f) {
    if (!f) return std::nullopt;
    std::string line;
    while (read_line(*f, line)) {
        bool found = false;
        if (auto address = address_in(line, true, found)) return address;
    }
    return std::nullopt;
}

// Wide enough for the decimal digits of any 64-bit size.
constexpr std::size_t most_size_digits = 20;

void append_size(std::string& row, std::uint64_t size) {
    char digits[most_size_digits];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    row.append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

// From the start that came with the listing, and only where the address lies further on from the
// whole file, opened where the listing found it.
std::optional<std::string> shortcut_address(const file_entry& entry) {
    if (!entry.shortcut_head) return std::nullopt;
    const text_head& head = *entry.shortcut_head;
    bool found = false;
    std::optional<std::string> address = address_in(head.text, head.whole, found);
    if (found) return address;
    return shortcut_address(open_head_source(head));
}

namespace {

// What every row of a folder's file table shares, made once for the table.
struct table_parts {
    std::string script, folder_url, folder_js, indent;
};

// The link that the icon cell and the name cell both carry, by the file's kind, into link; gives
// the icon cell (a picture's cell is its own picture, made by the row).
const std::string& link_and_icon(const table_parts& parts, icon_cells& icons,
                                 const std::string& name, file_kind kind,
                                 const std::optional<std::string>& address, std::string& link) {
    link.clear();
    const std::size_t dot = name.rfind('.');
    switch (kind) {
        case file_kind::text:
            link.append("<A HREF=\"javascript:select_folder('")
                .append(parts.folder_js)
                .append("\\\\")
                .append(js_escape(name))
                .append("','1');\">");
            return icons.cell("txt");
        case file_kind::picture:
        case file_kind::document:
            link.append("<A HREF=\"")
                .append(parts.folder_url)
                .append(url_path_segment(name))
                .append("\" TARGET=\"TEMP_DISPLAY\">");
            if (kind == file_kind::document)
                return icons.cell(std::string_view(name).substr(dot + 1));
            return icons.notfound();
        case file_kind::other:
        case file_kind::none:
            link.append("<A HREF=\"")
                .append(parts.folder_url)
                .append(url_path_segment(name))
                .append("\">");
            if (kind == file_kind::other) return icons.cell(std::string_view(name).substr(dot + 1));
            return icons.notfound();
        case file_kind::shortcut:
            link.append("<A HREF=\"javascript:select_folder('")
                .append(js_escape(url_address(*address)))
                .append("','2');\">");
            return icons.cell("htm");
    }
    return icons.notfound();
}

// Files of one folder often share their time: the date text is made once for each run of them.
struct run_date {
    bool dated = false, has_time = false;
    std::int64_t time = 0;
    std::string text;

    const std::string& of(const file_entry& entry) {
        if (!dated || has_time != entry.has_time || time != entry.write_time) {
            text = date_text(entry.has_time, entry.write_time);
            dated = true;
            has_time = entry.has_time;
            time = entry.write_time;
        }
        return text;
    }
};

void append_row(std::string& row, const table_parts& parts, const file_entry& entry, file_kind kind,
                const std::string& link, const std::string& icon, const std::string& date) {
    const std::string& name = entry.name;
    row.clear();
    row.append("<TR><TD NOWRAP>")
        .append(parts.indent)
        .append("</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>")
        .append(link);
    if (kind == file_kind::picture)
        row.append("<IMG SRC=\"")
            .append(parts.folder_url)
            .append(url_path_segment(name))
            .append("\" BORDER=0 WIDTH=32 HEIGHT=27></A></TD>");
    else
        row.append(icon);
    row.append("<TD NOWRAP>").append(link);
    if (kind == file_kind::shortcut)
        row.append(html_text(name.substr(0, name.size() - 4)));
    else
        row.append(html_text(name));
    row.append("</A><BR><FONT SIZE=-1>\x81\x40").append(date).append("\x81\x40");
    append_size(row, entry.size);
    row.append(" Byte</FONT></TD></TR>\n");
}

}  // namespace

void print_file_rows(request_context& rq, const std::string& selected_path,
                     const std::vector<file_entry>& files) {
    const settings& site = rq.site;
    const table_parts parts{html_attr(site.script_name.value_or("")),
                            url_escape(site.file_url.value_or("")) + url_folder_path(selected_path),
                            js_escape(selected_path), indent_text(selected_path, 1)};
    icon_cells icons(site, parts.script);
    run_date dates;
    out(rq.out, row_table);
    std::string row, link;
    for (const file_entry& entry : files) {
        file_kind kind = kind_of(entry.name);
        std::optional<std::string> address;
        if (kind == file_kind::shortcut) {
            if (site.file_path) address = shortcut_address(entry);
            if (!address) kind = file_kind::none;
        }
        const std::string& icon = link_and_icon(parts, icons, entry.name, kind, address, link);
        append_row(row, parts, entry, kind, link, icon, dates.of(entry));
        out(rq.out, row);
    }
    out(rq.out, "</TABLE>\n");
}
