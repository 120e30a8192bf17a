// The tree of a folder download on Windows: each folder below the root opened as itself, without
// following a reparse point, and checked by its attributes, its handle held while the folder is
// listed and its files are read, so that it cannot be renamed or swapped for a link meanwhile.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/internal.h"
#include "text/sjis.h"

struct tree_folder {
    // The root and each folder below it down to this one, opened without FILE_SHARE_DELETE: no
    // other process can rename, remove or replace any of them while they are held.
    std::vector<HANDLE> held;
    std::string path;  // the program path, which the listing and the files are opened by
};

void tree_folder_closer::operator()(tree_folder* folder) const noexcept {
    for (HANDLE h : folder->held) CloseHandle(h);
    delete folder;
}

namespace {

// A folder opened and held; none where it is no folder or, with follow_links false, where it is
// a reparse point (a symbolic link, a junction, a mount point).
HANDLE hold_folder(const std::string& path, bool follow_links) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    std::wstring opened_as;
    const win32::search opened = win32::open_either(path, [&](const std::wstring& wide) {
        const HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) opened_as = wide;
        return win32::search{h, h != INVALID_HANDLE_VALUE};
    });
    if (!opened.ok) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    bool folder = GetFileInformationByHandle(opened.handle, &info) &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (follow_links || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
    if (folder && !follow_links) {
        // The entry as its folder lists it too: Wine marks a link to a folder there, not on the
        // handle. The handle, held without FILE_SHARE_DELETE, keeps the name on this very entry.
        WIN32_FIND_DATAW data;
        const HANDLE found = FindFirstFileW(opened_as.c_str(), &data);
        folder = found != INVALID_HANDLE_VALUE &&
                 (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (found != INVALID_HANDLE_VALUE) FindClose(found);
    }
    if (folder) return opened.handle;
    CloseHandle(opened.handle);
    return nullptr;
}

}  // namespace

open_tree_folder open_beneath(const std::string& root, const std::string& selected_path) {
    open_tree_folder folder(new tree_folder);
    folder->path = root;
    // The root as FILE_PATH gives it, links and all.
    HANDLE h = hold_folder(root, true);
    if (!h) return nullptr;
    folder->held.push_back(h);
    std::string component;
    sjis_scan scan;
    for (std::size_t i = 0; i <= selected_path.size(); ++i) {
        const unsigned char c = i < selected_path.size() ? selected_path[i] : '\\';
        if (scan.second(c) || (c != '\\' && c != '/')) {
            component += static_cast<char>(c);
            continue;
        }
        if (component.empty()) continue;
        folder->path += "\\" + component;
        component.clear();
        h = hold_folder(folder->path, false);
        if (!h) return nullptr;
        folder->held.push_back(h);
    }
    return folder;
}

std::optional<std::vector<listed_entry>> list_tree_folder(tree_folder& folder) {
    return list_folder(folder.path);
}

open_file open_tree_file(tree_folder& folder, const std::string& name) {
    return win32::open_checked(folder.path + "\\" + name, false, false);
}
