// The folder download: a folder and everything below it as one zip, streamed as it is read.
#include <cstdint>
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/json.h"
#include "text/sjis.h"
#include "text/zip.h"

namespace {

// The name of the download where the root is downloaded and its ROOT_NAME cannot serve.
constexpr char root_file_name[] = "root";

// What a download holds, found by the walk before the first byte goes out: the entries and,
// for each, the program path of the file (the folder it lies in, and its name there).
struct download_plan {
    std::vector<std::string> folders;  // program paths from the root, as a selected path is
    std::vector<zip_entry> entries;
    std::vector<std::uint32_t> folder_of;  // per entry: its folder in folders
    std::vector<std::string> names;        // per entry: its name in the program's text
    std::uint64_t bytes = 0;
    std::uint64_t most_entries = 0, most_bytes = 0;
    bool entries_bounded = false, bytes_bounded = false;
    // Files that the walk found it could not open: left out before any header, and said.
    std::uint64_t left_out = 0;
    std::string first_left_out;  // its program path
};

void set_time(zip_entry& e, bool has_time, std::int64_t seconds) {
    local_tm tm{};
    if (has_time && local_time(seconds, tm))
        set_dos_time(e, tm.year, tm.month + 1, tm.day, tm.hour, tm.minute, tm.second);
    else
        set_dos_time(e, 1980, 1, 1, 0, 0, 0);
    if (has_time && seconds >= 0 && seconds <= INT32_MAX) e.unix_time = seconds;
}

// The entry's name as stored, in the form the settings ask for.
void set_name(zip_entry& e, const std::string& utf8_path, const std::string& cp932_path,
              bool cp932_names) {
    if (!cp932_names) {
        e.name = utf8_path;
        return;
    }
    e.utf8 = false;
    e.crc_ahead = true;
    e.name = cp932_path;
    bool ascii = true;
    for (unsigned char c : utf8_path) ascii = ascii && c < 0x80;
    if (!ascii) e.unicode_path = utf8_path;
}

// A listed file or folder added to the plan at its name in the download (a file's name is taken
// from the listing; a folder's stays, for its own walk).
void add_entry(download_plan& plan, std::uint32_t folder_index, listed_entry& e,
               const std::string& utf8, const std::string& cp932, bool cp932_names) {
    const bool is_folder = e.kind == entry_kind::folder;
    zip_entry entry;
    set_name(entry, utf8, cp932, cp932_names);
    entry.folder = is_folder;
    entry.hidden = e.hidden;
    entry.size = is_folder ? 0 : e.size;
    set_time(entry, e.has_time, e.write_time);
    plan.bytes += entry.size;
    plan.entries.push_back(std::move(entry));
    plan.folder_of.push_back(folder_index);
    plan.names.push_back(is_folder ? std::string() : std::move(e.name));
}

// Depth first: a folder's entries in the listing's name order, then what its sub-folders hold,
// the first sub-folder first; each folder's own entry comes before what it holds. What left_out
// leaves out, links (which may lead out of the root), and what is neither file nor folder are left
// out, and so is a name that has no safe form or whose safe form another entry of its folder has,
// and a file that does not open. Every folder and file is opened from the root without following a
// link (open_beneath), so that nothing swapped for a link meanwhile leads out of the root. A folder
// that cannot be read is an empty one, as its page is. False where the folder downloaded cannot be
// read, is itself a link, or path_left_out leaves it out.
bool walk(const settings& site, const std::string& start, bool cp932_names, download_plan& plan) {
    struct pending_folder {
        std::string path, utf8, cp932;  // program path; the entry name's forms, "/" at the end
    };
    if (path_left_out(site, start)) return false;
    std::vector<pending_folder> pending{{start, "", ""}};
    std::vector<pending_folder> below;
    std::unordered_set<std::string> taken;
    while (!pending.empty()) {
        const pending_folder folder = std::move(pending.back());
        pending.pop_back();
        const open_tree_folder opened = open_beneath(*site.file_path, folder.path);
        std::optional<std::vector<listed_entry>> listed;
        if (opened) listed = list_tree_folder(*opened);
        if (!listed) {
            if (plan.folders.empty()) return false;
            continue;
        }
        const std::uint32_t folder_index = static_cast<std::uint32_t>(plan.folders.size());
        plan.folders.push_back(folder.path);
        below.clear();
        taken.clear();
        // The names as listed first, so that a safe form never takes the place of a real name.
        std::vector<std::optional<zip_name>> forms;
        forms.reserve(listed->size());
        for (const listed_entry& e : *listed) {
            forms.push_back(zip_component(e.name));
            if (forms.back() && !forms.back()->changed) taken.insert(forms.back()->utf8);
        }
        for (std::size_t i = 0; i < listed->size(); ++i) {
            listed_entry& e = (*listed)[i];
            std::optional<zip_name>& form = forms[i];
            if (left_out(site, e) || e.link || e.kind == entry_kind::neither || !form) continue;
            if (form->changed && !taken.insert(form->utf8).second) continue;
            const bool is_folder = e.kind == entry_kind::folder;
            if (plan.entries.size() >= plan.most_entries) {
                plan.entries_bounded = true;
                return true;
            }
            if (!is_folder && e.size > plan.most_bytes - plan.bytes) {
                plan.bytes_bounded = true;
                return true;
            }
            // An empty file is never read: only one with bytes must open.
            if (!is_folder && e.size > 0 && !open_tree_file(*opened, e.name)) {
                if (plan.left_out++ == 0) plan.first_left_out = folder.path + "\\" + e.name;
                continue;
            }
            const std::string slash = is_folder ? "/" : "";
            add_entry(plan, folder_index, e, folder.utf8 + form->utf8 + slash,
                      folder.cp932 + form->cp932 + slash, cp932_names);
            if (is_folder)
                below.push_back({folder.path + "\\" + e.name, folder.utf8 + form->utf8 + "/",
                                 folder.cp932 + form->cp932 + "/"});
        }
        // Pushed in reverse, so that the first in name order is gone into first.
        for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
    }
    return true;
}

// A file name in a Content-Disposition header, for every browser: an ASCII fallback (every
// other character, and what a quoted string cannot hold, as "_") and the real name as RFC 5987
// UTF-8 (every byte but the attribute characters percent-encoded).
std::string disposition(const std::string& utf8_name) {
    std::string ascii, encoded;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8_name) {
        const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
        // One "_" for each character: a UTF-8 sequence's later bytes add none.
        if (plain)
            ascii += static_cast<char>(c);
        else if (c < 0x80 || c >= 0xC0)
            ascii += '_';
        const bool attr_char =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (attr_char) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    return "attachment; filename=\"" + ascii + ".zip\"; filename*=UTF-8''" + encoded + ".zip";
}

// The download's name: the folder's own, or for the root its ROOT_NAME where that is a plain
// name (the page writes it as markup).
std::string download_name(const settings& site, const std::string& selected_path) {
    std::size_t last = std::string::npos;
    sjis_scan scan;
    for (std::size_t i = 0; i < selected_path.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(selected_path[i]);
        if (!scan.second(c) && (c == '\\' || c == '/')) last = i;
    }
    std::string name = last == std::string::npos ? std::string() : selected_path.substr(last + 1);
    if (name.empty()) {
        name = site.root_name.value_or("");
        if (name.find_first_of("<>&") != std::string::npos) name.clear();
    }
    const std::optional<zip_name> form = zip_component(name);
    return form ? form->utf8 : std::string(root_file_name);
}

// 項目の数が上限のN件を超えるので、ZIPにまとめられません。
std::string message_too_many(std::uint64_t most) {
    return "\x8D\x80\x96\xDA\x82\xCC\x90\x94\x82\xAA\x8F\xE3\x8C\xC0\x82\xCC" +
           std::to_string(most) +
           "\x8C\x8F\x82\xF0\x92\xB4\x82\xA6\x82\xE9\x82\xCC\x82\xC5\x81\x41ZIP\x82\xC9\x82\xDC"
           "\x82\xC6\x82\xDF\x82\xE7\x82\xEA\x82\xDC\x82\xB9\x82\xF1\x81\x42";
}
// ファイルの合計が上限のNバイトを超えるので、ZIPにまとめられません。
std::string message_too_large(std::uint64_t most) {
    return "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xCC\x8D\x87\x8C\x76\x82\xAA\x8F\xE3\x8C\xC0\x82"
           "\xCC" +
           std::to_string(most) +
           "\x83\x6F\x83\x43\x83\x67\x82\xF0\x92\xB4\x82\xA6\x82\xE9\x82\xCC\x82\xC5\x81\x41ZIP"
           "\x82\xC9\x82\xDC\x82\xC6\x82\xDF\x82\xE7\x82\xEA\x82\xDC\x82\xB9\x82\xF1\x81\x42";
}

}  // namespace

void send_zip_download(request_context& rq, const std::string& selected_path) {
    const settings& site = rq.site;
    if (!has_root(site)) fail_without_root(rq);
    const bool cp932_names = site.zip_names_cp932;
    download_plan plan;
    plan.most_entries = site.zip_max_entries;
    plan.most_bytes = site.zip_max_bytes;
    // A folder that cannot be listed has nothing to download: no empty archive stands for it.
    if (!walk(site, selected_path, cp932_names, plan)) fail(rq, message_file_unopened);
    if (plan.entries_bounded) fail(rq, message_too_many(plan.most_entries));
    if (plan.bytes_bounded) fail(rq, message_too_large(plan.most_bytes));
    if (plan.left_out)
        report(rq, "download of " + json_string(selected_path) + ": " +
                       std::to_string(plan.left_out) +
                       (plan.left_out == 1 ? " file" : " files") +
                       " left out, as they could not be opened (the first: " +
                       json_string(plan.first_left_out) + ")");
    const std::uint64_t length = zip_layout(plan.entries);
    // Every refusal is behind: from here on the reply is the archive, which may go on for long.
    out_long_stream(rq.out, length);

    out(rq.out, "Content-type: application/zip\nContent-Length: " + std::to_string(length) +
                    "\nContent-Disposition: " + disposition(download_name(site, selected_path)) +
                    "\n\n");
    out_flush(rq.out);
    out_set_binary(rq.out);
    open_file current;
    // The files of one folder come one after another: its folder is opened once for them.
    open_tree_folder folder;
    std::size_t folder_index = SIZE_MAX;
    const zip_source source{
        [&](std::size_t i) {
            if (plan.folder_of[i] != folder_index || !folder) {
                folder_index = plan.folder_of[i];
                folder = open_beneath(*site.file_path, plan.folders[folder_index]);
            }
            // A file swapped for a link or taken away since the walk ends the reply short, as
            // one that changed its size does.
            current = folder ? open_tree_file(*folder, plan.names[i]) : nullptr;
            // A file that changed its size since the walk would not match its header.
            return current && file_size(*current) == plan.entries[i].size;
        },
        [&](char* buffer, std::size_t capacity) { return read_bytes(*current, buffer, capacity); }};
    const bool whole = write_zip(plan.entries, source,
                                 [&](const char* data, std::size_t n) { out(rq.out, data, n); });
    current.reset();
    if (!whole) end_reply_early(rq.out);
}
