// The thumbnail reply: a JPEG of a picture of the tree at most the thumbnail size on its long
// side, from the JPEG's embedded EXIF thumbnail where that is large enough, else decoded (at a
// smaller scale where the decoder can), reduced by the area filter and encoded; kept by browsers
// by its Last-Modified and ETag; the picture kind's icon for anything that cannot be made.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "reply/reply.h"
#include "text/ascii.h"
#include "text/http_time.h"
#include "text/json.h"
#include "text/picture.h"
#include "text/sjis.h"

namespace {

// A JPEG's EXIF block, embedded thumbnail included, lies in its first segment of at most 64 KiB,
// and its frame header follows a few tables after: this much is read before the rest is needed.
constexpr std::size_t picture_head_bytes = 128 * 1024;
// A progressive JPEG's decoder holds the whole picture's coefficients, some three bytes a pixel
// at any scale: up to this many pixels (about 75 MiB).
constexpr std::uint64_t most_progressive_jpeg_pixels = 25'000'000;
// The encoder's quality: at a thumbnail's size a lower one blurs fine detail visibly (some 37 dB
// at 85, 39 at 90 on a photo), and the reply stays near 10 KiB.
constexpr int thumbnail_quality = 90;
// An embedded thumbnail stands for the picture only where its aspect is the picture's to within
// 1/this (cameras that store 160 x 120 for a 3:2 picture pad it with black bars).
constexpr std::uint64_t aspect_tolerance = 50;
// Part of every ETag, so that a change to how thumbnails are made makes the browsers' copies old.
constexpr char thumbnail_recipe[] = "t1";

// The picture kind's icon, the reply to any picture that gives no thumbnail: "<extension>.gif"
// where IMAGES holds one, else the icon of a missing one.
void send_kind_icon(request_context& rq, const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::string icon = ascii_lower(name.substr(dot + 1)) + ".gif";
    const bool held = rq.site.current_directory &&
                      holds_regular_file(*rq.site.current_directory + "\\IMAGES", icon);
    send_icon(rq, held ? icon : "notfound.gif");
}

std::string hex(std::uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Whether the request's validators match: If-None-Match, where it is given, alone decides (RFC
// 9110); a weak tag matches as a strong one, as a GET compares them.
bool not_modified(const request_context& rq, const std::string& etag,
                  const std::optional<std::int64_t>& time) {
    if (const std::optional<std::string> tags = env_get(rq.env, "HTTP_IF_NONE_MATCH")) {
        std::size_t at = 0;
        while (at <= tags->size()) {
            std::size_t comma = tags->find(',', at);
            if (comma == std::string::npos) comma = tags->size();
            std::string tag = tags->substr(at, comma - at);
            trim_blanks(tag);
            if (tag.starts_with("W/")) tag.erase(0, 2);
            if (tag == "*" || tag == etag) return true;
            at = comma + 1;
        }
        return false;
    }
    const std::optional<std::string> since = env_get(rq.env, "HTTP_IF_MODIFIED_SINCE");
    if (!since || !time) return false;
    const std::optional<std::int64_t> moment = parse_http_date(*since);
    return moment && *time <= *moment;
}

// The embedded thumbnail where it is a JPEG at least as large as the box and of the picture's
// aspect; empty where there is none such.
std::string_view usable_exif_thumbnail(std::string_view head, const exif_facts& exif,
                                       picture_size picture, picture_size box) {
    if (exif.thumbnail_length == 0 || exif.thumbnail_offset > head.size() ||
        exif.thumbnail_length > head.size() - exif.thumbnail_offset)
        return {};
    const std::string_view thumb = head.substr(exif.thumbnail_offset, exif.thumbnail_length);
    const std::optional<picture_header> h = read_picture_header(thumb);
    if (!h || h->format != picture_format::jpeg || h->four_components) return {};
    const std::uint64_t tw = h->width, th = h->height;
    // No larger than the picture: its header is as hostile as the picture's own.
    if (tw > picture.width || th > picture.height) return {};
    const std::uint64_t skew = std::max(tw * picture.height, th * picture.width) -
                               std::min(tw * picture.height, th * picture.width);
    if (skew * aspect_tolerance > th * picture.width) return {};
    if (std::max(tw, th) < std::max(box.width, box.height)) return {};
    return thumb;
}

// Reads the rest of an open file onto what was read of it, to at most limit bytes in all.
void read_rest(file& f, std::string& bytes, std::uint64_t limit) {
    constexpr std::size_t step = 256 * 1024;
    while (bytes.size() < limit) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - at)));
        const std::size_t got = read_bytes(f, bytes.data() + at, bytes.size() - at);
        bytes.resize(at + got);
        if (got == 0) break;
    }
}

// The thumbnail's JPEG bytes; none where the picture gives none (a problem line says why where
// the administrator can do something about it).
std::optional<std::string> make_thumbnail(const request_context& rq, const std::string& path,
                                          file& f, std::uint64_t size, std::uint32_t longest) {
    const settings& site = rq.site;
    std::string bytes;
    read_rest(f, bytes, std::min<std::uint64_t>(size, picture_head_bytes));
    std::optional<picture_header> header = read_picture_header(bytes);
    if (!header && bytes.size() < size) {
        read_rest(f, bytes, size);
        header = read_picture_header(bytes);
    }
    // A CMYK or YCCK JPEG is refused on both builds alike: its inks would need a colour profile
    // to show as the picture does.
    if (!header || header->four_components) return std::nullopt;
    const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
    if (pixels > site.thumb_max_pixels ||
        (header->progressive && pixels > most_progressive_jpeg_pixels)) {
        report(rq, "picture " + json_string(path) + " of " + std::to_string(header->width) + " x " +
                       std::to_string(header->height) +
                       " pixels is over THUMB_MAX_PIXELS: its thumbnail is its icon");
        return std::nullopt;
    }
    const picture_size full{header->width, header->height};
    const picture_size box = thumbnail_box(full, longest);
    const exif_facts exif =
        header->format == picture_format::jpeg ? read_exif(bytes) : exif_facts{};
    const std::string_view embedded = usable_exif_thumbnail(bytes, exif, full, box);
    std::optional<rgb_picture> reduced;
    if (!embedded.empty()) {
        const std::optional<picture_header> h = read_picture_header(embedded);
        if (exif.orientation == 1 && h->width == box.width && h->height == box.height)
            return std::string(embedded);
        reduced = decode_reduced(embedded, *h, box);
    }
    if (!reduced) {
        read_rest(f, bytes, size);
        reduced = decode_reduced(bytes, *header, box);
    }
    if (!reduced) return std::nullopt;
    return encode_jpeg(oriented(std::move(*reduced), exif.orientation), thumbnail_quality);
}

}  // namespace

void send_thumbnail(request_context& rq, const std::string& selected_path, bool twice) {
    const settings& site = rq.site;
    if (!picture_format_of_name(selected_path) || !has_root(site) || path_refused(selected_path)) {
        if (!has_root(site)) report(rq, "FILE_PATH names no root folder: no thumbnail");
        return send_kind_icon(rq, selected_path);
    }
    // Refused as the file-text reply refuses it, as a file that is not there: the icon.
    if (path_left_out(site, selected_path)) {
        report(rq, "picture " + json_string(selected_path) +
                       " goes through a name that HIDE leaves out: refused");
        return send_kind_icon(rq, selected_path);
    }
    open_file f = open_binary(*site.file_path + selected_path);
    if (!f) return send_kind_icon(rq, selected_path);
    const std::uint64_t size = file_size(*f);
    if (size > site.thumb_max_bytes) {
        report(rq, "picture " + json_string(selected_path) + " of " + std::to_string(size) +
                       " bytes is over THUMB_MAX_BYTES: its thumbnail is its icon");
        return send_kind_icon(rq, selected_path);
    }
    const std::optional<std::int64_t> time = file_write_time(*f);
    const std::uint32_t longest = site.thumb_size * (twice ? 2 : 1);
    const std::string etag = "\"" + hex(size) + "-" +
                             hex(static_cast<std::uint64_t>(time.value_or(0))) + "-" +
                             std::to_string(longest) + "-" + thumbnail_recipe + "\"";
    std::string validators;
    if (time && !http_date(*time).empty())
        validators += "Last-Modified: " + http_date(*time) + "\n";
    validators +=
        "ETag: " + etag + "\nCache-Control: max-age=" + std::to_string(site.thumb_max_age) + "\n";
    if (not_modified(rq, etag, time)) {
        out(rq.out, "Status: 304 Not Modified\n" + validators + "\n");
        return;
    }
    // From the shared cache where it holds the thumbnail; else made, and kept there.
    const std::optional<std::string> cache = thumbnail_cache_folder(rq);
    const std::string entry =
        thumbnail_cache_name(selected_path, size, time.value_or(0), longest, thumbnail_recipe);
    std::optional<std::string> jpeg = cache ? cached_thumbnail(*cache, entry) : std::nullopt;
    if (!jpeg) {
        jpeg = make_thumbnail(rq, selected_path, *f, size, longest);
        if (!jpeg) return send_kind_icon(rq, selected_path);
        if (cache) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            keep_thumbnail(rq, *cache, entry, *jpeg,
                           std::chrono::duration_cast<std::chrono::seconds>(now).count());
        }
    }
    out(rq.out, "Content-type: image/jpeg\nContent-Length: " + std::to_string(jpeg->size()) + "\n" +
                    validators + "\n");
    out_flush(rq.out);
    out_set_binary(rq.out);
    out(rq.out, *jpeg);
    out_flush(rq.out);
}
