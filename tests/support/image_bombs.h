#pragma once
// Hostile images made by the tests: small files whose data would take far
// more than their header declares.

#include <cstdint>
#include <string>

namespace mc::test {

// A PNG whose header says width x height (8-bit RGBA unless colour and depth
// say otherwise) and whose image data is a zlib stream inflating to exactly
// inflated bytes of zeros (filter byte 0, black), in IDAT chunks of at most
// chunk bytes. The stream is made piece by piece: a gigabyte costs no gigabyte.
std::string pngWithData(int width, int height, std::uint64_t inflated, int colour = 6, int depth = 8,
                        bool interlaced = false, std::size_t chunk = 1 << 20);

// Bytes of the peak resident memory of this process so far.
std::uint64_t peakResidentBytes();

} // namespace mc::test
