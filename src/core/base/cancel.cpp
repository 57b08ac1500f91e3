/*
 * Keeps a per-thread pointer to the current cancel token, which nested scopes swap in and put
 * back, and squeezes a child's progress into its share of the parent's range.
 */
#include "core/base/cancel.h"

#include <utility>

namespace mc {

namespace {
thread_local const CancelToken* ambientToken = nullptr;
}

const CancelToken* currentCancelToken() {
    return ambientToken;
}

ScopedCancelToken::ScopedCancelToken(const CancelToken* token) : previous(ambientToken) {
    ambientToken = token;
}

ScopedCancelToken::~ScopedCancelToken() {
    ambientToken = previous;
}

ProgressCallback subProgress(ProgressCallback parent, float from, float to) {
    if (!parent) return {};
    return [parent = std::move(parent), from, to](const std::string& text, float f) {
        if (f < 0.0f) {
            parent(text, -1.0f);
            return;
        }
        // With from 0.2 and to 0.6, an f of 1.5 reports 0.6.
        if (f > 1.0f) f = 1.0f;
        parent(text, from + (to - from) * f);
    };
}

} // namespace mc
