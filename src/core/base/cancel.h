#pragma once
// Cooperative cancellation and progress reporting, the part of jobs that
// plain helpers (file copies, HTTP calls) take without knowing about jobs.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

namespace mc {

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("Операция отменена") {}
};

struct CancelToken {
    std::atomic<bool> cancelled{false};
    void throwIfCancelled() const {
        if (cancelled.load()) throw CancelledError();
    }
};

// The cancel token of the job whose work runs on this thread, null elsewhere.
// HTTP calls made inside a job see it without being handed it.
const CancelToken* currentCancelToken();

// Makes token the current one on this thread for its lifetime.
class ScopedCancelToken {
public:
    explicit ScopedCancelToken(const CancelToken* token);
    ~ScopedCancelToken();
    ScopedCancelToken(const ScopedCancelToken&) = delete;
    ScopedCancelToken& operator=(const ScopedCancelToken&) = delete;

private:
    const CancelToken* previous;
};

// Status text and fraction 0..1; a negative fraction means indeterminate.
using ProgressCallback = std::function<void(const std::string&, float)>;

// Reports a part of the work as the span [from, to] of parent's bar: the
// child's 0..1 maps onto it, a negative fraction stays indeterminate. Empty
// when parent is empty.
ProgressCallback subProgress(ProgressCallback parent, float from, float to);

} // namespace mc
