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
        std::string extension = has_dot ? name.substr(dot) : std::string();
        file_kind kind = kind_of(extension, has_dot);
        std::string url = base + folder_url + "/" + url_path_escape(name);
        std::string shown = html_escape(name);

        out("<TR><TD NOWRAP>");
        print_indent(selected_path, 1);
        out("</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>");

        std::optional<std::string> address;
        if (kind == file_kind::shortcut) {
            if (site.file_path)
                address = shortcut_address(*site.file_path + selected_path + "\\" + name);
            if (!address) kind = file_kind::none;
        }

        switch (kind) {
            case file_kind::text: {
                std::string link = "<A HREF=\"javascript:select_folder('" + folder_js + "\\\\" +
                                   js_escape(name) + "','1');\">";
                out(link + icon("txt.gif") + "<TD NOWRAP>" + link + shown + "</A><BR>");
                break;
            }
            case file_kind::picture: {
                std::string link = "<A HREF=\"" + url + "\" TARGET=\"TEMP_DISPLAY\">";
                out(link + "<IMG SRC=\"" + url +
                    "\" BORDER=0 WIDTH=32 HEIGHT=27></A></TD><TD NOWRAP>" + link + shown +
                    "</A><BR>");
                break;
            }
            case file_kind::document:
            case file_kind::other: {
                std::string link =
                    "<A HREF=\"" + url + "\"" +
                    (kind == file_kind::document ? " TARGET=\"TEMP_DISPLAY\">" : ">");
                out(link + icon(extension.substr(1) + ".gif") + "<TD NOWRAP>" + link + shown +
                    "</A><BR>");
                break;
            }
            case file_kind::none: {
                std::string link = "<A HREF=\"" + url + "\">";
                out(link + notfound + "<TD NOWRAP>" + link + shown + "</A><BR>");
                break;
            }
            case file_kind::shortcut: {
                std::string link =
                    "<A HREF=\"javascript:select_folder('" + js_escape(*address) + "','2');\">";
                out(link + icon("htm.gif") + "<TD NOWRAP>" + link +
                    html_escape(name.substr(0, name.size() - 4)) + "</A><BR>");
                break;
            }
        }
        out("<FONT SIZE=-1>\x81\x40" + entry.date + "\x81\x40" + std::to_string(entry.size) +
            " Byte</FONT></TD></TR>\n");
    }
    out("</TABLE>\n");
}
