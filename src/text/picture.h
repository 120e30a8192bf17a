// Pictures as bytes, before any decoder sees them: the format by its first bytes, the dimensions
// from the header, the EXIF orientation and embedded thumbnail of a JPEG, the thumbnail's box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class picture_format { jpeg, png, gif, webp };

// The picture formats by a name's extension, without regard to ASCII case: the names that the
// picture view shows and the thumbnail reply takes.
std::optional<picture_format> picture_format_of_name(std::string_view name);

// What the header of a picture says, read from its first bytes alone.
struct picture_header {
    picture_format format = picture_format::jpeg;
    std::uint32_t width = 0, height = 0;
    // A progressive JPEG: its decoder holds every coefficient of the whole picture, whatever
    // the scale it decodes at.
    bool progressive = false;
    // A JPEG of four components (CMYK, YCCK), which the thumbnail reply does not convert.
    bool four_components = false;
    // A GIF or WebP of more than one frame: the thumbnail is of its first.
    bool animated = false;
};
// The format by the file's signature and the dimensions from its header; none where the bytes
// are no picture of the four formats, or the header is not within them (a JPEG's frame header
// may follow some tens of KiB of metadata), or it says a width or height of 0.
std::optional<picture_header> read_picture_header(std::string_view bytes);

// What a JPEG's EXIF block says that a thumbnail needs.
struct exif_facts {
    int orientation = 1;  // 1 to 8, as EXIF numbers them; 1 where absent or out of range
    // The embedded thumbnail, as a range of the file's bytes; length 0 where there is none or
    // it lies beyond the bytes given.
    std::size_t thumbnail_offset = 0, thumbnail_length = 0;
};
// Read from the first APP1 "Exif" segment of a JPEG's bytes; the defaults where there is none
// or it is malformed. Every offset is checked against the segment, so hostile bytes give the
// defaults, never a read outside them.
exif_facts read_exif(std::string_view jpeg);

// Whether an orientation turns the picture a quarter (5 to 8): width and height change places.
inline bool orientation_swaps(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

struct picture_size {
    std::uint32_t width = 0, height = 0;
    bool operator==(const picture_size&) const = default;
};
// The thumbnail of a picture of that size: its long side longest (never larger than the
// picture's own), the aspect kept, rounded, at least one pixel each way.
picture_size thumbnail_box(picture_size picture, std::uint32_t longest);

// The name of a thumbnail's entry in the shared cache: 32 hexadecimal digits of a 128-bit hash of
// the picture's path, size and time and the thumbnail's size and recipe, and ".jpg"; any change
// to one of them names another entry, so an entry is never stale, only unused.
std::string thumbnail_cache_name(std::string_view path, std::uint64_t size, std::int64_t time,
                                 std::uint32_t longest, std::string_view recipe);
// Whether a name is one that thumbnail_cache_name gives.
bool is_thumbnail_cache_name(std::string_view name);

// The JPEG decoder's scales: 1/1, 1/2, 1/4, 1/8 of each side, rounded up as the decoder does.
// The largest denominator whose picture is still at least twice the box on both sides: a DCT
// scale is a coarse reduction of its own, and the area filter after it, left a factor of two or
// more, smooths what it leaves (a picture of detail near the thumbnail's own resolution comes some
// 10 dB closer to an area filter's reduction of the whole picture so).
int jpeg_scale_denominator(picture_size picture, picture_size box);
picture_size jpeg_scaled(picture_size picture, int denominator);
