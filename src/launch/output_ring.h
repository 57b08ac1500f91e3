#pragma once
// The lines a game session keeps of its output, oldest first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mc {

enum OutputKind : std::uint8_t { OutputInfo = 0, OutputWarning = 1, OutputError = 2, OutputDebug = 3, OutputPlain = 4 };

struct OutputLine {
    std::uint8_t kind = OutputInfo;
    std::string text;  // valid UTF-8, no line end, at most GameSession::kMaxLineBytes
};

// Up to a fixed number of lines in slots used in turn, so that a line stored
// past the cap takes the oldest line's slot and hands its buffer back, with
// no line moved and no memory asked for.
class OutputRing {
public:
    explicit OutputRing(std::size_t cap) : cap(cap) {}

    std::size_t size() const { return count; }
    // The kept lines' text together.
    std::size_t bytes() const { return textBytes; }
    // 0 is the oldest line.
    const OutputLine& operator[](std::size_t i) const { return slots[slot(i)]; }

    // Keeps line, the oldest going past the cap. line is left with the
    // dropped line, or an empty one.
    void push(OutputLine& line);
    // Lets the oldest line go, its memory too; with keep, its buffer goes
    // there instead (and what keep had is let go).
    void popFront(std::string* keep = nullptr);
    // Copies the lines from the i-th on.
    std::vector<OutputLine> copyFrom(std::size_t i) const;

private:
    // The slot of the i-th line, i at most count.
    std::size_t slot(std::size_t i) const { return first + i < cap ? first + i : first + i - cap; }

    std::size_t cap;
    // Until it is full, the lines are slots[first, first + count), at its end.
    std::vector<OutputLine> slots;
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t textBytes = 0;
};

} // namespace mc
