// The zip format of a folder download: stored entries, streamed, ZIP64 where a part needs it.
#include "text/zip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <vector>

#include "text/sjis.h"

namespace {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t descriptor_signature = 0x08074b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t end_signature = 0x06054b50;

constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t zip64_end_size = 56;

constexpr std::uint16_t flag_descriptor = 1 << 3;
constexpr std::uint16_t flag_utf8 = 1 << 11;
// Version 1.0 reads stored entries; 2.0 folders; 4.5 ZIP64 fields.
constexpr std::uint16_t version_stored = 10;
constexpr std::uint16_t version_folder = 20;
constexpr std::uint16_t version_zip64 = 45;
// Made by: MS-DOS attributes (host 0), format 6.3 (the UTF-8 flag).
constexpr std::uint16_t version_made_by = 63;
constexpr std::uint32_t dos_hidden = 0x02;
constexpr std::uint32_t dos_folder = 0x10;

constexpr std::uint16_t extra_zip64 = 0x0001;
constexpr std::uint16_t extra_timestamp = 0x5455;
constexpr std::uint16_t extra_unicode_path = 0x7075;
constexpr std::size_t timestamp_extra_size = 4 + 1 + 4;

constexpr std::uint32_t replacement_character = 0xFFFD;
// The full-width forms U+FF01-U+FF5E stand this far above the ASCII characters they widen.
constexpr std::uint32_t fullwidth_offset = 0xFEE0;
// The Control Pictures block: U+2400 + c shows each C0 control c, U+2421 DELETE.
constexpr std::uint32_t control_pictures = 0x2400;
constexpr std::uint32_t delete_picture = 0x2421;

// Windows opens these as devices in every folder, whatever follows a "." (nul.txt) and with
// blanks before it: such a name cannot be made there. "\xC2\xB9" and the others are the
// superscript digits that Windows takes for 1, 2 and 3 too.
constexpr std::string_view device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3",
    "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9",    "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9",    "COM\xC2\xB9", "COM\xC2\xB2",
    "COM\xC2\xB3", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};

bool names_a_device(const std::string& utf8) {
    std::string base = utf8.substr(0, utf8.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view device : device_names)
        if (base == device) return true;
    return false;
}

// The safe form of one character of a name, as Windows could create it: the characters that a
// Windows name cannot hold as their full-width forms (a colon would also name a drive or an NTFS
// stream), each control character (which a terminal listing the archive would run as part of an
// escape sequence, or which breaks the name's line) as a mark. The same character otherwise.
std::uint32_t safe_character(std::uint32_t c) {
    switch (c) {
        case ':': case '<': case '>': case '"': case '|': case '?': case '*':
            return c + fullwidth_offset;
        default: break;
    }
    if (c < 0x20) return control_pictures + c;
    if (c == 0x7F) return delete_picture;
    if (c >= 0x80 && c < 0xA0) return replacement_character;  // C1 controls: CSI is 0x9B
    return c;
}

void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
    return value >= zip32_limit ? 0xFFFFFFFF : static_cast<std::uint32_t>(value);
}

bool large(const zip_entry& e) {
    return e.size >= zip32_limit;
}
bool descriptor(const zip_entry& e) {
    return !e.folder && e.size > 0 && !e.crc_ahead;
}
std::size_t descriptor_size(const zip_entry& e) {
    if (!descriptor(e)) return 0;
    return large(e) ? 4 + 4 + 8 + 8 : 4 + 4 + 4 + 4;
}
std::size_t unicode_extra_size(const zip_entry& e) {
    return e.unicode_path.empty() ? 0 : 4 + 1 + 4 + e.unicode_path.size();
}
std::size_t local_extra_size(const zip_entry& e) {
    return unicode_extra_size(e) + (e.unix_time ? timestamp_extra_size : 0) +
           (large(e) ? 4 + 16 : 0);
}
std::size_t central_zip64_fields(const zip_entry& e) {
    return (large(e) ? 2 : 0) + (e.offset >= zip32_limit ? 1 : 0);
}
std::size_t central_extra_size(const zip_entry& e) {
    const std::size_t fields = central_zip64_fields(e);
    return unicode_extra_size(e) + (e.unix_time ? timestamp_extra_size : 0) +
           (fields ? 4 + 8 * fields : 0);
}
std::uint16_t version_needed(const zip_entry& e) {
    if (large(e) || e.offset >= zip32_limit) return version_zip64;
    return e.folder ? version_folder : version_stored;
}
std::uint16_t flags(const zip_entry& e) {
    return static_cast<std::uint16_t>((e.utf8 ? flag_utf8 : 0) |
                                      (descriptor(e) ? flag_descriptor : 0));
}

void put_common_extras(std::string& out, const zip_entry& e) {
    if (!e.unicode_path.empty()) {
        // Version 1, then the CRC of the name field that the UTF-8 form stands for.
        put16(out, extra_unicode_path);
        put16(out, static_cast<std::uint32_t>(1 + 4 + e.unicode_path.size()));
        out += '\x01';
        put32(out, zip_crc(0, e.name.data(), e.name.size()));
        out += e.unicode_path;
    }
    if (e.unix_time) {
        // Flags: the modification time alone, in both headers.
        put16(out, extra_timestamp);
        put16(out, 5);
        out += '\x01';
        put32(out, static_cast<std::uint32_t>(*e.unix_time));
    }
}

// The character at text[at] of a program text and its length: a reference to a character
// outside code page 932 as that character, a byte that is no character as U+FFFD.
std::size_t next_character(const std::string& text, std::size_t at, std::uint32_t& c) {
    if (text[at] == '&') {
        std::uint32_t n = 0;
        if (const std::size_t length = decimal_reference(text, at, n);
            length != 0 && outside_cp932(n)) {
            c = n;
            return length;
        }
    }
    if (const std::size_t length = decode_cp932(text, at, c)) return length;
    c = replacement_character;
    return 1;
}

}  // namespace

std::optional<zip_name> zip_component(const std::string& program_name) {
    if (program_name.empty() || dots_and_spaces_only(program_name)) return std::nullopt;
    zip_name name;
    for (std::size_t at = 0; at < program_name.size();) {
        std::uint32_t c;
        at += next_character(program_name, at, c);
        if (c == '\\' || c == '/') {
            // A path reads it as a separator: the name cannot be reached as one entry.
            return std::nullopt;
        }
        if (c == 0) return std::nullopt;  // no listing gives one; a name field cannot hold it
        const std::uint32_t safe = safe_character(c);
        name.changed = name.changed || safe != c;
        append_utf8(name.utf8, safe);
        if (!append_cp932(name.cp932, safe)) name.cp932 += '_';
    }
    // A reference that reads as dots and spaces ("&#46;" is ordinary text, but a safe form is
    // checked all the same).
    if (dots_and_spaces_only(name.utf8)) return std::nullopt;
    if (names_a_device(name.utf8)) {
        name.utf8.insert(0, 1, '_');
        name.cp932.insert(0, 1, '_');
        name.changed = true;
    }
    return name;
}

void set_dos_time(zip_entry& entry, int year, int month, int day, int hour, int minute,
                  int second) {
    // The date field counts years from 1980 in 7 bits.
    constexpr int first_year = 1980, last_year = 2107;
    if (year < first_year) {
        year = first_year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    } else if (year > last_year) {
        year = last_year, month = 12, day = 31, hour = 23, minute = 59, second = 58;
    }
    entry.dos_date = static_cast<std::uint16_t>(((year - first_year) << 9) | (month << 5) | day);
    entry.dos_time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

std::uint64_t zip_layout(std::vector<zip_entry>& entries) {
    std::uint64_t at = 0;
    for (zip_entry& e : entries) {
        e.offset = at;
        at += local_header_size + e.name.size() + local_extra_size(e) + (e.folder ? 0 : e.size) +
              descriptor_size(e);
    }
    const std::uint64_t directory_offset = at;
    for (const zip_entry& e : entries)
        at += central_header_size + e.name.size() + central_extra_size(e);
    return at + zip_end(entries.size(), directory_offset, at - directory_offset).size();
}

std::string zip_local_header(const zip_entry& e) {
    std::string out;
    out.reserve(local_header_size + e.name.size() + local_extra_size(e));
    put32(out, local_signature);
    put16(out, version_needed(e));
    put16(out, flags(e));
    put16(out, 0);  // stored
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    // With a data descriptor, the CRC and sizes follow the data.
    const bool known = !descriptor(e);
    put32(out, known ? e.crc : 0);
    put32(out, large(e) ? 0xFFFFFFFF : known ? static_cast<std::uint32_t>(e.size) : 0);
    put32(out, large(e) ? 0xFFFFFFFF : known ? static_cast<std::uint32_t>(e.size) : 0);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra_size(e)));
    out += e.name;
    put_common_extras(out, e);
    if (large(e)) {
        // With a descriptor the sizes follow in it, which this field makes 8 bytes each.
        put16(out, extra_zip64);
        put16(out, 16);
        put64(out, known ? e.size : 0);
        put64(out, known ? e.size : 0);
    }
    return out;
}

std::string zip_data_descriptor(const zip_entry& e) {
    std::string out;
    if (!descriptor(e)) return out;
    put32(out, descriptor_signature);
    put32(out, e.crc);
    if (large(e)) {
        put64(out, e.size);
        put64(out, e.size);
    } else {
        put32(out, static_cast<std::uint32_t>(e.size));
        put32(out, static_cast<std::uint32_t>(e.size));
    }
    return out;
}

std::string zip_central_header(const zip_entry& e) {
    std::string out;
    out.reserve(central_header_size + e.name.size() + central_extra_size(e));
    put32(out, central_signature);
    put16(out, version_made_by);
    put16(out, version_needed(e));
    put16(out, flags(e));
    put16(out, 0);
    put16(out, e.dos_time);
    put16(out, e.dos_date);
    put32(out, e.crc);
    put32(out, clamp32(e.size));
    put32(out, clamp32(e.size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(central_extra_size(e)));
    put16(out, 0);  // no comment
    put16(out, 0);  // disk 0
    put16(out, 0);  // internal attributes
    put32(out, (e.folder ? dos_folder : 0) | (e.hidden ? dos_hidden : 0));
    put32(out, clamp32(e.offset));
    out += e.name;
    put_common_extras(out, e);
    if (const std::size_t fields = central_zip64_fields(e)) {
        put16(out, extra_zip64);
        put16(out, static_cast<std::uint32_t>(8 * fields));
        if (large(e)) {
            put64(out, e.size);
            put64(out, e.size);
        }
        if (e.offset >= zip32_limit) put64(out, e.offset);
    }
    return out;
}

std::string zip_end(std::uint64_t count, std::uint64_t directory_offset,
                    std::uint64_t directory_size) {
    std::string out;
    const bool zip64 =
        count >= zip16_limit || directory_offset >= zip32_limit || directory_size >= zip32_limit;
    if (zip64) {
        const std::uint64_t end_offset = directory_offset + directory_size;
        put32(out, zip64_end_signature);
        put64(out, zip64_end_size - 12);
        put16(out, version_made_by);
        put16(out, version_zip64);
        put32(out, 0);  // this disk
        put32(out, 0);  // the directory's disk
        put64(out, count);
        put64(out, count);
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, zip64_locator_signature);
        put32(out, 0);
        put64(out, end_offset);
        put32(out, 1);  // disks in all
    }
    put32(out, end_signature);
    put16(out, 0);
    put16(out, 0);
    const std::uint32_t count16 = count >= zip16_limit ? 0xFFFF : static_cast<std::uint32_t>(count);
    put16(out, count16);
    put16(out, count16);
    put32(out, clamp32(directory_size));
    put32(out, clamp32(directory_offset));
    put16(out, 0);  // no comment
    return out;
}

std::uint32_t zip_crc(std::uint32_t crc, const char* data, std::size_t length) {
    // zlib takes a length of its own type, of at least 32 bits.
    constexpr std::size_t most = UINT_MAX;
    const Bytef* bytes = reinterpret_cast<const Bytef*>(data);
    while (length > 0) {
        const std::size_t take = std::min(length, most);
        crc = static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(take)));
        bytes += take;
        length -= take;
    }
    return crc;
}

namespace {

// Reads entry i's file whole, each piece to sink where there is one; its CRC, or none where the
// file could not be opened or gave other than its size.
std::optional<std::uint32_t> read_file(std::size_t i, std::uint64_t size, const zip_source& source,
                                       std::vector<char>& buffer, const zip_sink* sink) {
    if (!source.open(i)) return std::nullopt;
    std::uint32_t crc = 0;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t got = source.read(buffer.data(), want);
        if (got == 0) return std::nullopt;
        crc = zip_crc(crc, buffer.data(), got);
        if (sink) (*sink)(buffer.data(), got);
        left -= got;
    }
    return crc;
}

}  // namespace

bool write_zip(std::vector<zip_entry>& entries, const zip_source& source, const zip_sink& sink) {
    std::vector<char> buffer(zip_read_size);
    std::uint64_t directory_offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        zip_entry& e = entries[i];
        const bool has_data = !e.folder && e.size > 0;
        if (has_data && e.crc_ahead) {
            const std::optional<std::uint32_t> crc = read_file(i, e.size, source, buffer, nullptr);
            if (!crc) return false;
            e.crc = *crc;
        }
        const std::string header = zip_local_header(e);
        sink(header.data(), header.size());
        directory_offset += header.size();
        if (!has_data) continue;
        const std::optional<std::uint32_t> crc = read_file(i, e.size, source, buffer, &sink);
        // A file that changed between the two reads would not match its header's CRC.
        if (!crc || (e.crc_ahead && *crc != e.crc)) return false;
        e.crc = *crc;
        const std::string tail = zip_data_descriptor(e);
        sink(tail.data(), tail.size());
        directory_offset += e.size + tail.size();
    }
    std::uint64_t directory_size = 0;
    for (const zip_entry& e : entries) {
        const std::string header = zip_central_header(e);
        sink(header.data(), header.size());
        directory_size += header.size();
    }
    const std::string end = zip_end(entries.size(), directory_offset, directory_size);
    sink(end.data(), end.size());
    return true;
}
