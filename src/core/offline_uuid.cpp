/*
 * Derives a player's UUID from the name alone, so the same name, byte for byte, gives the same id
 * each time.
 */
#include "core/offline_uuid.h"

#include <array>

#include "core/hash.h"

namespace mc::util {

std::string offlineUuid(std::string_view name, bool dashed) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string input = "OfflinePlayer:";
    input.append(name);
    std::array<unsigned char, 16> d = hash::md5(input);
    // Marks the hash as a version 3 (MD5) UUID: 0xAB becomes 0x3B. The next line sets the variant
    // bits, turning 0xFF into 0xBF.
    d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x30);
    d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 0x0F]);
    }
    return out;
}

} // namespace mc::util
