#include "instances/servers_dat.h"

#include <optional>
#include <system_error>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/things.h"
#include "instances/nbt.h"

namespace fs = std::filesystem;

namespace mc {
namespace {

// A real list is a few kilobytes; a bigger file (or a FIFO) is not read.
constexpr std::uint64_t kMaxServersDatBytes = nbt::kMaxInflatedBytes;

std::string childString(const nbt::Tag& server, std::string_view key) {
    const nbt::Tag* t = server.find(key);
    return t && t->type == nbt::String ? t->stringValue : std::string();
}

bool existsAt(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Keeps a damaged list where the user can still recover it: moved when it
// does not parse, copied when it parses but parts of it are about to go.
bool keepAside(const fs::path& file, bool copy) {
    const fs::path aside = util::damagedName(file);
    std::error_code ec;
    if (copy) fs::copy_file(file, aside, ec);
    else fs::rename(file, aside, ec);
    if (ec) {
        log::warn("servers", "Cannot keep damaged {} aside: {}", util::pathToUtf8(file), ec.message());
        return false;
    }
    log::warn("servers", "Damaged {} {} to {}", util::pathToUtf8(file), copy ? "copied" : "moved",
              util::pathToUtf8(aside));
    return true;
}

std::string reduceIcon(const std::string& icon) {
    if (!icon.empty() && util::startsWith(icon, "data:")) {
        auto comma = icon.find(',');
        if (comma != std::string::npos) return icon.substr(comma + 1);
    }
    return icon;
}

} // namespace

std::vector<SavedServer> readServersDat(const fs::path& gameDir) {
    std::vector<SavedServer> out;
    auto bytes = util::readFile(gameDir / "servers.dat", kMaxServersDatBytes);
    if (!bytes) return out;
    auto root = nbt::parse(*bytes);
    if (!root) return out;
    const nbt::Tag* servers = root->tag.find("servers");
    if (!servers || servers->type != nbt::List) return out;
    for (const nbt::Tag& s : servers->list)
        out.push_back(SavedServer{childString(s, "name"), childString(s, "ip"), childString(s, "icon")});
    return out;
}

bool serversDatContains(const fs::path& gameDir, const std::string& address) {
    const std::string wanted = util::toLower(address);
    for (const auto& s : readServersDat(gameDir))
        if (util::toLower(s.ip) == wanted) return true;
    return false;
}

bool addServerToServersDat(const fs::path& gameDir, const std::string& name, const std::string& address,
                           const std::string& icon) {
    // never the folder of an instance deleted meanwhile
    if (!util::ensureDirInThing(gameDir)) return false;
    // A linked list (shared between instances) is read, kept aside and
    // replaced where it lives, so it stays shared.
    const fs::path listed = gameDir / "servers.dat";
    const fs::path file = util::finalLinkTarget(listed);
    if (file.empty()) return false;

    nbt::NamedTag root;
    if (auto bytes = util::readFile(file, kMaxServersDatBytes)) {
        if (auto parsed = nbt::parse(*bytes)) root = std::move(*parsed);
        else if (!keepAside(file, false)) return false;
    } else if (existsAt(file)) {
        // There but not readable: writing over it would lose the user's list.
        log::warn("servers", "Cannot read {}", util::pathToUtf8(file));
        return false;
    }
    // Whatever of the file does not fit the list's shape is dropped below; the
    // file as it was is kept beside it first.
    bool dropping = false;
    if (root.tag.type != nbt::Compound) {
        dropping = existsAt(file);
        root.tag = nbt::Tag(nbt::Compound);
    }

    nbt::Tag* servers = root.tag.find("servers");
    if (!servers || servers->type != nbt::List) {
        if (servers) dropping = true;
        root.tag.set("servers", nbt::Tag(nbt::List));
        servers = root.tag.find("servers");
    }
    if (servers->listType != nbt::Compound && !servers->list.empty()) {
        // Items of another type can be no server, and a list of compounds
        // cannot hold them without corrupting the file.
        log::warn("servers", "Dropping {} non-server items from {}", servers->list.size(), util::pathToUtf8(file));
        servers->list.clear();
        dropping = true;
    }
    if (dropping && !keepAside(file, true)) return false;
    servers->listType = nbt::Compound;

    std::string storedIcon = reduceIcon(icon);
    // An NBT string holds at most 65535 bytes; such an icon is left out.
    if (storedIcon.size() > 0xFFFF) storedIcon.clear();
    const std::string wanted = util::toLower(address);

    bool matched = false;
    for (nbt::Tag& s : servers->list) {
        const nbt::Tag* ip = s.find("ip");
        if (!ip || util::toLower(ip->stringValue) != wanted) continue;
        s.set("name", nbt::Tag::makeString(name));
        if (!storedIcon.empty()) s.set("icon", nbt::Tag::makeString(storedIcon));
        matched = true;
        break;
    }
    if (!matched) {
        nbt::Tag entry(nbt::Compound);
        entry.set("name", nbt::Tag::makeString(name));
        entry.set("ip", nbt::Tag::makeString(address));
        if (!storedIcon.empty()) entry.set("icon", nbt::Tag::makeString(storedIcon));
        servers->list.push_back(std::move(entry));
    }

    std::string out;
    try {
        out = nbt::serialize(root);
    } catch (const std::exception& e) {
        log::warn("servers", "Cannot write {}: {}", util::pathToUtf8(file), e.what());
        return false;
    }
    return util::writeFileAtomicThroughLink(listed, out);
}

} // namespace mc
