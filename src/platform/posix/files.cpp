// Files of the POSIX layer: only regular files open, read as text or as stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace {

file* open_regular(const std::string& path) {
    int fd = ::open(posix::disk_path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(fd, "rb");
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    file* f = new file;
    f->reader.stream = stream;
    return f;
}

}  // namespace

file* open_text(const std::string& path) {
    return open_regular(path);
}

file* open_binary(const std::string& path) {
    return open_regular(path);
}

bool read_line(file* f, std::string& line) {
    line.clear();
    for (;;) {
        int c = f->reader.get();
        if (c == EOF) break;
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

std::size_t read_bytes(file* f, char* buffer, std::size_t capacity) {
    return std::fread(buffer, 1, capacity, f->reader.stream);
}

void close_file(file* f) {
    if (!f) return;
    std::fclose(f->reader.stream);
    delete f;
}
