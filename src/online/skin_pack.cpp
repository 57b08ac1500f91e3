/*
 * Builds a resource pack that puts the player's skin over the default player textures, and
 * switches it on or off in the game's options.txt. writeSkinPack reads the skin, learns the pack
 * format from the client jar, writes the textures and pack.mcmeta, and calls enableSkinPack last,
 * so the pack is listed after its files were written. removeSkinPack deletes the folder and uses
 * the same function to take the entry out. Failed writes are logged, while an unreadable skin
 * throws.
 */
#include "online/skin_pack.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/archive/zip.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/user_message.h"
#include "core/files/atomic_write.h"
#include "core/files/files.h"
#include "core/files/things.h"

namespace fs = std::filesystem;

namespace mc::skin {

namespace {

constexpr const char* kPackDir = "Olvane_Skins";
constexpr const char* kPackId = "file/Olvane_Skins";
constexpr const char* kLegacyPackId = "Olvane_Skins";
constexpr std::string_view kPacksKey = "resourcePacks:";
// Later formats describe their range with min/max as well.
constexpr int kRangedFormatsAbove = 64;
constexpr std::uint64_t kMaxVersionJson = 1 << 20;
const char* const kDefaultSkins[] = {"steve", "alex", "ari", "efe", "kai", "makena", "noor", "sunny", "zuri"};

fs::path packDir(const fs::path& gameDir) { return gameDir / "resourcepacks" / kPackDir; }

// A failure is only logged, so one texture that cannot be written does not stop the others.
void writeOrLog(const fs::path& p, std::string_view data) {
    if (!util::writeFileAtomic(p, data))
        log::warn("launch", "Skin pack: could not write {}", util::pathToUtf8(p));
}

std::string compact(const nlohmann::json& list) {
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Returns 0 when the format cannot be learned; writeSkinPack then falls back to format 1.
int packFormatFor(const fs::path& clientJar) {
    ZipReader zip;
    if (!zip.open(clientJar))
        return 0;
    const std::optional<std::string> text = zip.read("version.json", kMaxVersionJson);
    if (!text)
        return 0;
    const std::optional<nlohmann::json> doc = jsonutil::tryParse(*text);
    if (!doc || !doc->is_object())
        return 0;
    const nlohmann::json* pv = jsonutil::find(*doc, "pack_version");
    if (!pv)
        return 0;
    if (pv->is_number())
        return jsonutil::number<int>(*pv).value_or(0);
    // The version may be an object of several numbers: {"resource": 15, "data": 26} gives 15. The
    // first key found decides, even when its value is no number and the result is 0.
    if (pv->is_object()) {
        for (const char* key : {"resource_major", "resource"})
            if (const nlohmann::json* v = jsonutil::find(*pv, key))
                return jsonutil::number<int>(*v).value_or(0);
    }
    return 0;
}

void writeSkinPack(const fs::path& gameDir, const fs::path& skinFile, const fs::path& clientJar) {
    std::error_code ec;
    // Without a skin file nothing is touched, so a pack written earlier stays as it is.
    if (skinFile.empty() || !fs::exists(skinFile, ec))
        return;
    // the player's own file: a FIFO or a device in its place is refused at once
    util::InputFile in = util::InputFile::open(skinFile);
    // The whole skin is in memory before any folder is made, so a failed read leaves the existing
    // pack unchanged.
    const std::optional<std::string> skin = in.ok() ? in.readRest() : std::nullopt;
    if (!skin) {
        // When the open succeeded, the cause of the failed read is in errno, which later calls may
        // overwrite, so it is taken before the message is built.
        const std::error_code why = in.ok() ? std::error_code(errno, std::generic_category()) : in.error();
        throw std::runtime_error(unreadFileText(util::pathToUtf8(skinFile.filename()), why));
    }
    const int clientFormat = packFormatFor(clientJar);
    const int format = clientFormat >= 1 ? clientFormat : 1;

    const fs::path pack = packDir(gameDir);
    const fs::path entity = pack / "assets" / "minecraft" / "textures" / "entity";
    // Only inside a game folder that is there: a deleted instance is not made again.
    for (const char* model : {"wide", "slim"})
        if (!util::ensureDirInThing(entity / "player" / model)) {
            log::warn("launch", "Skin pack: no folder {}", util::pathToUtf8(entity / "player" / model));
            return;
        }
    // The flat pair and the wide and slim folders are the older and newer texture layouts. Both
    // are written whatever the client: 2 files here and 9 names in 2 folders below, 20 in all.
    writeOrLog(entity / "steve.png", *skin);
    writeOrLog(entity / "alex.png", *skin);
    for (const char* name : kDefaultSkins) {
        const std::string file = std::string(name) + ".png";
        writeOrLog(entity / "player" / "wide" / file, *skin);
        writeOrLog(entity / "player" / "slim" / file, *skin);
    }

    nlohmann::json meta = nlohmann::json::object();
    meta["pack_format"] = format;
    meta["description"] = "Olvane Launcher — скин игрока";
    // A client format of 65 gets all three fields set to 65, while 64 gets pack_format alone.
    if (clientFormat > kRangedFormatsAbove) {
        meta["min_format"] = format;
        meta["max_format"] = format;
    }
    const nlohmann::json doc = {{"pack", meta}};
    writeOrLog(pack / "pack.mcmeta", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));

    enableSkinPack(gameDir, true, format);
}

void enableSkinPack(const fs::path& gameDir, bool on, int packFormat) {
    // From format 4 on, the entry carries the "file/" prefix and the list also names "vanilla";
    // below it, the bare folder name is used.
    const bool modern = packFormat >= 4;
    const std::string id = modern ? kPackId : kLegacyPackId;
    const fs::path options = gameDir / "options.txt";
    // A read-only file is the player's frozen settings (the launch says so): left as it is.
    if (struct stat st {}; ::stat(options.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
        log::info("launch", "Skin pack: {} is read-only; not switched {}", util::pathToUtf8(options), on ? "on" : "off");
        return;
    }

    std::string text;
    if (std::optional<std::string> read = util::readFile(options)) {
        text = std::move(*read);
    } else {
        // With no file there is no entry to take out. Switching on goes ahead with empty text and
        // creates a file holding just the pack line.
        if (!on)
            return;
        // Never replace a settings file that exists but cannot be read.
        std::error_code ec;
        // The link itself is examined, so a dangling symlink counts as existing and is not
        // replaced.
        if (fs::symlink_status(options, ec).type() != fs::file_type::not_found) {
            log::warn("launch", "Skin pack: could not read {}", util::pathToUtf8(options));
            return;
        }
    }
    // Carriage returns would otherwise stay at the line ends and make an unchanged pack line
    // differ from the rebuilt one.
    text = util::replaceAll(std::move(text), "\r", "");
    std::vector<std::string> lines = util::split(text, '\n', false);

    bool found = false, changed = false;
    for (std::string& line : lines) {
        if (!util::startsWith(line, kPacksKey))
            continue;
        found = true;
        // A list that does not parse, or is not an array, is treated as empty and rebuilt.
        nlohmann::json old = jsonutil::tryParse(std::string_view(line).substr(kPacksKey.size()))
                                 .value_or(nlohmann::json::array());
        if (!old.is_array())
            old = nlohmann::json::array();
        nlohmann::json kept = nlohmann::json::array();
        bool hasVanilla = false;
        for (const nlohmann::json& e : old) {
            if (!e.is_string())
                continue;
            const std::string& s = e.get_ref<const std::string&>();
            // Both spellings are dropped whichever one is wanted, so repeated calls add no
            // duplicate and a change of client format leaves no stale entry.
            if (s == kPackId || s == kLegacyPackId)
                continue;
            hasVanilla = hasVanilla || s == "vanilla";
            kept.push_back(s);
        }
        if (on) {
            if (modern && !hasVanilla)
                kept.insert(kept.begin(), "vanilla");
            // Added at the end because later packs override earlier ones: ["vanilla","file/A"]
            // becomes ["vanilla","file/A","file/Olvane_Skins"].
            kept.push_back(id);
        }
        std::string rebuilt = std::string(kPacksKey) + compact(kept);
        if (rebuilt != line) {
            line = std::move(rebuilt);
            changed = true;
        }
    }
    if (!found && on) {
        const nlohmann::json list = modern ? nlohmann::json::array({"vanilla", kPackId}) : nlohmann::json::array({kLegacyPackId});
        lines.push_back(std::string(kPacksKey) + compact(list));
        changed = true;
    }
    // An unchanged list means no write at all, so the file keeps its line endings and blank lines.
    if (!changed)
        return;

    std::string out;
    for (const std::string& line : lines) {
        // Blank lines are dropped, among them an empty piece after the last newline, so repeated
        // saves do not pile them up.
        if (util::trim(line).empty())
            continue;
        out += line;
        out += '\n';
    }
    writeOrLog(options, out);
}

void removeSkinPack(const fs::path& gameDir) {
    std::error_code ec;
    const fs::path pack = packDir(gameDir);
    // Looks at the link itself, so even a dangling symlink in the pack's place is found and
    // removed.
    if (fs::exists(fs::symlink_status(pack, ec)) && !util::removeAll(pack))
        log::warn("launch", "Skin pack: could not remove {}", util::pathToUtf8(pack));
    // Runs even when the folder could not be removed. The 4 has no effect on the result, since
    // switching off strips both ids.
    enableSkinPack(gameDir, false, 4);
}

} // namespace mc::skin
