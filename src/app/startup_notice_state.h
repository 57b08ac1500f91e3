#pragma once
// What the start-up notice shows while the App holds it open: the data
// folder start-up skipped, and why (startup_notice.h draws it).

#include <filesystem>
#include <string>

namespace mc::app {

struct StartupNotice {
    std::filesystem::path folder;         // the folder the location file names
    std::string reason;                   // Russian
    std::filesystem::path defaultFolder;  // the folder this run uses
    std::string status;                   // after a retry that failed again: when, and how many
    bool open = true;
    int retries = 0;
};

} // namespace mc::app
