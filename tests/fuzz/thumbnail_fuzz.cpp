// Fuzz target: the whole thumbnail reply over a picture file of the input's bytes (header read,
// EXIF, decode, reduction, orientation, encode), against what a grid may be given.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "check.h"
#include "reply/reply.h"
#include "text/picture.h"

namespace {

// The folder of the picture and the icons, removed when the run ends.
char base_name[] = "/tmp/folderview-fuzz-thumb-XXXXXX";
constexpr char icon_bytes[] = "GIF89a-icon";

std::string base_folder() {
    static bool made = [] {
        if (!::mkdtemp(base_name)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(base_name, ignored);
        });
        const std::string b = base_name;
        ::mkdir((b + "/IMAGES").c_str(), 0700);
        std::FILE* f = std::fopen((b + "/IMAGES/notfound.gif").c_str(), "wb");
        if (!f) std::abort();
        std::fputs(icon_bytes, f);
        std::fclose(f);
        return true;
    }();
    (void)made;
    return base_name;
}

void write_file(const std::string& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
}

}  // namespace

// The first byte: the picture's extension (its low two bits) and whether twice the size is asked
// (the next bit); the rest: the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {"\\p.jpg", "\\p.png", "\\p.gif", "\\p.webp"};
    const char* name = names[data[0] & 3];
    const bool twice = (data[0] & 4) != 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string base = base_folder();
    write_file(base + "/" + (name + 1), reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string reply;
    static std::unique_ptr<out_stream> stream(new out_stream);
    out_begin(*stream, {[&](const char* d, std::size_t n) { reply.append(d, n); }, {}, {}});
    settings site;
    site.file_path = base;
    site.current_directory = base;
    site.thumbnails = true;
    request_context rq{{}, site, *stream, false, std::nullopt};
    send_thumbnail(rq, name, twice);
    out_flush(*stream);
    ::unlink((base + "/" + (name + 1)).c_str());

    if (reply == std::string("Content-type: image/gif\n\n") + icon_bytes) return 0;
    const std::size_t end = reply.find("\r\n\r\n");
    check(reply.starts_with("Content-type: image/jpeg\r\nContent-Length: ") &&
              end != std::string::npos,
          "the reply is the icon or a JPEG with its length", input);
    const std::string body = reply.substr(end + 4);
    const std::size_t length_at = reply.find("Content-Length: ") + 16;
    check(std::stoull(reply.substr(length_at)) == body.size(), "Content-Length is the body's",
          input);
    const std::optional<picture_header> h = read_picture_header(body);
    check(h && h->format == picture_format::jpeg, "the body is a JPEG", input);
    const std::uint32_t longest = default_thumb_size * (twice ? 2 : 1);
    check(h->width <= longest && h->height <= longest, "the thumbnail is within its box", input);
    return 0;
}
