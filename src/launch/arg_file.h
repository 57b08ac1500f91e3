#pragma once
// The private argument file of a launch: the JVM's arguments (the access
// token among them) in a file only the user can read, kept no longer than
// the Java launcher needs it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace mc::argfile {

// <temp>/launch: the argument files' folder, mode 0700.
std::filesystem::path folder();
// A part of a file name no other launch uses, in this run or another.
std::string uniqueTag();
// Writes text to a new file at path, mode 0600, in a folder made (or made
// again) 0700 and owned by us. Never replaces a file that is there already.
bool write(const std::filesystem::path& path, std::string_view text);
// Removes argument files older than a day from the folder and from <temp>
// itself, where earlier versions left them: a launcher that ended before its
// game had read its file leaves the file behind.
void removeStale();

// Whether a line of the game's output can come from the Java launcher before
// it has read its argument files ("NOTE: Picked up JDK_JAVA_OPTIONS: ...").
// Any other line means the game's own code runs.
bool beforeArgumentsRead(std::string_view line);

// Removes a file once: at remove(), or after the delay, whichever is first.
class PendingRemoval {
public:
    PendingRemoval(std::filesystem::path file, std::chrono::milliseconds delay);
    ~PendingRemoval();
    PendingRemoval(const PendingRemoval&) = delete;
    PendingRemoval& operator=(const PendingRemoval&) = delete;
    void remove();

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace mc::argfile
