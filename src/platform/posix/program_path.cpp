// The program's own path on POSIX, made absolute against the working folder.
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

// ---- Program path -------------------------------------------------------------------------

std::string program_path(int argc, char** argv) {
    if (argc < 1 || !argv[0]) return std::string();
    std::string path = argv[0];
    if (path.empty() || path[0] == '/') return path;
    std::string folder;
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return path;
        buffer.resize(buffer.size() * 2);
    }
    folder = buffer.data();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + path;
}
