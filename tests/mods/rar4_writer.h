#pragma once
// A RAR 4 archive with stored (uncompressed) entries, written byte by byte
// after the RAR 4 format: marker block, main header, one file header per
// entry followed by its data, end-of-archive block. libarchive reads RAR
// but cannot write it.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mc::test {

struct RarEntry {
    std::string name;      // "/" separators
    std::string data;      // file bytes, or the link target
    unsigned mode = 0100644;  // unix mode: 0100644 file, 040755 folder, 0120777 link
};

inline void put16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// Header CRC: low 16 bits of the CRC-32 of the header after its CRC field.
inline std::string withCrc(const std::string& body) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    std::string out;
    put16(out, crc & 0xFFFF);
    return out + body;
}

inline std::string rar4(const std::vector<RarEntry>& entries) {
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string main;
    main += char(0x73);
    put16(main, 0);    // flags
    put16(main, 13);   // header size
    put16(main, 0);    // reserved
    put32(main, 0);    // reserved
    out += withCrc(main);
    for (const auto& e : entries) {
        const bool dir = (e.mode & 0170000) == 040000;
        std::string h;
        h += char(0x74);
        put16(h, 0x8000 | (dir ? 0x00E0 : 0));  // long block (data follows); folder bits
        put16(h, static_cast<unsigned>(32 + e.name.size()));
        put32(h, static_cast<std::uint32_t>(e.data.size()));  // packed size
        put32(h, static_cast<std::uint32_t>(e.data.size()));  // unpacked size
        h += char(3);                                           // host OS: Unix
        put32(h, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        put32(h, (44u << 25) | (6u << 21) | (1u << 16));  // DOS time: 2024-06-01 00:00
        h += char(20);                                    // version needed: 2.0
        h += char(0x30);                                  // method: store
        put16(h, static_cast<unsigned>(e.name.size()));
        put32(h, e.mode);
        h += e.name;
        out += withCrc(h);
        out += e.data;
    }
    out += std::string("\xc4\x3d\x7b\x00\x40\x07\x00", 7);
    return out;
}

} // namespace mc::test
