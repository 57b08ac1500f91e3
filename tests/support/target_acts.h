#pragma once
// The world changed under a running job, for the tables of the job roads:
// its target folder removed, renamed, replaced by a file, its disk filled or
// made read-only, at a moment a fixture server's hook chooses.
//
//     test::TargetActs acts(paths::instancesDir());   // the disk the target lives on
//     if (!acts.ok()) { skip with acts.why() }
//     ... in a route's handler: acts.act(Act::Removed, stagingFolder) ...

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "support/full_disk.h"

namespace mc::test {

enum class Act { Removed, Renamed, MadeFile, DiskFull, ReadOnly };
enum class Moment { FirstAnswer, HalfWay, BeforePublish };

const char* actName(Act a);
const char* momentName(Moment m);

// A small tmpfs on disk (made when missing) while alive, unless bytes is 0;
// the acts that need one (DiskFull, ReadOnly) work on it. Needs root: ok()
// false, with why(), elsewhere.
class TargetActs {
public:
    explicit TargetActs(const std::filesystem::path& disk, std::size_t bytes = 16 << 20);
    ~TargetActs();
    TargetActs(const TargetActs&) = delete;
    TargetActs& operator=(const TargetActs&) = delete;

    bool ok() const { return small && small->ok(); }
    std::string why() const { return small ? small->why() : std::string("no disk asked for"); }
    const std::filesystem::path& disk() const { return root; }
    // Where Renamed moves the target: beside it, "moved-away".
    std::filesystem::path renamedTo(const std::filesystem::path& target) const;
    // Does it to target (a folder on the disk) in one step the job can see,
    // from any thread: Removed renames the folder away and then deletes it,
    // MadeFile swaps a new empty file into its place (renameat2 exchange),
    // Renamed is one rename. A filled disk keeps no byte free; a read-only one
    // refuses every new write made through its path (files already open stay
    // writable, as on a real remount).
    void act(Act a, const std::filesystem::path& target);
    // Ends ReadOnly (before the caller looks or cleans up).
    void undoReadOnly();

private:
    std::filesystem::path root;
    std::unique_ptr<SmallDisk> small;
    std::atomic<bool> readOnly{false};  // set on a server's thread
};

} // namespace mc::test
