/*
 * Stores lines in a ring: push appends until cap slots exist, then reuses them in turn, while
 * textBytes follows each text in and out.
 */
#include "launch/output_ring.h"

#include <utility>

namespace mc {

void OutputRing::push(OutputLine& line) {
    textBytes += line.text.size();
    if (slots.size() < cap) {
        slots.push_back(std::move(line));
        line = OutputLine();
        ++count;
        return;
    }
    // When full, this is the oldest line's slot: cap 3, first 1, count 3 gives 1 + 3 - 3 = 1.
    OutputLine& slot = slots[this->slot(count)];
    if (count == cap) {
        textBytes -= slot.text.size();
        first = this->slot(1);
    } else {
        ++count;  // a slot popFront emptied
    }
    std::swap(slot.kind, line.kind);
    slot.text.swap(line.text);
}

void OutputRing::popFront(std::string* keep) {
    if (count == 0) return;
    OutputLine& slot = slots[first];
    // Must precede the swap, which leaves keep's old text in the slot.
    textBytes -= slot.text.size();
    if (keep) keep->swap(slot.text);
    std::string().swap(slot.text);  // an assignment would keep the buffer
    first = this->slot(1);
    --count;
}

std::vector<OutputLine> OutputRing::copyFrom(std::size_t i) const {
    std::vector<OutputLine> out;
    // Also keeps the unsigned count - i below from wrapping around.
    if (i >= count) return out;
    out.reserve(count - i);
    for (; i < count; ++i) out.push_back((*this)[i]);
    return out;
}

} // namespace mc
