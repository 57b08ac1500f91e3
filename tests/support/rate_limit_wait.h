#pragma once
// Puts a wait of the test's own in place of the store's real one (which
// sleeps until a repository's request limit has passed) while it lives.
// Header only: for the tests that link the store.

#include <utility>

#include "store/identify.h"

namespace mc::test {

class RateLimitWaitRecorder {
public:
    explicit RateLimitWaitRecorder(store::RateLimitWait wait) { store::setRateLimitWait(std::move(wait)); }
    ~RateLimitWaitRecorder() { store::setRateLimitWait({}); }
    RateLimitWaitRecorder(const RateLimitWaitRecorder&) = delete;
    RateLimitWaitRecorder& operator=(const RateLimitWaitRecorder&) = delete;
};

} // namespace mc::test
