// The folder page: head, script, form, root row, path rows and sub-folder rows.
#include "platform/platform.h"
#include "reply/reply.h"
#include "text/sjis.h"

namespace {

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

const char* const row_table = "<TABLE BORDER=0 CELLPADING=0 CELLSPACING=0>";

// The components of a selected path, cut at backslashes that are not second bytes; the first
// byte, the leading separator, is passed over.
std::vector<std::string> path_components(const std::string& selected_path) {
    std::vector<std::string> components;
    int n = count_backslashes(selected_path);
    if (n == 0) return components;
    std::string current;
    sjis_scan scan;
    for (std::size_t i = 1; i < selected_path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(selected_path[i]);
        if (!scan.second(c) && c == '\\') {
            components.push_back(current);
            current.clear();
            if (static_cast<int>(components.size()) == n) return components;
        } else {
            current += static_cast<char>(c);
        }
    }
    components.push_back(current);
    return components;
}

}  // namespace

void print_link_row(out_stream& stream, const std::string& indent_path, int indent,
                    const std::string& link, const std::string& icon, const std::string& name) {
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
    std::string running;
    for (const std::string& component : path_components(selected_path)) {
        running += "\\" + component;
        print_link_row(stream, running, 0, js_escape(running), script + "?IMAGE=open.gif",
                       component);
    }
}

}  // namespace

void print_folder_rows(request_context& rq, const std::string& selected_path,
                       const std::vector<folder_entry>& folders) {
    const settings& site = rq.site;
    const std::string icon = html_attr(site.script_name.value_or("")) + "?IMAGE=folder.gif";
    const std::string parent = js_escape(selected_path);
    for (const folder_entry& folder : folders)
        print_link_row(rq.out, selected_path, 1, parent + "\\\\" + js_escape(folder.name), icon,
                       folder.name);
}

void print_page_top(request_context& rq, const std::string& selected_path, const page_view& view,
                    const std::string& search_text) {
    const settings& site = rq.site;
    out_stream& stream = rq.out;
    if (!has_root(site)) fail(rq, message_file_unopened);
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
    if (switched_on(site.search)) print_search_form(rq, selected_path, view.order, search_text);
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
    out(rq.out,
        "<INPUT TYPE=\"HIDDEN\" NAME=\"SELECT_PATH\" VALUE=\"\">\n"
        "<INPUT TYPE=\"HIDDEN\" NAME=\"FLAG\" VALUE=\"\">\n");
    // Every folder link posts the form, so the order goes along into each folder and back up.
    if (switched_on(rq.site.sort_links))
        out(rq.out,
            "<INPUT TYPE=\"HIDDEN\" NAME=\"SORT\" VALUE=\"" + sort_field(view.order) + "\">\n");
    out(rq.out,
        "</FORM>\n"
        "</BODY>\n"
        "</HTML>\n");
}

void send_folder_page(request_context& rq, const std::string& selected_path,
                      const page_view& view) {
    print_page_top(rq, selected_path, view, "");
    const bool sorting = switched_on(rq.site.sort_links);
    if (sorting) print_sort_row(rq.out, selected_path, view.order);

    std::vector<folder_entry> folders;
    std::vector<file_entry> files;
    scan_folder(*rq.site.file_path + selected_path, folders, files);
    if (sorting) sort_entries(view.order, folders, files);
    print_folder_rows(rq, selected_path, folders);
    folders = {};
    print_file_rows(rq, selected_path, files);
    print_page_end(rq, view);
}
