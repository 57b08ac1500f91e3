#pragma once
// A desktop opener ("xdg-open") first on PATH while alive: it writes down
// what the program asked to open instead of starting a browser or viewer.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/files/files.h"
#include "support/test_env.h"

namespace mc::test {

class FakeOpener {
public:
    FakeOpener() : log(dir / "opened.txt") {
        writeTextFile(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
        ::chmod((dir / "xdg-open").c_str(), 0755);
        const char* old = std::getenv("PATH");
        savedPath = old ? old : "";
        ::setenv("PATH", (dir.path().string() + ":" + savedPath).c_str(), 1);
    }
    ~FakeOpener() { ::setenv("PATH", savedPath.c_str(), 1); }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    // One line per opening; waits (bounded) for the detached opener to write.
    std::string opened() const {
        for (int i = 0; i < 250; ++i) {
            if (auto text = util::readFile(log); text && !text->empty()) return *text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

private:
    TempDir dir;
    std::filesystem::path log;
    std::string savedPath;
};

} // namespace mc::test
