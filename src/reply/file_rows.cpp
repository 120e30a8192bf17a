// The file rows of the folder page: icon, link, date and size of each file, by kind.
#include <algorithm>
#include <map>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"

namespace {

enum class file_kind { text, picture, document, shortcut, other, none };

bool in_list(const std::string& extension, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (extension == e) return true;
    return false;
}

file_kind kind_of(const std::string& extension_with_dot, bool has_dot) {
    if (!has_dot) return file_kind::none;
    std::string x = ascii_lower(extension_with_dot);
    if (in_list(x, {".env", ".dat", ".log", ".js", ".sql", ".bat"})) return file_kind::text;
    if (in_list(x, {".gif", ".jpg", ".jpeg", ".jpe", ".jfif", ".pjp"})) return file_kind::picture;
    if (in_list(x, {".htm", ".html", ".shtml", ".plg", ".mocha", ".txt", ".text"}))
        return file_kind::document;
    if (x == ".url") return file_kind::shortcut;
    return file_kind::other;
}

// Answers whether an icon file exists, opening each icon file at most once per page.
class icon_finder {
  public:
    explicit icon_finder(const settings& site) : folder_(site.current_directory) {}

    bool exists(const std::string& icon_name) {
        if (!folder_) return false;
        auto known = known_.find(icon_name);
        if (known != known_.end()) return known->second;
        file* f = open_binary(*folder_ + "\\IMAGES\\" + icon_name);
        close_file(f);
        known_.emplace(icon_name, f != nullptr);
        return f != nullptr;
    }

  private:
    std::optional<std::string> folder_;
    std::map<std::string, bool> known_;
};

// The address a shortcut file holds: from the first "http:" of the first line that has one
// ("ftp:" where a line has no "http:") to the end of that line. None where there is none or the
// file cannot be opened.
std::optional<std::string> shortcut_address(const std::string& path) {
    file* f = open_text(path);
    if (!f) return std::nullopt;
    std::optional<std::string> address;
    std::string line;
    while (read_line(f, line)) {
        line.resize(std::min(line.size(), line.find('\0')));
        trim_blanks(line);
        std::size_t at = line.find("http:");
        if (at == std::string::npos) at = line.find("ftp:");
        if (at != std::string::npos) {
            address = line.substr(at);
            break;
        }
    }
    close_file(f);
    return address;
}

}  // namespace

void print_file_rows(const settings& site, const std::string& selected_path,
                     const std::vector<file_entry>& files) {
    const std::string script = site.script_name.value_or("");
    const std::string base = url_escape(site.file_url.value_or(""));
    const std::string folder_url = url_path_escape(to_url_path(selected_path));
    const std::string folder_js = js_escape(selected_path);
    const std::string notfound =
        "<IMG SRC=\"" + script + "?IMAGE=notfound.gif\" BORDER=0></A></TD>";
    icon_finder icons(site);

    auto icon = [&](const std::string& icon_name) {
        if (!icons.exists(icon_name)) return notfound;
        return "<IMG SRC=\"" + script + "?IMAGE=" + icon_name + "\" BORDER=0></A></TD>";
    };

    out("<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0>");
    for (const file_entry& entry : files) {
        const std::string& name = entry.name;
        std::size_t dot = name.rfind('.');
        bool has_dot = dot != std::string::npos;
        const std::string extension = has_dot ? name.substr(dot) : std::string();
        file_kind kind = kind_of(extension, has_dot);
        const std::string url = base + folder_url + "/" + url_path_escape(name);

        std::optional<std::string> address;
        if (kind == file_kind::shortcut) {
            if (site.file_path)
                address = shortcut_address(*site.file_path + selected_path + "\\" + name);
            if (!address) kind = file_kind::none;
        }

        // The icon cell and the name cell carry the same link.
        std::string link, image, text = html_escape(name);
        switch (kind) {
            case file_kind::text:
                link = "<A HREF=\"javascript:select_folder('" + folder_js + "\\\\" +
                       js_escape(name) + "','1');\">";
                image = icon("txt.gif");
                break;
            case file_kind::picture:
                link = "<A HREF=\"" + url + "\" TARGET=\"TEMP_DISPLAY\">";
                image = "<IMG SRC=\"" + url + "\" BORDER=0 WIDTH=32 HEIGHT=27></A></TD>";
                break;
            case file_kind::document:
                link = "<A HREF=\"" + url + "\" TARGET=\"TEMP_DISPLAY\">";
                image = icon(extension.substr(1) + ".gif");
                break;
            case file_kind::other:
                link = "<A HREF=\"" + url + "\">";
                image = icon(extension.substr(1) + ".gif");
                break;
            case file_kind::none:
                link = "<A HREF=\"" + url + "\">";
                image = notfound;
                break;
            case file_kind::shortcut:
                link = "<A HREF=\"javascript:select_folder('" + js_escape(*address) + "','2');\">";
                image = icon("htm.gif");
                text = html_escape(name.substr(0, name.size() - 4));
                break;
        }
        out("<TR><TD NOWRAP>");
        print_indent(selected_path, 1);
        out("</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>" + link + image + "<TD NOWRAP>" + link + text +
            "</A><BR>");
        out("<FONT SIZE=-1>\x81\x40" + entry.date + "\x81\x40" + std::to_string(entry.size) +
            " Byte</FONT></TD></TR>\n");
    }
    out("</TABLE>\n");
}
