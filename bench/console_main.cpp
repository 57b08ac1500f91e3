// Feeds a game transcript file through a game session's output handling, line
// by line as the process reader does, and prints the number of stored lines
// that were errors or warnings plus the LAN and server state seen.
// Usage: bench_console <transcript> <data folder>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "core/base/main_thread.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "launch/game_session.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_console <transcript> <data folder>\n";
        return 2;
    }
    mc::paths::init(argv[2]);
    auto session = std::make_shared<mc::GameSession>();
    session->instanceId = "bench";
    session->accessToken = "0123456789abcdef0123456789abcdef";
    // the game the transcript stands for listens on the ports it names
    session->listensOn = [](int) { return true; };

    mc::util::FilePtr f = mc::util::openFile(argv[1], "rb");
    if (!f) {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    // split at line feeds as the process reader does, a CR before LF dropped,
    // and stored as it stores them: the lines of each 8 KiB of pipe together;
    // a file is read in bigger pieces than the pipe's
    std::string pending;
    static char buf[1 << 16];
    std::uint64_t lines = 0;
    std::size_t staged = 0;
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        session->stageOutput(line);
        if ((staged += line.size() + 1) >= 8192) {
            session->flushOutput();
            staged = 0;
        }
        // what the session posts (LAN worlds opened and closed) is taken as the UI thread would
        if (++lines % 4096 == 0) mc::drainMainThread();
    };
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
        std::string_view chunk(buf, n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            if (pending.empty()) {
                deliver(chunk.substr(start, nl - start));
            } else {
                pending.append(chunk.substr(start, nl - start));
                deliver(pending);
                pending.clear();
            }
        }
        pending.append(chunk.substr(start));
    }
    if (!pending.empty()) deliver(pending);
    session->flushOutput();

    // one copy of what is kept: with long lines it is the whole byte budget
    const auto kept = session->lines(0);
    std::uint64_t errors = 0;
    for (const auto& l : kept) errors += l.kind == mc::OutputError;
    std::cout << "lines " << lines << ", stored " << session->revision.load() << ", errors in the last "
              << kept.size() << ": " << errors << ", LAN " << session->lanPort().value_or(0)
              << ", server '" << session->serverAddress() << "'\n";
    return 0;
}
