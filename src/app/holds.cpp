/*
 * Maps launcher actions to the ownership keys they need, how they use them, and whether a busy key
 * means waiting or refusal. The builders take nothing themselves: they return claims, which
 * takeNow, holdGame or the caller then takes. Claims on things that may vanish during a wait carry
 * a check that returns the reason they are gone, or nothing. Two actions clash only if their keys
 * are made the same way, so keys for mods go through modKeyOf.
 */
#include "app/holds.h"

#include <filesystem>
#include <system_error>

#include <imgui.h>

#include "accounts/profile_store.h"
#include "app/desktop_open.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/paths.h"
#include "instances/instance_store.h"
#include "ui/widgets.h"

namespace mc::app::holds {

using own::Use;
using own::WhenBusy;

namespace {

namespace fs = std::filesystem;

// The empty id and "Vanilla" both mean the default instance. Code that builds its paths turns
// either into an empty string for paths::instanceDir.
bool isDefault(const std::string& instanceId) { return instanceId.empty() || instanceId == "Vanilla"; }

// Gone only when the file system says so: a path it cannot look at is left
// for the work to report.
bool absent(const fs::path& p) {
    // With an error code nothing is thrown: a denied permission leaves another code and gives
    // false. symlink_status does not follow a final link, so a link whose target is missing still
    // counts as present.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return st.type() == fs::file_type::not_found ||
           (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory));
}

// The instance is there while its record file is (a deletion removes it last)
// and the store lists it. The default instance is the data folder itself.
std::optional<std::string> instanceGone(const std::string& instanceId) {
    if (isDefault(instanceId)) return std::nullopt;
    if (absent(paths::instanceDir(instanceId) / "instance.json") || !InstanceStore::instance().get(instanceId))
        return std::string("Сборка удалена");
    return std::nullopt;
}

std::optional<std::string> worldGone(const std::string& instanceId, const std::string& folder) {
    // The instance is asked about first, so a world lost with its instance is reported as "Сборка
    // удалена", not "Мир удалён".
    if (auto why = instanceGone(instanceId)) return why;
    if (absent(paths::instanceDir(isDefault(instanceId) ? std::string() : instanceId) / "saves" / folder))
        return std::string("Мир удалён");
    return std::nullopt;
}

own::Claim onInstance(const std::string& instanceId, Use use) {
    // The id is captured by value because the check runs later, once the claim is held.
    return {own::instanceKey(instanceId), use, [instanceId] { return instanceGone(instanceId); }};
}

// Only the last folder is kept: "data/mods/a.jar" gives "mods", and a bare "a.jar" gives an empty
// string.
std::string folderOf(const mods::LocalFile& file) { return file.path.parent_path().filename().string(); }

} // namespace

own::Claims prepare(const std::string& instanceId, const std::string& profileId) {
    // refused rather than awaited, and the launch itself says "Сборка не найдена"
    // (a failed launch still counts as played), so no gone-check of its own
    own::Claims c{{{own::instanceKey(instanceId), Use::Keep}, {own::kGameFiles, Use::Keep}}, WhenBusy::Refuse};
    if (!profileId.empty()) c.list.push_back({own::profileKey(profileId), Use::Keep});
    return c;
}

own::Claims addTo(const std::string& instanceId) { return {{onInstance(instanceId, Use::Keep)}, WhenBusy::Wait}; }

// Read, unlike Keep, does not share the instance with the Keep of addTo or game, so a copy is not
// made while files are being added.
own::Claims readInstance(const std::string& instanceId) {
    return {{onInstance(instanceId, Use::Read)}, WhenBusy::Wait};
}

own::Claims readWorld(const std::string& instanceId, const std::string& folder) {
    return {{{own::worldKey(instanceId, folder), Use::Read,
              [instanceId, folder] { return worldGone(instanceId, folder); }}},
            WhenBusy::Wait};
}

// The check covers the instance, not the mod file. The key is the one changeMod writes, so a
// toggle or deletion clashes with a running update.
own::Claims updateMod(const std::string& instanceId, const mods::LocalFile& file) {
    return {{{modKeyOf(instanceId, file), Use::Write, [instanceId] { return instanceGone(instanceId); }}},
            WhenBusy::Wait};
}

own::Claims useProfile(const std::string& profileId) {
    return {{{own::profileKey(profileId), Use::Keep,
              [profileId]() -> std::optional<std::string> {
                  if (ProfileStore::instance().find(profileId)) return std::nullopt;
                  return std::string("Профиль удалён");
              }}},
            WhenBusy::Wait};
}

own::Claims deleteInstance(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Write}}, WhenBusy::Wait};
}

// Keep rather than Write: a running game also holds the instance with Keep, and it need not end
// before settings are saved.
own::Claims saveInstance(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Keep}}, WhenBusy::Refuse};
}

own::Claims deleteWorld(const std::string& instanceId, const std::string& folder) {
    return {{{own::worldKey(instanceId, folder), Use::Write}}, WhenBusy::Refuse};
}

own::Claims changeMod(const std::string& instanceId, const mods::LocalFile& file) {
    return {{{modKeyOf(instanceId, file), Use::Write}}, WhenBusy::Refuse};
}

own::Claims deleteProfile(const std::string& profileId) {
    return {{{own::profileKey(profileId), Use::Write}}, WhenBusy::Refuse};
}

// Games and launch preparation keep kGameFiles whatever their instance, so any of them refuses the
// reset, not just one of the default instance.
own::Claims resetVanilla() {
    return {{{own::kGameFiles, Use::Write}, {own::instanceKey("Vanilla"), Use::Write}}, WhenBusy::Refuse};
}

own::Claims changeFile(const std::string& instanceId, const std::string& relative) {
    return {{{own::fileKey(instanceId, relative), Use::Write, [instanceId] { return instanceGone(instanceId); }}},
            WhenBusy::Refuse};
}

own::Claims openFolder(const std::string& instanceId, const std::string& relative) {
    // a reader of a part: only a removal or a reset of the whole clashes with it
    return {{{own::fileKey(instanceId, relative), Use::Read, [instanceId] { return instanceGone(instanceId); }}},
            WhenBusy::Refuse};
}

// Never waits, even for claims marked Wait: only their list is used. Callers recognise failure by
// the empty hold and then read refusal.
own::Hold takeNow(const own::Claims& claims, const std::string& holder, std::string& refusal) {
    std::string blocker;
    own::Hold hold = own::tryTakeOrNull(claims.list, holder, &blocker);
    // An empty claim list also yields an empty hold, and that is not a refusal.
    if (hold.empty() && !claims.empty()) {
        refusal = own::BusyError(blocker).what();
        return hold;
    }
    // Asked only after the hold is taken: checked earlier, the thing could still be removed
    // between the answer and the taking.
    if (auto why = own::goneReason(claims.list)) {
        refusal = *why;
        hold.release();
    }
    return hold;
}

std::optional<std::string> openInstanceFolder(const std::string& instanceId, const std::string& relative) {
    std::string refusal;
    // The hold lasts until the function returns, so the folder is made and opened while no removal
    // can run. Without it, ensureDir could bring back the folder of an instance just deleted.
    const own::Hold hold = takeNow(openFolder(instanceId, relative), "Открытие папки", refusal);
    if (hold.empty()) return refusal;
    const fs::path root = paths::instanceDir(isDefault(instanceId) ? std::string() : instanceId);
    const fs::path dir = relative.empty() ? root : root / relative;
    util::ensureDir(dir);
    app::openInDesktop(dir);
    return std::nullopt;
}

// The claim on the worlds must stay last, because holdGame drops it with pop_back.
std::vector<own::Claim> game(const std::string& instanceId) {
    return {{own::instanceKey(instanceId), Use::Keep},
            {own::kGameFiles, Use::Keep},
            {own::worldsKey(instanceId), Use::Write}};
}

own::Hold holdGame(const std::string& instanceId, const std::string& holder) {
    std::vector<own::Claim> claims = game(instanceId);
    own::Hold hold = own::tryTakeOrNull(claims, holder);
    // The first refusal may have another cause than the worlds, such as a deletion writing the
    // instance. Then the second try fails too, and the caller gets an empty hold.
    if (hold.empty()) {
        claims.pop_back();
        hold = own::tryTakeOrNull(claims, holder);
    }
    return hold;
}

std::string modKeyOf(const std::string& instanceId, const mods::LocalFile& file) {
    std::string base = file.fileName;
    // With the suffix ".disabled", "a.jar.disabled" is cut from 14 characters to 5, "a.jar", so
    // switching a mod off or on does not change its key.
    if (util::endsWith(base, mods::kDisabledSuffix))
        base.resize(base.size() - std::char_traits<char>::length(mods::kDisabledSuffix));
    return own::modKey(instanceId, folderOf(file), base);
}

// Takes nothing, so the answer can be out of date by the time of a click; the action must still
// take its claims.
std::optional<std::string> blocker(const own::Claims& claims) { return own::heldBy(claims.list); }

void holderTooltip(const std::optional<std::string>& holder) {
    // Without AllowWhenDisabled ImGui reports a disabled item as not hovered, and the tooltip
    // would not appear. The test is about the last item drawn, so call this right after the
    // button.
    if (holder && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ui::tooltip(("Занято: " + *holder).c_str());
}

} // namespace mc::app::holds
