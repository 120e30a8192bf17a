// Pictures as bytes: signatures, header dimensions, the EXIF block of a JPEG, thumbnail boxes.
#include "text/picture.h"

#include <algorithm>
#include <array>

#include "text/ascii.h"

namespace {

// Reads what a thumbnail maker needs from the bytes of a picture, without decoding it, and works
// out the sizes and cache names of thumbnails. The signature picks a header reader for each
// format; the JPEG header and the EXIF block are both found by one walk over the segments, which a
// callback steers by its return value. The byte readers check no bounds, so each caller tests the
// size before it reads. The size functions are plain arithmetic: the box for the thumbnail comes
// first, then the reduction a JPEG can be decoded at for that box.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) << 8 |
                                      static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return be16(b, at) << 16 | be16(b, at + 2);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}
std::uint32_t le24(std::string_view b, std::size_t at) {
    return le16(b, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16;
}
unsigned char byte_at(std::string_view b, std::size_t at) {
    return static_cast<unsigned char>(b[at]);
}

// The markers of a JPEG that stand alone, without a length after them.
bool standalone_marker(unsigned char m) {
    // These are the restart markers, the start of image (0xD8) and TEM (0x01).
    return (m >= 0xD0 && m <= 0xD8) || m == 0x01;
}
bool frame_marker(unsigned char m) {
    // The three left out of the range are no frames: 0xC4 holds Huffman tables, 0xC8 is reserved
    // and 0xCC holds arithmetic coding conditions.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Calls segment(marker, start, length) for each segment of a JPEG up to its first scan, the
// start and length those of the segment's contents; stops where segment returns false.
template <typename Segment>
void walk_jpeg(std::string_view b, Segment segment) {
    if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return;
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (byte_at(b, at) != 0xFF) return;
        const unsigned char marker = byte_at(b, at + 1);
        if (marker == 0xFF) {  // a fill byte
            // Moves by one byte only, so that the second 0xFF is looked at again as the possible
            // start of a marker.
            ++at;
            continue;
        }
        at += 2;
        if (standalone_marker(marker)) continue;
        if (at + 2 > b.size()) return;
        const std::size_t length = be16(b, at);
        // The length counts its own two bytes; a smaller one would wrap around in length - 2
        // below.
        if (length < 2) return;
        // The contents may run past the end of the bytes, as only the length field itself has been
        // checked, so the callback must test them. A scan is handed over too before the walk ends,
        // because the coded data after it is not cut into segments.
        if (!segment(marker, at + 2, length - 2) || marker == 0xDA) return;
        // Here at is still the place of the length field: with the field at 4 and a length of 16,
        // the contents are the 14 bytes from 6 and the next marker is at 20.
        at += length;
    }
}

std::optional<picture_header> jpeg_header(std::string_view b) {
    std::optional<picture_header> found;
    walk_jpeg(b, [&](unsigned char marker, std::size_t start, std::size_t length) {
        if (!frame_marker(marker)) return true;
        // A frame begins with one byte of sample precision, two of height, two of width and one
        // with the number of components. A frame cut short ends the walk with nothing found.
        if (length < 6 || start + 6 > b.size()) return false;
        picture_header h;
        h.height = be16(b, start + 1);
        h.width = be16(b, start + 3);
        h.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        h.four_components = byte_at(b, start + 5) == 4;
        found = h;
        return false;
    });
    return found;
}

std::optional<picture_header> png_header(std::string_view b) {
    // Eight bytes of signature and four of chunk length come before the name IHDR at 12; the width
    // and height after it end at byte 24.
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    picture_header h;
    h.format = picture_format::png;
    h.width = be32(b, 16);
    h.height = be32(b, 20);
    return h;
}

std::optional<picture_header> gif_header(std::string_view b) {
    if (b.size() < 10) return std::nullopt;
    picture_header h;
    h.format = picture_format::gif;
    h.width = le16(b, 6);
    h.height = le16(b, 8);
    return h;
}

std::optional<picture_header> webp_header(std::string_view b) {
    // The furthest read below is the last byte of the VP8X height, at 29, so this one test covers
    // all three kinds of chunk.
    if (b.size() < 30) return std::nullopt;
    picture_header h;
    h.format = picture_format::webp;
    const std::string_view chunk = b.substr(12, 4);
    constexpr std::size_t data = 20;
    if (chunk == "VP8X") {
        h.animated = (byte_at(b, data) & 0x02) != 0;
        // The extended header stores each side less one in 24 bits: a width of 800 is stored as
        // 799.
        h.width = le24(b, data + 4) + 1;
        h.height = le24(b, data + 7) + 1;
    } else if (chunk == "VP8 ") {
        // These three bytes are the start code of a key frame, the only kind of VP8 frame that
        // carries the dimensions.
        if (byte_at(b, data + 3) != 0x9D || byte_at(b, data + 4) != 0x01 ||
            byte_at(b, data + 5) != 0x2A)
            return std::nullopt;
        // The low 14 bits are the size; the upper two are a scaling hint for display.
        h.width = le16(b, data + 6) & 0x3FFF;
        h.height = le16(b, data + 8) & 0x3FFF;
    } else if (chunk == "VP8L") {
        if (byte_at(b, data) != 0x2F) return std::nullopt;
        // Width and height, each less one, are packed in 14 bits apiece from the lowest bit up, so
        // the height starts at bit 14.
        const std::uint32_t bits = le32(b, data + 1);
        h.width = (bits & 0x3FFF) + 1;
        h.height = (bits >> 14 & 0x3FFF) + 1;
    } else {
        return std::nullopt;
    }
    return h;
}

// A TIFF block of the EXIF segment, read in its byte order; every read checked against it.
struct tiff_block {
    std::string_view b;
    bool little;
    bool holds(std::size_t at, std::size_t n) const {
        // Compares by subtraction because at + n could wrap around for a large offset from the
        // file. The readers below do not call this themselves; their callers must know that the
        // bytes are there.
        return at <= b.size() && n <= b.size() - at;
    }
    std::uint32_t u16(std::size_t at) const {
        return little ? le16(b, at) : be16(b, at);
    }
    std::uint32_t u32(std::size_t at) const {
        return little ? le32(b, at) : be32(b, at);
    }
};

constexpr std::uint32_t tag_orientation = 0x0112;
constexpr std::uint32_t tag_thumbnail_offset = 0x0201;
constexpr std::uint32_t tag_thumbnail_length = 0x0202;
constexpr std::uint32_t type_short = 3;
constexpr std::size_t ifd_entry_size = 12;

// Reads one IFD's tags into facts; gives the offset of the next IFD, 0 where there is none.
std::uint32_t read_ifd(const tiff_block& t, std::uint32_t at, exif_facts& facts,
                       std::uint32_t& thumb_offset, std::uint32_t& thumb_length) {
    if (!t.holds(at, 2)) return 0;
    const std::uint32_t count = t.u16(at);
    const std::size_t entries = at + 2;
    // The 4 is the offset of the next IFD after the entries. A table that does not fit whole is
    // skipped, so the loop needs no further checks.
    if (!t.holds(entries, count * ifd_entry_size + 4)) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = entries + i * ifd_entry_size;
        const std::uint32_t tag = t.u16(e), type = t.u16(e + 2);
        // A short fills the first two bytes of the four-byte value field. In a big-endian block
        // orientation 6 is 00 06 00 00, which read as 32 bits would be 0x60000.
        const std::uint32_t value = type == type_short ? t.u16(e + 8) : t.u32(e + 8);
        if (tag == tag_orientation && value >= 1 && value <= 8)
            facts.orientation = static_cast<int>(value);
        else if (tag == tag_thumbnail_offset)
            thumb_offset = value;
        else if (tag == tag_thumbnail_length)
            thumb_length = value;
    }
    return t.u32(entries + count * ifd_entry_size);
}

}  // namespace

std::optional<picture_format> picture_format_of_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, picture_format>, 8> extensions{{
        {".jpg", picture_format::jpeg},
        {".jpeg", picture_format::jpeg},
        {".jpe", picture_format::jpeg},
        {".jfif", picture_format::jpeg},
        {".pjp", picture_format::jpeg},
        {".png", picture_format::png},
        {".gif", picture_format::gif},
        {".webp", picture_format::webp},
    }};
    for (const auto& [extension, format] : extensions)
        if (has_extension(name, extension)) return format;
    return std::nullopt;
}

std::optional<picture_header> read_picture_header(std::string_view b) {
    std::optional<picture_header> h;
    if (b.starts_with("\xFF\xD8"))
        h = jpeg_header(b);
    else if (b.starts_with("\x89PNG\r\n\x1A\n"))
        h = png_header(b);
    else if (b.starts_with("GIF87a") || b.starts_with("GIF89a"))
        h = gif_header(b);
    else if (b.starts_with("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP")
        h = webp_header(b);
    // A side of zero counts as no header, whatever the format, so callers never get an empty
    // picture.
    if (h && (h->width == 0 || h->height == 0)) return std::nullopt;
    return h;
}

exif_facts read_exif(std::string_view jpeg) {
    exif_facts facts;
    walk_jpeg(jpeg, [&](unsigned char marker, std::size_t start, std::size_t length) {
        // Any marker from 0xC0 to 0xCF ends the search, the tables of 0xC4 included.
        if (marker != 0xE1) return marker < 0xC0 || marker > 0xCF;  // up to the frame
        // At least 14 bytes are needed: six for the Exif mark and eight for the TIFF header, which
        // also covers the read of the first IFD's offset at 4. Other APP1 contents, such as XMP,
        // are passed over.
        if (start > jpeg.size() || length > jpeg.size() - start || length < 14 ||
            jpeg.substr(start, 6) != std::string_view("Exif\0\0", 6))
            return true;
        const tiff_block t{jpeg.substr(start + 6, length - 6), jpeg[start + 6] == 'I'};
        if (t.b.substr(0, 2) != "II" && t.b.substr(0, 2) != "MM") return false;
        std::uint32_t offset = 0, size = 0;
        const std::uint32_t next = read_ifd(t, t.u32(4), facts, offset, size);
        // At most two IFDs are read, the main one and the thumbnail's, so offsets that point back
        // at each other cannot make a loop.
        if (next != 0) read_ifd(t, next, facts, offset, size);
        if (size > 0 && t.holds(offset, size)) {
            // TIFF offsets count from the byte-order mark, six bytes into the segment; the sum
            // makes the offset one into the whole JPEG.
            facts.thumbnail_offset = start + 6 + offset;
            facts.thumbnail_length = size;
        }
        return false;
    });
    return facts;
}

namespace {

// FNV-1a over 64 bits, from a given start: two starts give two independent halves of the name.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001B3ULL;
    return hash;
}

void append_hex(std::string& out, std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

constexpr std::size_t cache_name_digits = 32;

}  // namespace

std::string thumbnail_cache_name(std::string_view path, std::uint64_t size, std::int64_t time,
                                 std::uint32_t longest, std::string_view recipe) {
    // Each part with its length before it, so that no two lists of parts give the same bytes.
    const std::string numbers[] = {std::to_string(size), std::to_string(time),
                                   std::to_string(longest)};
    std::string key;
    for (const std::string_view part :
         {path, std::string_view(numbers[0]), std::string_view(numbers[1]),
          std::string_view(numbers[2]), recipe}) {
        // Path "a" with size 12 gives "1:a2:12", path "a1" with size 2 gives "2:a11:2"; without
        // the lengths both would be "a12".
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    std::string name;
    append_hex(name, fnv1a(0xCBF29CE484222325ULL, key));
    // The second start is the first with its 32-bit halves swapped. Changing either start, or the
    // order of the parts, gives every thumbnail another name.
    append_hex(name, fnv1a(0x84222325CBF29CE4ULL, key));
    return name + ".jpg";
}

bool is_thumbnail_cache_name(std::string_view name) {
    // Must stay in step with thumbnail_cache_name: two hashes of 16 lower-case digits, then
    // ".jpg".
    if (name.size() != cache_name_digits + 4 || !name.ends_with(".jpg")) return false;
    for (std::size_t i = 0; i < cache_name_digits; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

picture_size thumbnail_box(picture_size picture, std::uint32_t longest) {
    const std::uint64_t w = picture.width, h = picture.height;
    const std::uint64_t long_side = std::max(w, h);
    if (long_side <= longest || long_side == 0) return picture;
    const auto scaled = [&](std::uint64_t side) {
        // Rounds to the nearest pixel, but never below one. For 1000 by 335 and a longest side of
        // 100, the height is (335 * 200 + 1000) / 2000 = 34; for 5000 by 4 and 200, the 4 would
        // come to 0 and is kept at 1.
        return static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, (side * longest * 2 + long_side) / (2 * long_side)));
    };
    return {scaled(w), scaled(h)};
}

picture_size jpeg_scaled(picture_size picture, int denominator) {
    const auto d = static_cast<std::uint32_t>(denominator);
    // Rounds up, so a partial block at the edge still gives a pixel: 4001 by 8 is 501. The
    // denominator must be at least 1.
    return {(picture.width + d - 1) / d, (picture.height + d - 1) / d};
}

int jpeg_scale_denominator(picture_size picture, picture_size box) {
    // Tries the strongest reduction first and takes one that leaves both sides at least twice the
    // box, so the final scaling still has detail to work from. For 4000 by 3000 and a box of 256
    // by 192, 8 gives a width of 500, less than 512; 4 gives 1000 by 750 and is taken.
    for (int d : {8, 4, 2}) {
        const picture_size s = jpeg_scaled(picture, d);
        if (s.width >= std::uint64_t{box.width} * 2 && s.height >= std::uint64_t{box.height} * 2)
            return d;
    }
    return 1;
}
