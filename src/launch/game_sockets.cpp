#include "launch/game_sockets.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/files/files.h"
#include "launch/arg_file.h"

namespace fs = std::filesystem;

namespace mc::gamesockets {

namespace {

constexpr std::uint64_t kMaxTableBytes = 16 * 1024 * 1024;

std::string_view nextField(std::string_view line, std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t from = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return line.substr(from, at - from);
}

bool parseHex(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 8) return false;
    out = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else return false;
        out = out * 16 + d;
    }
    return true;
}

// The inodes of the sockets listening on port in one of the kernel's tables
// ("sl local_address rem_address st ... uid timeout inode", the port in hex
// after the address's colon, state 0A the listening one).
void addListening(const fs::path& table, int port, std::unordered_set<std::uint64_t>& inodes) {
    const auto text = util::readFile(table, kMaxTableBytes);
    if (!text) return;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        std::size_t at = 0;
        nextField(line, at);  // sl
        const std::string_view local = nextField(line, at);
        nextField(line, at);  // remote
        const std::string_view state = nextField(line, at);
        if (state != "0A") continue;
        const std::size_t colon = local.rfind(':');
        std::uint32_t localPort = 0;
        if (colon == std::string_view::npos || !parseHex(local.substr(colon + 1), localPort) ||
            localPort != static_cast<std::uint32_t>(port))
            continue;
        for (int skip = 0; skip < 5; ++skip) nextField(line, at);  // queues, timer, retransmits, uid, timeout
        const std::string_view inode = nextField(line, at);
        std::uint64_t value = 0;
        bool digits = !inode.empty() && inode.size() <= 19;
        for (char c : inode) {
            if (c < '0' || c > '9') digits = false;
            else value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && value != 0) inodes.insert(value);
    }
}

// Whether one of the process's open files is one of the sockets.
bool holdsSocket(long pid, const std::unordered_set<std::uint64_t>& inodes) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code linkEc;
        const std::string target = fs::read_symlink(it->path(), linkEc).string();
        if (linkEc || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
        std::uint64_t value = 0;
        bool digits = target.size() > 9 && target.size() <= 8 + 19 + 1;
        for (std::size_t i = 8; digits && i + 1 < target.size(); ++i) {
            if (target[i] < '0' || target[i] > '9') digits = false;
            else value = value * 10 + static_cast<std::uint64_t>(target[i] - '0');
        }
        if (digits && inodes.contains(value)) return true;
    }
    return false;
}

} // namespace

bool treeListensOn(int pid, int port) {
    if (pid <= 0 || port < 1 || port > 65535) return false;
    // the tables of the game's own network namespace
    const fs::path net = "/proc/" + std::to_string(pid) + "/net";
    std::unordered_set<std::uint64_t> inodes;
    addListening(net / "tcp", port, inodes);
    addListening(net / "tcp6", port, inodes);
    if (inodes.empty()) return false;
    for (long p : argfile::processTree(pid))
        if (holdsSocket(p, inodes)) return true;
    return false;
}

} // namespace mc::gamesockets
