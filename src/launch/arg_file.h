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
#include <system_error>
#include <vector>

namespace mc::argfile {

// <temp>/launch: the argument files' folder, mode 0700.
std::filesystem::path folder();
// Where a launch puts its argument file (and the boot class, below it): the
// JVM is handed these paths, so every folder on their way passes the data
// folder's rule (paths::inspectDataFolder: nobody else may rename in it),
// before the folder is made and after. folder() when it passes and can be
// made 0700 and read back so (a FUSE layer refusing chmod, a FAT stick
// mounted with dmask=022 cannot), else "olvane-launch-<uid>" in
// $XDG_RUNTIME_DIR when that is ours alone, else the same in $TMPDIR or
// /tmp, each checked the same way. The folder as checked, its links
// resolved; empty when none can be had.
std::filesystem::path privateFolder();
// The same choice from the given folders.
std::filesystem::path privateFolderIn(const std::filesystem::path& own, const char* runtimeDir,
                                      const std::filesystem::path& tmpBase);
// Russian, once a run: why the launch files left the data folder's temp
// (a folder on its way another user may rename in), and where they go now.
// Empty when temp serves, or once told.
std::string takeFallbackNotice();
// For tests: the next fallback tells again.
void forgetFallbackNotice();
// A part of a file name no other launch uses, in this run or another.
std::string uniqueTag();
// Writes text to a new file at path, mode 0600, in a folder made (or made
// again) 0700 and owned by us. Never replaces a file that is there already.
// The file is recorded and held until removeFile (or PendingRemoval) removes
// it. On failure *why (when given) says why (EACCES: the folder is not private).
bool write(const std::filesystem::path& path, std::string_view text, std::error_code* why = nullptr);
// Puts the boot class (OlvaneBoot.class, Java 8 bytecode) into folder, made
// 0700 like the argument files' own; false with *why on failure.
bool writeBootClass(const std::filesystem::path& folder, std::error_code* why = nullptr);
// Removes an argument file and lets its record go.
void removeFile(const std::filesystem::path& path);
// Removes every argument file no living process holds, whatever its age,
// from the folder and from <temp> itself, where earlier versions left them
// (in the fallback folders, which launchers of other data folders share,
// only those whose launcher no longer runs):
// a launcher killed before its game had read its file leaves the file (and
// the access token in it) behind.
void removeStale();

// Whether a JVM given the argument file (the argument "@" + file) runs in the
// process tree of pid: its library (libjvm.so) is mapped, so its Java
// launcher has read its argument files. A wrapper script or the dynamic
// loader (an LD_PRELOAD it cannot load) may print lines long before that,
// and a JVM the tree runs without the file (a wrapper's own "java -version")
// does not count. Looks only at pid and its descendants.
bool jvmLoaded(int pid, const std::filesystem::path& argFile);
// pid and its descendants, parents first (at most 256 processes).
std::vector<long> processTree(long pid);
// Whether a line of output has the game's own log layout ("[12:00:00]
// [main/INFO]: ..." or an XML event): the game's code runs, so the Java
// launcher has read its files.
bool isGameLogLine(std::string_view line);

// Removes an argument file once: at remove(), once a JVM given it runs in
// the watched process tree, or after the delay, whichever is first. The tree
// is looked at after kFirstLook, then at ever longer intervals up to
// kLongestLook: a JVM loads within a second or two unless a wrapper delays it.
// Without a watched process (a boot class reads and removes its own file) it
// sleeps until remove(), the game's first log line or its end, or the delay.
class PendingRemoval {
public:
    static constexpr std::chrono::milliseconds kFirstLook{25};
    static constexpr std::chrono::milliseconds kLongestLook{1000};
    PendingRemoval(std::filesystem::path file, std::chrono::milliseconds delay);
    ~PendingRemoval();
    PendingRemoval(const PendingRemoval&) = delete;
    PendingRemoval& operator=(const PendingRemoval&) = delete;
    // The game started as process pid.
    void watch(int pid);
    void remove();
    // How often the tree was looked at so far.
    int looks() const;
    // How often its timer woke so far (none while no process is watched).
    int wakes() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

} // namespace mc::argfile
