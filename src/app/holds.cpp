#include "app/holds.h"

#include <imgui.h>

#include "core/text.h"
#include "mods/local_file.h"
#include "ui/widgets.h"

namespace mc::app::holds {

using own::Use;
using own::WhenBusy;

own::Claims prepare(const std::string& instanceId, const std::string& profileId) {
    own::Claims c{{{own::instanceKey(instanceId), Use::Keep}, {own::kGameFiles, Use::Keep}}, WhenBusy::Refuse};
    if (!profileId.empty()) c.list.push_back({own::profileKey(profileId), Use::Keep});
    return c;
}

own::Claims addTo(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Keep}}, WhenBusy::Wait};
}

own::Claims readInstance(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Read}}, WhenBusy::Wait};
}

own::Claims readWorld(const std::string& instanceId, const std::string& folder) {
    return {{{own::worldKey(instanceId, folder), Use::Read}}, WhenBusy::Wait};
}

own::Claims updateMod(const std::string& instanceId, const std::string& fileName) {
    return {{{modKeyOf(instanceId, fileName), Use::Write}}, WhenBusy::Wait};
}

own::Claims useProfile(const std::string& profileId) {
    return {{{own::profileKey(profileId), Use::Keep}}, WhenBusy::Wait};
}

own::Claims deleteInstance(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Write}}, WhenBusy::Wait};
}

own::Claims saveInstance(const std::string& instanceId) {
    return {{{own::instanceKey(instanceId), Use::Keep}}, WhenBusy::Refuse};
}

own::Claims deleteWorld(const std::string& instanceId, const std::string& folder) {
    return {{{own::worldKey(instanceId, folder), Use::Write}}, WhenBusy::Refuse};
}

own::Claims changeMod(const std::string& instanceId, const std::string& fileName) {
    return {{{modKeyOf(instanceId, fileName), Use::Write}}, WhenBusy::Refuse};
}

own::Claims deleteProfile(const std::string& profileId) {
    return {{{own::profileKey(profileId), Use::Write}}, WhenBusy::Refuse};
}

own::Claims resetVanilla() {
    return {{{own::kGameFiles, Use::Write}, {own::instanceKey("Vanilla"), Use::Write}}, WhenBusy::Refuse};
}

std::string modKeyOf(const std::string& instanceId, const std::string& fileName) {
    std::string base = fileName;
    if (util::endsWith(base, mods::kDisabledSuffix))
        base.resize(base.size() - std::char_traits<char>::length(mods::kDisabledSuffix));
    return own::modKey(instanceId, base);
}

std::optional<std::string> blocker(const own::Claims& claims) { return own::heldBy(claims.list); }

void holderTooltip(const std::optional<std::string>& holder) {
    if (holder && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ui::tooltip(("Занято: " + *holder).c_str());
}

} // namespace mc::app::holds
