#pragma once
// Things that stand where a regular file is expected (a FIFO with no writer, a
// link to /dev/zero, a unix socket, a folder), and a bounded wait for a call
// that must not block on them.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mc::test {

struct SpecialFile {
    std::string kind;  // "fifo", "link to /dev/zero", "socket", "folder"
    // Puts the thing at the path (its folder must exist); a test failure when
    // it cannot.
    std::function<void(const std::filesystem::path&)> make;
};
// Every kind above.
std::vector<SpecialFile> specialFiles();

// Runs f on its own thread and waits for it ten times longer than it takes
// (a generous 10 s); false when it did not return by then. A reader stuck on a
// FIFO at path is then released (a writer opens and closes it) before giving
// up; one stuck for good aborts the test program rather than hang it.
bool returnsInTime(const std::function<void()>& f, const std::filesystem::path& path);

} // namespace mc::test
