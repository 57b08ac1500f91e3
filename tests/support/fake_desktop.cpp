/*
 * Puts two shell scripts into a temporary folder, makes that folder the whole PATH and talks to
 * them through numbered files. Dialog run n leaves its arguments in zenity.args.n, then looks for
 * hold.n and after that answer.n. answer() and holdNext() draw n from one shared counter, so the
 * nth queued call serves the nth run and has to be made before that run starts. The destructor
 * puts the environment back.
 */
#include "support/fake_desktop.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mc::test {

namespace fs = std::filesystem;

namespace {

void writeScript(const fs::path& p, const std::string& body) {
    writeTextFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
}

// A missing file reads as an empty string, which dialogArgs() and opened() turn into an empty
// list.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

FakeDesktop::FakeDesktop() {
    const std::string d = dir.path().string();
    // run n: arguments to zenity.args.n, answer from answer.n (missing: cancel);
    // builtins only, PATH holds nothing else
    writeScript(dir / "zenity", "n=1\nwhile [ -e '" + d + "/zenity.args.'$n ]; do n=$((n+1)); done\n" +
                                    "printf '%s\\000' \"$@\" > '" + d + "/zenity.args.'$n\n" +
                                    "if [ -p '" + d + "/hold.'$n ]; then IFS= read -r line < '" + d +
                                    "/hold.'$n; printf '%s\\n' \"$line\"; exit 0; fi\n" +
                                    "if [ -s '" + d + "/answer.'$n ]; then IFS= read -r line < '" + d +
                                    "/answer.'$n; printf '%s\\n' \"$line\"; exit 0; fi\nexit 1\n");
    writeScript(dir / "xdg-open", "printf '%s\\n' \"$1\" >> '" + d + "/opened'\n");
    setEnv("PATH", d);
    setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d + "/no-bus");
}

FakeDesktop::~FakeDesktop() {
    // Undoing in reverse order leaves a variable that was set twice with its oldest value.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->value) ::setenv(it->name, it->value->c_str(), 1);
        else ::unsetenv(it->name);
    }
}

void FakeDesktop::setEnv(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    // Only the pointer to the name is kept, so it must outlive this object, as a string literal
    // does. The old value is copied, because setenv may invalidate what getenv returned.
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value.c_str(), 1);
}

void FakeDesktop::answer(const std::string& path) {
    ++answers;
    // An empty file fails the script's -s test, so that run prints nothing and exits with 1, a
    // cancel.
    writeTextFile(dir / ("answer." + std::to_string(answers)), path.empty() ? "" : path + "\n");
}

void FakeDesktop::holdNext() {
    ++answers;
    const fs::path fifo = dir / ("hold." + std::to_string(answers));
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo.string());
}

bool FakeDesktop::release(const std::string& path, std::chrono::milliseconds wait) {
    // Takes the most recently queued number, so a held run has to be released before the next
    // answer() or holdNext().
    const fs::path fifo = dir / ("hold." + std::to_string(answers));
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // opens only once the dialog reads from it
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const std::string line = path + "\n";
            const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(fd);
            return written;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int FakeDesktop::dialogRuns() const {
    int n = 0;
    while (fs::exists(dir / ("zenity.args." + std::to_string(n + 1)))) ++n;
    return n;
}

std::vector<std::string> FakeDesktop::dialogArgs(int run) const {
    // Each argument ends with a NUL, so one that contains line breaks still comes back as a single
    // entry.
    std::istringstream in(readFile(dir / ("zenity.args." + std::to_string(run))));
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

std::vector<std::string> FakeDesktop::opened() const {
    std::istringstream in(readFile(dir / "opened"));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

} // namespace mc::test
