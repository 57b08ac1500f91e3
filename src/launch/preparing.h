#pragma once
// Which preparations run. One game version is prepared by one job at a time:
// two jobs fetching, unpacking or running installer processors into the same
// files would hand each other half-made ones. Pages ask whether an instance
// is being prepared, to hold its play and repair buttons.

#include <functional>
#include <memory>
#include <string>

#include "core/base/jobs.h"

namespace mc::preparing {

// The job's status while it waits for the earlier preparation: what it waits
// for, "Ожидание: подготовка <version> («<holder>»)", the holder's job title
// left out when it has none.
std::string waitingText(const std::string& version, const std::string& holder);

// Marks the instance as being prepared while the value (or any copy) lives.
// Taken on the UI thread when a job is started, so the buttons hold from
// the next frame on, and again by the preparation itself.
std::shared_ptr<void> markInstance(const std::string& instanceId);
bool instanceBusy(const std::string& instanceId);

// The turn of one game version, held for the whole preparation by the job
// titled holder. The constructor waits while another turn of that version is
// held, calling onWait with the waiting text before it waits and again when
// the holder changes; it throws CancelledError at once when the token is set
// meanwhile.
class VersionTurn {
public:
    VersionTurn(std::string version, std::string holder, const CancelToken* cancel,
                const std::function<void(const std::string&)>& onWait);
    ~VersionTurn();
    VersionTurn(const VersionTurn&) = delete;
    VersionTurn& operator=(const VersionTurn&) = delete;

private:
    std::string version;
};

} // namespace mc::preparing
