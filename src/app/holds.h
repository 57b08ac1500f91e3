#pragma once
// What each road of the launcher holds while it works, and what each action
// that removes or rewrites a thing takes (see core/ownership.h). One place,
// so a job and the button that would act against it ask about the same keys.

#include <optional>
#include <string>
#include <vector>

#include "core/base/ownership.h"
#include "mods/local_file.h"

namespace mc::app::holds {

// ---- jobs that work on a thing: wait for a removal that runs ----------------
// Each claim of a job on an instance, a world or a profile asks, once held,
// whether its thing is still there: a job whose thing was removed while it
// waited fails with "Сборка удалена", "Мир удалён" or "Профиль удалён".
// Launch preparation and repair: the instance, the shared game files, the
// profile signed in with (empty: none). Refused while removed or reset.
own::Claims prepare(const std::string& instanceId, const std::string& profileId = {});
// Store installs and world imports add files to the instance.
own::Claims addTo(const std::string& instanceId);
// Exports and clones read the whole instance: they wait for an install or a
// game of it to end.
own::Claims readInstance(const std::string& instanceId);
// Backups and exports of one world: they wait while a game of its instance runs.
own::Claims readWorld(const std::string& instanceId, const std::string& folder);
// A mod update rewrites the file.
own::Claims updateMod(const std::string& instanceId, const mods::LocalFile& file);
// Session renewals, skin uploads, network links work on the profile.
own::Claims useProfile(const std::string& profileId);

// ---- actions that remove or rewrite ----------------------------------------
// Deleting an instance waits for what works on it (a job row says for what).
own::Claims deleteInstance(const std::string& instanceId);
// The editor's save: the instance must not be removed meanwhile. Refused.
own::Claims saveInstance(const std::string& instanceId);
// Refused at once: a world deletion (a game of its instance runs in it too),
// a mod toggle or deletion, a profile
// deletion, a reset of the default instance and the shared game files.
own::Claims deleteWorld(const std::string& instanceId, const std::string& folder);
own::Claims changeMod(const std::string& instanceId, const mods::LocalFile& file);
own::Claims deleteProfile(const std::string& profileId);
own::Claims resetVanilla();
// One file of the instance rewritten (a server added to servers.dat). Refused.
own::Claims changeFile(const std::string& instanceId, const std::string& relative);
// A folder of the instance opened (made first when missing): only while the
// instance is there and no removal or reset runs. Refused.
own::Claims openFolder(const std::string& instanceId, const std::string& relative);

// Takes claims now for holder and checks their things are there: an empty
// hold and the reason ("Занято: ...", "Сборка удалена") when not.
own::Hold takeNow(const own::Claims& claims, const std::string& holder, std::string& refusal);
// Opens the instance's folder relative (made when missing) under openFolder's
// hold; the reason it was not opened, else nothing.
std::optional<std::string> openInstanceFolder(const std::string& instanceId, const std::string& relative);

// A running game: it keeps its instance and the game files, and writes
// every world of its instance.
std::vector<own::Claim> game(const std::string& instanceId);
// Takes them for holder (the game's title). A second game of one instance
// finds the worlds held by the first: it keeps the rest only.
own::Hold holdGame(const std::string& instanceId, const std::string& holder);

// The file's key: its folder and its name without ".disabled", the same on or off.
std::string modKeyOf(const std::string& instanceId, const mods::LocalFile& file);

// What holds against claims now, for a button: its title, or nothing.
std::optional<std::string> blocker(const own::Claims& claims);
// After a button drawn disabled for holder: names the holder when hovered.
void holderTooltip(const std::optional<std::string>& holder);

} // namespace mc::app::holds
