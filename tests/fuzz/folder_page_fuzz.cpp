// Fuzz target: the folder page over a tree made from the input; every tag is one the page writes
// and is closed as written, no name makes markup, and every link's script string ends at its own
// apostrophe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "page_reading.h"
#include "platform/platform.h"
#include "reply/reply.h"
#include "request/request.h"
#include "text/sjis.h"

namespace {

std::string the_input;

[[noreturn]] void failed(const std::string& what, const std::string& page = "") {
    std::fprintf(stderr, "property failed: %s\ninput:", what.c_str());
    for (unsigned char c : the_input) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    if (!page.empty()) std::fprintf(stderr, "page:\n%s\n", page.c_str());
    std::abort();
}

void check(bool ok, const std::string& what, const std::string& page = "") {
    if (!ok) failed(what, page);
}

const std::string script_name = "/cgi-bin/fv.cgi";
const std::string file_url = "http://host/share";

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == separator)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

// The folder of the trees and icons, removed when the run ends; a plain array, which outlives
// every destructor that runs at exit.
char base_name[] = "/tmp/folderview-fuzz-page-XXXXXX";

std::string base_folder() {
    static bool made = [] {
        if (!::mkdtemp(base_name)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(base_name, ignored);
        });
        const std::string b = base_name;
        ::mkdir((b + "/IMAGES").c_str(), 0700);
        for (const char* icon : {"txt.gif", "htm.gif", "pdf.gif", "folder.gif"}) {
            std::FILE* f = std::fopen((b + "/IMAGES/" + icon).c_str(), "wb");
            if (f) std::fclose(f);
        }
        return true;
    }();
    (void)made;
    return base_name;
}

void write_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (::write(fd, content.data(), content.size()) < 0) {
    }
    ::close(fd);
}

// The page for a selected path, as its bytes go out with the line feeds as they were written.
std::string page_for(const settings& site, const std::string& selected_path) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    const std::string capture = base_folder() + "/page";
    const int fd = ::open(capture.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) std::abort();
    ::dup2(fd, 1);
    static std::unique_ptr<out_stream> stream(new out_stream);
    out_begin(*stream, cgi_sink());
    request_context rq{{}, site, *stream, false, std::nullopt};
    send_folder_page(rq, selected_path);
    out_flush(*stream);
    ::dup2(saved, 1);
    ::close(saved);
    std::string page;
    char buffer[65536];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        page.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::string lf;
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\r' && i + 1 < page.size() && page[i + 1] == '\n') continue;
        lf += page[i];
    }
    return lf;
}

// Every "&" begins one of the references the program writes.
bool references_only(const std::string& s) {
    for (std::size_t i = s.find('&'); i != std::string::npos; i = s.find('&', i + 1)) {
        bool ok = false;
        for (const char* r : {"&amp;", "&lt;", "&gt;", "&quot;"})
            if (s.compare(i, std::char_traits<char>::length(r), r) == 0) ok = true;
        if (!ok && s.compare(i, 2, "&#") == 0) {
            std::size_t j = i + 2;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
            ok = j - i - 2 >= 1 && j - i - 2 <= 7 && s[i + 2] != '0' && j < s.size() && s[j] == ';';
        }
        if (!ok) return false;
    }
    return true;
}

std::string unescape_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        for (auto [r, c] :
             {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
            const std::size_t n = std::char_traits<char>::length(r);
            if (s.compare(i, n, r) == 0) {
                out += c;
                i += n;
                done = true;
                break;
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The running paths of the path rows: the selected path cut at backslashes that count.
std::vector<std::string> running_paths(const std::string& selected_path) {
    std::vector<std::string> paths;
    const int n = count_backslashes(selected_path);
    std::string running, current;
    sjis_scan scan;
    for (std::size_t i = 1; i < selected_path.size() && static_cast<int>(paths.size()) < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(selected_path[i]);
        if (!scan.second(c) && c == '\\') {
            running += "\\" + current;
            paths.push_back(running);
            current.clear();
        } else {
            current += static_cast<char>(c);
        }
    }
    if (static_cast<int>(paths.size()) < n) paths.push_back(running + "\\" + current);
    return paths;
}

struct anchor {
    std::string href;
    std::string text;
    bool has_text = false;
};

void check_anchor(const anchor& a, const std::string& selected_path, const std::string& page) {
    const std::string shown = unescape_text(a.text);
    if (a.href.rfind("javascript:", 0) == 0) {
        std::string why;
        auto call = reading::read_select_folder(a.href, &why);
        check(call.has_value(), "link " + a.href + ": " + why, page);
        if (!a.has_text || call->flag == '2') return;
        if (call->path.empty() && shown == "ROOT") return;
        // A path row carries its running path; a row of the listing the selected path, a
        // backslash and its name, each read on its own.
        for (const std::string& p : running_paths(selected_path))
            if (call->path == reading::decode_shift_jis(p)) return;
        reading::text joined = reading::decode_shift_jis(selected_path);
        joined.push_back('\\');
        const reading::text name = reading::decode_shift_jis(shown);
        joined.insert(joined.end(), name.begin(), name.end());
        if (call->path == joined) return;
        failed("link " + a.href + " does not carry the path of its row", page);
    }
    check(a.href.rfind(file_url, 0) == 0, "a link that is neither script nor file address", page);
    const std::string path = a.href.substr(file_url.size());
    // Read as the browser reads the page: no character that ends or changes the address, and no
    // backslash, which browsers take for a slash.
    for (std::uint32_t c : reading::decode_shift_jis(path))
        check(!(c <= ' ' || c == '\'' || c == '#' || c == '?' || c == '&' || c == '\\' ||
                c == reading::replacement),
              "a file address with a character that ends or changes it: " + a.href, page);
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            check(i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0,
                  "a bare % in a file address", page);
            decoded += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            i += 2;
        } else {
            decoded += static_cast<char>(c);
        }
    }
    // The folder's components, empty ones left out, each after one slash.
    std::string folder;
    for (const std::string& component : split(to_url_path(selected_path), '/'))
        if (!component.empty()) folder += "/" + component;
    if (a.has_text)
        check(decoded == reading::as_served(folder + "/" + shown) ||
                  (decoded.size() > 4 && decoded.compare(decoded.size() - 4, 4, ".url") == 0 &&
                   decoded == reading::as_served(folder + "/" + shown + ".url")),
              "a file address that does not name its file: " + a.href, page);
}

// The body between the form and the closing: only the tags the rows write, closed as written.
void check_rows(const std::string& body, const std::string& selected_path,
                const std::string& page) {
    static const char* const plain[] = {"<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0>",
                                        "<TR>",
                                        "<TD NOWRAP>",
                                        "<TD NOWRAP WIDTH=32 HEIGHT=25 ALIGN=CENTER>",
                                        "<TD NOWRAP WIDTH=32 ALIGN=CENTER>",
                                        "</A>",
                                        "</TD>",
                                        "</TR>",
                                        "</TABLE>",
                                        "<BR>",
                                        "<FONT SIZE=-1>",
                                        "</FONT>"};
    std::vector<std::string> open;
    anchor current;
    bool in_anchor = false;
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '<') {
            const std::size_t end = std::min(body.find('<', i), body.size());
            const std::string text = body.substr(i, end - i);
            check(text.find_first_of(">\"") == std::string::npos, "a > or double quote in the text",
                  page);
            check(references_only(text), "an & in the text that begins no reference", page);
            if (in_anchor) {
                current.text += text;
                current.has_text = true;
            }
            i = end;
            continue;
        }
        std::size_t j = i + 1;
        bool quoted = false;
        while (j < body.size() && (quoted || body[j] != '>')) {
            if (body[j] == '"') quoted = !quoted;
            if (body[j] == '<') failed("a < inside a tag", page);
            ++j;
        }
        check(j < body.size(), "a tag without its end", page);
        const std::string tag = body.substr(i, j + 1 - i);
        i = j + 1;
        std::string kind;
        for (const char* p : plain)
            if (tag == p) kind = p;
        std::string value;
        auto attribute_tag = [&](const std::string& head,
                                 std::initializer_list<const char*> tails) {
            if (tag.rfind(head, 0) != 0) return false;
            const std::size_t close = tag.find('"', head.size());
            if (close == std::string::npos) return false;
            for (const char* t : tails) {
                if (tag.compare(close, std::string::npos, t) == 0) {
                    value = tag.substr(head.size(), close - head.size());
                    return true;
                }
            }
            return false;
        };
        if (kind.empty()) {
            if (attribute_tag("<A HREF=\"", {"\">", "\" TARGET=\"TEMP_DISPLAY\">"}))
                kind = "<A>";
            else if (attribute_tag("<IMG SRC=\"",
                                   {"\" BORDER=0>", "\" BORDER=0 WIDTH=32 HEIGHT=27>"}))
                kind = "<IMG>";
            else
                failed("a tag the page does not write: " + tag, page);
            check(references_only(value), "an & in an attribute that begins no reference", page);
        }
        const std::string name = kind.substr(kind[1] == '/' ? 2 : 1,
                                             kind.find_first_of(" >") - (kind[1] == '/' ? 2 : 1));
        if (name == "IMG" || name == "BR") continue;
        if (kind[1] == '/') {
            check(!open.empty() && open.back() == name,
                  "a tag closed that is not the open one: " + tag, page);
            open.pop_back();
            if (name == "A") {
                check_anchor(current, selected_path, page);
                in_anchor = false;
            }
        } else {
            check(name != "A" || !in_anchor, "a link inside a link", page);
            open.push_back(name);
            if (name == "A") {
                current = anchor{value, "", false};
                in_anchor = true;
            }
        }
    }
    check(open.empty(), "a tag left open at the end of the rows", page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    the_input.assign(reinterpret_cast<const char*>(data), size);
    // Pieces cut at zero bytes: the selected folder below the root, then the entries, each a
    // kind byte (even: folder, odd: file) and a name; a file's content follows a 0x01.
    std::vector<std::string> pieces(1);
    for (char c : the_input) {
        if (c == '\0')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    if (pieces.size() > 13) pieces.resize(13);
    const std::string selected_path = pieces[0].empty() ? "" : "\\" + pieces[0];
    if (path_refused(selected_path) || selected_path.size() > 300) return 0;

    const std::string root = base_folder() + "/tree";
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    ::mkdir(root.c_str(), 0700);
    std::string folder = root;
    for (const char c : to_url_path(selected_path) + "/") {
        if (c != '/') {
            folder += c;
            continue;
        }
        if (folder.back() != '/') {
            if (folder.size() - folder.rfind('/') > 200) return 0;
            ::mkdir(folder.c_str(), 0700);
            folder += '/';
        }
    }
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        if (pieces[k].empty()) continue;
        const bool is_folder = (static_cast<unsigned char>(pieces[k][0]) & 1) == 0;
        std::string name = pieces[k].substr(1), content;
        if (std::size_t cut = name.find('\x01'); cut != std::string::npos) {
            content = name.substr(cut + 1);
            name.resize(cut);
        }
        std::string disk;
        for (char c : name)
            if (c != '/') disk += c;
        if (disk.empty() || disk == "." || disk == ".." || disk.size() > 200) continue;
        if (is_folder)
            ::mkdir((folder + disk).c_str(), 0700);
        else
            write_file(folder + disk, content);
    }

    settings site;
    site.file_path = root;
    site.file_url = file_url;
    site.root_name = "ROOT";
    site.script_name = script_name;
    site.current_directory = base_folder();
    const std::string page = page_for(site, selected_path);

    const std::string head =
        "Content-type: text/html; charset=Shift_JIS\n\n<HTML>\n<HEAD>\n<TITLE>ROOT</TITLE>\n";
    const std::string form =
        "<FORM NAME=\"FILE_SELECT\" ACTION=\"" + script_name + "\" METHOD=\"POST\">\n";
    const std::string closing =
        "<INPUT TYPE=\"HIDDEN\" NAME=\"SELECT_PATH\" VALUE=\"\">\n"
        "<INPUT TYPE=\"HIDDEN\" NAME=\"FLAG\" VALUE=\"\">\n</FORM>\n</BODY>\n</HTML>\n";
    check(page.rfind(head, 0) == 0, "the page does not begin with its head", page);
    const std::size_t body = page.find(form);
    check(body != std::string::npos, "the page has no form", page);
    check(page.size() >= closing.size() &&
              page.compare(page.size() - closing.size(), closing.size(), closing) == 0,
          "the page does not end with its closing", page);
    check(body + form.size() <= page.size() - closing.size(), "the form is not before the closing",
          page);
    check_rows(page.substr(body + form.size(), page.size() - closing.size() - body - form.size()),
               selected_path, page);
    return 0;
}
