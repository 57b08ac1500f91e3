#pragma once
// The game's command line as a pure function of what the launch prepared:
// identity, heap size, JVM options, the version's arguments, the user's extra
// arguments, the argument file and the masked copy that is shown and stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/game_files.h"
#include "install/java_runtimes.h"
#include "install/resolve.h"
#include "instances/instance.h"
#include "launch/launch_vars.h"

namespace mc {

struct Profile;

inline constexpr const char* kLauncherName = "OlvaneLauncher";
inline constexpr const char* kLauncherVersion = "2.0.0";
inline constexpr const char* kMaskedToken = "********";

// Who the game is told the player is.
struct LaunchIdentity {
    std::string playerName;
    std::string uuid;
    std::string accessToken;
    std::string clientId;
    std::string xuid = "0";
    std::string userType = "mojang";
    bool microsoft = false;
    bool demo = false;
};

// backendToken: the backend account token linked to the profile (may be
// empty; an offline player then gets a fresh random token). Throws nlohmann's
// type_error when a Microsoft profile's sign-in data is not an object.
LaunchIdentity identityFor(const Profile& profile, const std::string& backendToken);

// The settings one launch reads, taken once.
struct LaunchSettings {
    int ramMb = 2048;              // mc_ram_mb
    bool optimizedFlags = true;    // jvm_optimized_flags
    std::string jvmArgs;           // mc_jvm_args
    bool authlibEnabled = true;    // authlib_injector_enabled

    static LaunchSettings read();
};

struct LaunchInputs {
    ResolvedVersion version;
    GameFiles files;
    java::Installation java;
    std::optional<Instance> instance;  // empty: the shared game folder without an instance
    std::filesystem::path gameDir;
    LaunchIdentity identity;
    LaunchSettings settings;
    // The authlib-injector options obtained for this launch (empty: none).
    std::vector<std::string> authlibOptions;
    std::string serverHost;  // empty: no server to join
    int serverPort = 25565;
    versions::OsFacts os = versions::OsFacts::current();
    std::uint64_t totalMemoryMb = 0;  // 0: ask the system
    std::filesystem::path tempDir;    // where an argument file (and the boot class) goes
    std::int64_t nowMs = 0;           // names the argument file
    std::string argFileTag;           // with nowMs: a name no other launch shares
};

// The main class a Java that reads no argument files is started with: it
// reads the game's main class and arguments from the argument file (each
// followed by a NUL), removes the file and calls the game. Kept in
// bootClassFolder(tempDir).
inline constexpr const char* kBootMainClass = "OlvaneBoot";
std::filesystem::path bootClassFolder(const std::filesystem::path& tempDir);
// Whether the launch goes through that class: a Java 8 or older, or one
// whose version is unknown, outside Windows.
bool usesBootClass(const LaunchInputs& in);

struct LaunchCommand {
    int heapMb = 0;
    LaunchVars vars;
    // The complete argument list, before any of it moved into an argument file.
    std::vector<std::string> fullArgs;
    // What the process receives.
    std::vector<std::string> args;
    // Empty when no argument file is used.
    std::filesystem::path argFile;
    // The argument file is the boot class's, not the Java launcher's: read
    // (and removed) by the boot class once the JVM runs its main.
    bool bootClass = false;
    // Removed as soon as the game has read it: it holds the access token.
    std::string argFileText;
    // The command line as shown and stored, the access token masked.
    std::string masked;
};

// Clamped to at least 512 and at most the physical memory.
int heapSizeMb(int instanceRamMb, int settingRamMb, std::uint64_t totalMemoryMb);
std::vector<std::string> optimizedJvmFlags(int heapMb);
LaunchVars makeLaunchVars(const LaunchInputs& in);
LaunchCommand buildCommandLine(const LaunchInputs& in);

// One line of an argument file: the argument quoted for the Java launcher.
std::string argFileLine(std::string_view arg, bool windows);
// The command line with every occurrence of the token masked.
std::string maskedCommandLine(const std::filesystem::path& java, const std::vector<std::string>& args,
                              const std::string& accessToken);

// Side effects of a built command: the argument file
// (a new file, mode 0600, in a folder only we can enter) and
// "last_launch_args.txt". False when a file could not be written; the launch
// goes on either way.
bool writeLaunchFiles(const LaunchCommand& cmd);

} // namespace mc
