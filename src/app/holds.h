#pragma once
// What each road of the launcher holds while it works, and what each action
// that removes or rewrites a thing takes (see core/ownership.h). One place,
// so a job and the button that would act against it ask about the same keys.

#include <optional>
#include <string>

#include "core/ownership.h"

namespace mc::app::holds {

// ---- jobs that work on a thing: wait for a removal that runs ----------------
// Launch preparation and repair: the instance, the shared game files, the
// profile signed in with (empty: none). Refused while removed or reset.
own::Claims prepare(const std::string& instanceId, const std::string& profileId = {});
// Store installs and world imports add files to the instance.
own::Claims addTo(const std::string& instanceId);
// Exports and clones read the whole instance.
own::Claims readInstance(const std::string& instanceId);
// Backups and exports of one world.
own::Claims readWorld(const std::string& instanceId, const std::string& folder);
// A mod update rewrites the file.
own::Claims updateMod(const std::string& instanceId, const std::string& fileName);
// Session renewals, skin uploads, network links work on the profile.
own::Claims useProfile(const std::string& profileId);

// ---- actions that remove or rewrite ----------------------------------------
// Deleting an instance waits for what works on it (a job row says for what).
own::Claims deleteInstance(const std::string& instanceId);
// The editor's save: the instance must not be removed meanwhile. Refused.
own::Claims saveInstance(const std::string& instanceId);
// Refused at once: a world deletion, a mod toggle or deletion, a profile
// deletion, a reset of the default instance and the shared game files.
own::Claims deleteWorld(const std::string& instanceId, const std::string& folder);
own::Claims changeMod(const std::string& instanceId, const std::string& fileName);
own::Claims deleteProfile(const std::string& profileId);
own::Claims resetVanilla();

// The mod's key: its name without ".disabled", the same on or off.
std::string modKeyOf(const std::string& instanceId, const std::string& fileName);

// What holds against claims now, for a button: its title, or nothing.
std::optional<std::string> blocker(const own::Claims& claims);
// After a button drawn disabled for holder: names the holder when hovered.
void holderTooltip(const std::optional<std::string>& holder);

} // namespace mc::app::holds
