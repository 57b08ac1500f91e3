#pragma once
// The stand-in game client and a version that starts it.
//
// The client (stand_in/Main.java) is compiled at test time with the
// machine's javac --release 8 and packed with jar. It records its arguments,
// working folder and class path in <game folder>/standin-launch.txt and runs
// the mode of the system property standin.mode: normal, xml, lan, server, pair,
// crash, exit3, hang, longline, text (see the source). standin.log=xml prints
// its log lines as the game's XML events; in mode lan, standin.lang=de
// translates the chat message.
//
//     mc::test::FixturePublisher pub;
//     mc::test::JavaServices java;
//     auto machine = mc::test::machineJava();            // nullopt: no JDK here
//     mc::test::StandInVersion game(pub, java, *machine);
//     ... request.mcVersion = game.kVersion ...

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"

namespace mc::test {

struct MachineJava {
    std::filesystem::path home;  // holds bin/java, bin/javac and bin/jar
    int major = 0;
};

// The JDK on PATH (javac's real folder); nullopt when there is none.
std::optional<MachineJava> machineJava();

// The client jar, built once per process. Throws with the tools' output.
const std::string& standInJar(const MachineJava& jdk);

// Reads standin-launch.txt: every "arg=" line in order under "arg", the
// other keys once each.
struct StandInRecord {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
    // The value after an argument ("--gameDir" -> the folder); empty when absent.
    std::string after(const std::string& arg) const;
};
std::optional<StandInRecord> readStandInRecord(const std::filesystem::path& gameDir);

// Publishes version kVersion (the stand-in as client jar, a natives jar, a
// class-path library, the standard logging file and asset index, arguments
// with OS and feature rules) and a Java runtime kJavaComponent whose bin/java
// hands over to the machine's Java, required at the machine's major.
class StandInVersion {
public:
    static constexpr const char* kVersion = "fx-standin";
    static constexpr const char* kMainClass = "net.fixture.standin.Main";
    static constexpr const char* kJavaComponent = "java-runtime-standin";
    static constexpr const char* kNativeName = "libstandin.so";
    static constexpr const char* kClientJarPath = "/files/standin-client.jar";

    StandInVersion(FixturePublisher& pub, JavaServices& java, const MachineJava& jdk);

    std::string clientJar;
    std::string nativeBytes;
    std::string libraryPath;  // below the libraries folder
};

} // namespace mc::test
