#pragma once
// The OS layer: everything the rest of the program needs from the operating
// system, behind functions named for what the caller wants. No other folder
// includes OS headers for these concerns.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mc::platform {

// Base folder for roaming per-user data ($HOME, else the passwd entry's home,
// each only when absolute); empty when the user has none.
std::filesystem::path roamingDataDir();
// Who besides the user running us may change p (the link itself when
// followLink is false). Group write counts as the user's own only when no
// other user can write through that group: nobody else lists it, nobody
// else has it as primary group (Debian's user-private groups), and no ACL
// names anyone else.
enum class Ownership { Ours, Missing, OtherOwner, OthersMayWrite };
Ownership ownership(const std::filesystem::path& p, bool followLink);
// ownership() == Ours.
bool isPrivateToUser(const std::filesystem::path& p, bool followLink);

// One entry of a path as it is (never followed), for rules about a whole
// path: who owns it and whether anyone but its owner, the user and root may
// change what is in it.
struct EntryFacts {
    enum class Kind { Missing, Folder, File, Link, Other };
    Kind kind = Kind::Missing;
    bool ownedByUser = false;  // the user running us
    bool ownedByRoot = false;
    bool othersMayWrite = false;  // another user may write it (mode bits, a shared group, an ACL)
    bool sticky = false;          // only an entry's owner may rename or remove it (like /tmp)
};
EntryFacts entryFacts(const std::filesystem::path& p);
// True when the file system holding p keeps no Unix owners and modes of its
// own (FAT, exFAT, NTFS, as removable drives come): chmod does not change it.
bool keepsNoUnixModes(const std::filesystem::path& p);

// "linux" / "windows" as the game publisher's files name operating systems.
const char* osName();
// "x64" and friends.
const char* archName();
// Classifier suffix of native libraries ("natives-linux").
const char* nativesClassifier();
// File name of the Java launcher inside a runtime's bin folder ("java").
const char* javaExecutableName();
// The launcher without a console window; the same file where there is no such thing.
const char* javawExecutableName();

// Physical memory; 0 when unknown.
std::uint64_t totalMemoryBytes();
// CPUs in the process's affinity mask; 0 when unknown.
unsigned affinityCpuCount();
// Host name; empty when unknown.
std::string hostName();
// Login name of the user running us; empty when unknown.
std::string userName();
// Absolute path of the running program; empty when unknown.
std::filesystem::path exePath();

// Starts a desktop helper with an argv array (never a shell), detached.
// Returns false when it could not be started.
bool spawnDetached(const std::vector<std::string>& argv);
// Replaces this process with a new run of the program, same arguments (argv
// ends with a null); returns only when that fails. Descriptors are not kept.
void restartSelf(char** argv);

// Opens a file, folder or URL with the desktop's default handler
// ("xdg-open"). False when no such program could be started. When it ends
// with another code than 0 (3: no program handles the target), onFailed gets
// the code, on a thread of its own.
bool openWithDesktop(const std::string& target, std::function<void(int exitCode)> onFailed = {});
// Shows the item selected in the file manager (falls back to opening its folder).
void revealInFileManager(const std::filesystem::path& item);

// Process set-up done once at start: ignore SIGPIPE.
void initProcess();

// A start-up error that ends the program, shown through the desktop too: a
// desktop notification when the session offers that service, else an error
// dialog (zenity, kdialog) when there is a display; nothing otherwise.
// Blocks until the notice is sent or the dialog closed.
void showStartupError(const std::string& text);

// SIGTERM and SIGINT (a logout, a kill, Ctrl+C) call handler with the signal's
// number on a thread of their own, once per signal; a second one of the same
// kind then ends the process as it would without us. Set once at start-up.
void onTerminationSignal(std::function<void(int)> handler);

// The whole file, mapped read-only for the rest of the process (its pages
// are read when touched); empty when it cannot be mapped.
std::string_view mapWholeFile(const std::filesystem::path& path);

// Hands the allocator's free pages back to the system (start-up leaves
// megabytes of freed temporaries behind).
void releaseFreeMemory();

// Font files of the system that fill glyphs the embedded faces lack (symbols,
// other scripts), in order of preference; some may not exist.
std::vector<std::filesystem::path> fallbackFontFiles();
// The system's monospace font file (may not exist).
std::filesystem::path monoFontFile();

} // namespace mc::platform
