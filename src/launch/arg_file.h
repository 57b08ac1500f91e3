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

// Whether the JVM runs in the process pgid or another of its process group:
// its library (libjvm.so) is mapped. The Java launcher reads its argument
// files before it loads the JVM; a wrapper script or the dynamic loader
// (an LD_PRELOAD it cannot load) may print lines long before that.
bool jvmLoaded(int pgid);
// Whether a line of output has the game's own log layout ("[12:00:00]
// [main/INFO]: ..." or an XML event): the game's code runs, so the Java
// launcher has read its files.
bool isGameLogLine(std::string_view line);

// Removes a file once: at remove(), once the JVM of the watched process
// group is loaded (looked at every kPollMs), or after the delay, whichever
// is first.
class PendingRemoval {
public:
    static constexpr std::chrono::milliseconds kPollMs{25};
    PendingRemoval(std::filesystem::path file, std::chrono::milliseconds delay);
    ~PendingRemoval();
    PendingRemoval(const PendingRemoval&) = delete;
    PendingRemoval& operator=(const PendingRemoval&) = delete;
    // The game started as the leader of process group pgid.
    void watch(int pgid);
    void remove();

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace mc::argfile
