#pragma once
// Whether a freshly unpacked program starts on this machine: it is run as
// "<program> --version" and must print "Olvane Launcher <version>" and end
// with 0 within the bound. A program that passes the header check can still
// fail here (a library it needs is missing, the file is cut short).

#include <chrono>
#include <filesystem>
#include <string>

namespace mc::update {

struct ProbeResult {
    bool answered = false;
    bool timedOut = false;  // no answer within the bound: maybe only a busy machine
    std::string reason;     // Russian, for the user; empty when answered
    std::string detail;     // English, with what the program printed
    std::string version;    // what it answered after "Olvane Launcher ", when it answered
};

// Runs the program in its own folder, in a process group of its own, with no
// display and the data folder set to home (a scratch folder), so that even a
// program that ignores "--version" touches nothing of the user's.
ProbeResult probeProgram(const std::filesystem::path& program, const std::filesystem::path& home,
                         std::chrono::milliseconds bound);

} // namespace mc::update
