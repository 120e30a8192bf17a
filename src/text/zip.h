// The zip format of a folder download: entry names, headers, lengths and the streamed writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// ---- Entry names ---------------------------------------------------------------------------
// One component of an entry name, from a name in the program's text (code page 932, "&#N;" for a
// character outside it). A name that could unpack outside its folder gets a safe form or none
// (it is left out), and so does one that Windows could not create: a colon (a drive letter, or
// an NTFS stream), "<", ">", '"', "|", "?" and "*" become their full-width forms (U+FF1A ：,
// U+FF1C ＜, ...); a control character its mark, U+2400-U+241F or U+2421 (␛ for ESC) and
// U+FFFD for one of 0x80-0x9F; a device name (CON, NUL, COM1, LPT1, nul.txt, "con .log") gets
// the prefix "_"; a name that holds a backslash (a POSIX name may: Windows tools read it as a separator, and so
// does the program's own path, which could not reach the entry) and a name made only of dots
// and spaces (the folder itself or its parent on some platform) have none. A byte that is no
// character of the code page reads as U+FFFD.
struct zip_name {
    std::string utf8;      // the component in UTF-8
    std::string cp932;     // the same in code page 932, "_" for a character outside it
    bool changed = false;  // the safe form differs from the name as listed
};
std::optional<zip_name> zip_component(const std::string& program_name);

// ---- Entries -------------------------------------------------------------------------------
// The length of a part beyond which the 32-bit fields of an entry cannot hold it: ZIP64 fields
// take over from here (0xFFFFFFFF itself means "see ZIP64").
constexpr std::uint64_t zip32_limit = 0xFFFFFFFF;
// Entries that the 16-bit count of the end record holds; more, or 0xFFFF itself, need ZIP64.
constexpr std::uint64_t zip16_limit = 0xFFFF;

struct zip_entry {
    std::string name;          // as stored: a folder's ends in "/"
    std::string unicode_path;  // where set: the name in UTF-8 for the 0x7075 extra field
    bool utf8 = true;          // the name is UTF-8 (flag bit 11)
    bool folder = false;
    bool hidden = false;                       // the DOS hidden attribute
    std::uint64_t size = 0;                    // files only
    std::uint16_t dos_time = 0, dos_date = 0;  // local time, as the page shows it
    std::optional<std::int64_t> unix_time;     // for the 0x5455 extra field: within 32 bits
    // The CRC goes in the local header, found by a read of the file before its entry, instead
    // of in a data descriptor after it: Info-ZIP's unzip 6.0 takes an entry that has both a
    // descriptor and the 0x7075 field for a zip bomb.
    bool crc_ahead = false;
    std::uint32_t crc = 0;     // known once the file's bytes have gone out
    std::uint64_t offset = 0;  // of its local header, from the start of the archive
};

// DOS date and time fields of a local time (month 1-12); a time before 1980 or after 2107 is
// held as the nearest that the fields can hold.
void set_dos_time(zip_entry& entry, int year, int month, int day, int hour, int minute, int second);

// Places every entry (its offset) and gives the archive's whole length. Entries of more than 0
// bytes have their CRC after their data (a data descriptor, flag bit 3), so that each file is
// read once, as it is sent; the length is known all the same.
std::uint64_t zip_layout(std::vector<zip_entry>& entries);

// The parts of the archive, as zip_layout counted them.
std::string zip_local_header(const zip_entry& entry);
std::string zip_data_descriptor(const zip_entry& entry);  // empty where the entry has none
std::string zip_central_header(const zip_entry& entry);
// The end of the central directory (with its ZIP64 forms where needed).
std::string zip_end(std::uint64_t entry_count, std::uint64_t directory_offset,
                    std::uint64_t directory_size);

// CRC-32 (zlib's) of more bytes after crc; 0 to start.
std::uint32_t zip_crc(std::uint32_t crc, const char* data, std::size_t length);

// ---- The writer ----------------------------------------------------------------------------
// Where the archive's bytes go, and where each file's bytes come from: open(i) readies entry i
// (a file) and read fills up to capacity bytes of it, 0 at its end; either may refuse (false, 0)
// where the file cannot be read. The writer checks that each file gives exactly its size.
struct zip_source {
    std::function<bool(std::size_t index)> open;
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
};
using zip_sink = std::function<void(const char* data, std::size_t length)>;
// Bytes a file is read in: enough that a read costs little beside the bytes it moves.
constexpr std::size_t zip_read_size = 256 * 1024;
// Writes the archive of entries placed by zip_layout, filling in their CRCs. False where a file
// could not be opened or gave other than its size, or (crc_ahead) other bytes the second time:
// the archive ends there, without its central directory, so that no reader takes it for whole.
bool write_zip(std::vector<zip_entry>& entries, const zip_source& source, const zip_sink& sink);
