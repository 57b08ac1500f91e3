#pragma once
// Gzip files and raw deflate streams in memory, over zlib.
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

// Inflates a gzip file with zlib's own gzip reading: every member in turn (a
// file of concatenated members reads as their contents one after another, as
// Java's GZIPInputStream reads it); bytes after the last member that start no
// member are ignored. With verifyTrailer each member's CRC-32 and length must
// match; without it they are not examined (the game itself accepts such
// files). Empty on any failure, a member cut short, or past maxSize.
std::optional<std::string> decompress(std::string_view data, std::size_t maxSize,
                                      bool verifyTrailer = true);

// One gzip member holding data; level 0..9.
std::string compress(std::string_view data, int level = 6);

} // namespace mc::gzip
