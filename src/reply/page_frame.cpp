// The page frame that the folder page and the search page share: the head and script, the
// search and download forms, the page's own form with the root row and the path rows, the link
// rows, and the hidden fields that end the page.
#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"

// A hidden field of a form; value is written as given (escaped by the caller where it needs it).
std::string hidden_field(const char* name, const std::string& value) {
    return std::string("<INPUT TYPE=\"HIDDEN\" NAME=\"") + name + "\" VALUE=\"" + value + "\">\n";
}

// form_name goes both into the form's NAME and into the link's document.NAME.submit() script, so
// it has to be a plain JavaScript identifier that no other form on the page uses. The script name
// and selected_path are escaped here, while field, value and label go out as given; the label must
// already be Shift-JIS, which html_header declares.
void print_posted_link(request_context& rq, const char* form_name, const std::string& selected_path,
                       const char* field, const char* value, const char* label) {
    out(rq.out, std::string("<FORM NAME=\"") + form_name + "\" ACTION=\"" +
                    html_attr(rq.site.script_name.value_or("")) + "\" METHOD=\"POST\">\n" +
                    hidden_field("SELECT_PATH", html_attr(selected_path)) +
                    hidden_field(field, value) + "<FONT SIZE=-1><A HREF=\"javascript:document." +
                    form_name + ".submit();\">" + label + "</A></FONT>\n</FORM>\n");
}

namespace {

// select_folder finds its form by name, so FILE_SELECT in print_page_top and the SELECT_PATH and
// FLAG fields in print_page_end must keep these names. Flag 0 posts into the same window, 1 posts
// into a new one, and 2 opens select_path as an address without posting. Flag 0 clears the target
// because an earlier click with flag 1 leaves "_blank" on the form.
const char* const page_head_script =
    "<STYLE TYPE=\"text/css\">\n"
    "\ta:link{text-decoration:none;}\n"
    "</STYLE>\n"
    "<SCRIPT LANGUAGE=\"JavaScript\">\n"
    "<!--\n"
    "function select_folder(select_path,flag)\n"
    "{\n"
    "\tif(flag == '0'){\n"
    "\t\tdocument.FILE_SELECT.target = '';\n"
    "\t\tdocument.FILE_SELECT.SELECT_PATH.value = select_path;\n"
    "\t\tdocument.FILE_SELECT.FLAG.value = flag;\n"
    "\t\tdocument.FILE_SELECT.submit();\n"
    "\t}\n"
    "\telse if(flag == '1'){\n"
    "\t\tdocument.FILE_SELECT.target = '_blank';\n"
    "\t\tdocument.FILE_SELECT.SELECT_PATH.value = select_path;\n"
    "\t\tdocument.FILE_SELECT.FLAG.value = flag;\n"
    "\t\tdocument.FILE_SELECT.submit();\n"
    "\t}\n"
    "\telse if(flag == '2'){\n"
    "\t\twindow.open(select_path,\"_blank\",\"toolbar=yes,location=yes,directories=yes,"
    "status=yes,menubar=yes,scrollbars=yes,resizable=yes\");\n"
    "\t}\n"
    "}\n"
    "//-->\n"
    "</SCRIPT>\n"
    "</HEAD>\n";

// The components of a selected path, cut at backslashes that are not second bytes; the first
// byte, the leading separator, is passed over.
std::vector<std::string> path_components(const std::string& selected_path) {
    std::vector<std::string> components;
    int n = count_backslashes(selected_path);
    // A path without separators, such as the empty path of the root, has no components and so gets
    // no path rows.
    if (n == 0) return components;
    std::string current;
    sjis_scan scan;
    for (std::size_t i = 1; i < selected_path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(selected_path[i]);
        // scan.second stands first so that it sees each byte in turn: behind the backslash test it
        // would be skipped for other bytes and lose track of the lead bytes. A Shift-JIS character
        // can end in 0x5C, as 0x83 0x5C does, and must not be cut there.
        if (!scan.second(c) && c == '\\') {
            components.push_back(current);
            current.clear();
            if (static_cast<int>(components.size()) == n) return components;
        } else {
            current += static_cast<char>(c);
        }
    }
    // No separator follows the last component, so the loop leaves it in current: "\docs\2024"
    // pushes "docs" at the second backslash and "2024" here.
    components.push_back(current);
    return components;
}

}  // namespace

void print_link_row(out_stream& stream, const std::string& indent_path, int indent,
                    const std::string& link, const std::string& icon, const std::string& name) {
    // link lands in a single-quoted script string inside a double-quoted attribute, so the caller
    // escapes it for both. icon is also written as given; only name is escaped here.
    const std::string anchor = "<A HREF=\"javascript:select_folder('" + link + "','0');\">";
    out(stream, row_table);
    out(stream, "<TR><TD NOWRAP>");
    print_indent(stream, indent_path, indent);
    out(stream, "</TD><TD NOWRAP WIDTH=32 ALIGN=CENTER>" + anchor + "<IMG SRC=\"" + icon +
                    "\" BORDER=0></A></TD><TD NOWRAP>" + anchor + html_text(name) +
                    "</A></TD></TR></TABLE>\n");
}

namespace {

void print_path_rows(out_stream& stream, const std::string& script,
                     const std::string& selected_path) {
    // Grows by one component per row, so that each row links to its own full path: "\docs\2024"
    // gives a row for "\docs", then one for "\docs\2024". The growing path also sets the
    // indentation, hence the extra indent of 0.
    std::string running;
    for (const std::string& component : path_components(selected_path)) {
        running += "\\" + component;
        print_link_row(stream, running, 0, js_escape(running), script + "?IMAGE=open.gif",
                       component);
    }
}

}  // namespace

namespace {

void print_download_link(request_context& rq, const std::string& selected_path) {
    // このフォルダをZIPでダウンロード
    print_posted_link(rq, "ZIP_SELECT", selected_path, "FORMAT", "zip",
                      "\x82\xB1\x82\xCC\x83\x74\x83\x48\x83\x8B\x83\x5F\x82\xF0ZIP\x82\xC5\x83\x5F"
                      "\x83\x45\x83\x93\x83\x8D\x81\x5B\x83\x68");
}

void print_search_form(request_context& rq, const std::string& selected_path, sort_order order,
                       const std::string& text) {
    const settings& site = rq.site;
    std::string form = "<FORM NAME=\"FIND_SELECT\" ACTION=\"" +
                       html_attr(site.script_name.value_or("")) + "\" METHOD=\"POST\">\n" +
                       hidden_field("SELECT_PATH", html_attr(selected_path));
    // Carries the order in use into the search, under the same condition as the SORT field in
    // print_page_end.
    if (site.sort_links) form += hidden_field("SORT", sort_field(order));
    // 検索：, and 検索 on the button
    form +=
        "<FONT SIZE=-1>\x8C\x9F\x8D\xF5\x81\x46</FONT><INPUT TYPE=\"TEXT\" NAME=\"FIND\" VALUE=\"" +
        html_attr(text) +
        "\" SIZE=30><INPUT TYPE=\"SUBMIT\" VALUE=\"\x8C\x9F\x8D\xF5\">\n"
        "</FORM>\n";
    out(rq.out, form);
}

}  // namespace

void print_page_top(request_context& rq, const std::string& selected_path, const page_view& view,
                    const std::string& search_text) {
    const settings& site = rq.site;
    out_stream& stream = rq.out;
    // Must come before the first output: fail_without_root writes a whole error page with its own
    // header, then throws.
    if (!has_root(site)) fail_without_root(rq);
    // Escaped once here for the form's ACTION and the icon addresses; print_path_rows and
    // print_link_row pass it on without escaping it again.
    const std::string script = html_attr(site.script_name.value_or(""));
    const std::string root_name = site.root_name.value_or("");
    out(stream, html_header);
    out(stream, "<HTML>\n<HEAD>\n");
    out(stream, "<TITLE>" + root_name + "</TITLE>\n");
    out(stream, page_head_script);
    std::string body = "<BODY";
    if (site.background) body += " BACKGROUND=\"" + *site.background + "\"";
    if (site.bgcolor) body += " BGCOLOR=\"" + *site.bgcolor + "\"";
    out(stream, body + " VLINK=\"BLUE\" LINK=\"BLUE\">\n");
    // The search, download and pictures forms are each complete before FILE_SELECT opens, since
    // HTML forms cannot be nested.
    if (site.search) print_search_form(rq, selected_path, view.order, search_text);
    if (view.download_link) print_download_link(rq, selected_path);
    if (view.pictures_link) print_pictures_link(rq, selected_path);
    // This form stays open when the function returns, so that the rows the caller writes fall
    // inside it; print_page_end has to follow and close it.
    out(stream, "<FORM NAME=\"FILE_SELECT\" ACTION=\"" + script + "\" METHOD=\"POST\">\n");
    out(stream, row_table);
    out(stream,
        "<TR><TD NOWRAP WIDTH=32 HEIGHT=25 ALIGN=CENTER><A "
        "HREF=\"javascript:select_folder('','0');\"><IMG SRC=\"" +
            script + "?IMAGE=disk.gif\" BORDER=0></A></TD>");
    out(stream, "<TD NOWRAP><A HREF=\"javascript:select_folder('','0');\">" + root_name +
                    "</A></TD></TR></TABLE>\n");
    print_path_rows(stream, script, selected_path);
}

void print_page_end(request_context& rq, const page_view& view) {
    // Both fields start empty, and select_folder fills them just before it submits the form.
    out(rq.out, hidden_field("SELECT_PATH", "") + hidden_field("FLAG", ""));
    // Every folder link posts the form, so the order goes along into each folder and back up.
    if (rq.site.sort_links) out(rq.out, hidden_field("SORT", sort_field(view.order)));
    out(rq.out,
        "</FORM>\n"
        "</BODY>\n"
        "</HTML>\n");
}
