#pragma once
// Gzip members and raw deflate streams in memory, over zlib.
//
// Every inflating helper takes a cap on the inflated size: a few kilobytes of
// deflate data can claim gigabytes, and the inputs (NBT files, downloads) come
// from outside. Exceeding the cap is a failure like corrupt data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mc::gzip {

// Starts with the gzip magic bytes 1F 8B.
bool looksLikeGzip(std::string_view data);

// Inflates a raw deflate stream (no zlib or gzip framing). Bytes after the end
// of the stream are ignored. Empty when the stream is corrupt or truncated, or
// would inflate to more than maxSize bytes.
std::optional<std::string> inflateRaw(std::string_view data, std::size_t maxSize);

// Inflates the first member of a gzip file. The header's optional fields
// (extra, name, comment, header CRC) are skipped; the deflate data runs up to
// the 8-byte trailer. With verifyTrailer the trailer's CRC-32 and length must
// match the inflated bytes; without it the trailer is not examined (the game
// itself accepts such files). Empty on any failure or past maxSize.
std::optional<std::string> decompress(std::string_view data, std::size_t maxSize,
                                      bool verifyTrailer = true);

// One gzip member holding data; level 0..9.
std::string compress(std::string_view data, int level = 6);

} // namespace mc::gzip
