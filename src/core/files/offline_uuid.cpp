/*
 * Turns a player name into a stable id: the same name bytes always give the same MD5-based UUID.
 */
#include "core/files/offline_uuid.h"

#include <array>

#include "core/files/hash.h"

namespace mc::util {

// The name is hashed as given, so case matters; the masks then turn byte 6 from 0xAB into 0x3B and
// byte 8 from 0xFF into 0xBF.
std::string offlineUuid(std::string_view name, bool dashed) {
    std::string input = "OfflinePlayer:";
    input.append(name);
    std::array<unsigned char, 16> d = hash::md5(input);
    d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x30);
    d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
    std::string out = hash::toHex(d.data(), d.size());
    // 8-4-4-4-12, from the back so the places ahead stay put
    if (dashed)
        for (std::size_t at = 20; at >= 8; at -= 4) out.insert(at, 1, '-');
    // With dashes, they went in at 20, 16, 12 and 8.
    return out;
}

} // namespace mc::util
