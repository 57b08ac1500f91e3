#pragma once
// The modal that creates an instance or edits one: name, icon, game version,
// loader and its version, and for an existing instance its memory, JVM
// arguments and Java. One form at a time, shared by every page that shows it.

#include <string>

#include "instances/instance.h"

namespace mc::common {

// UI thread, every frame while the caller may show it. Returns true on the
// frame the instance was created or saved (open is then cleared); instance
// then holds what was stored, for a new one its id, creation time and icon.
bool drawInstanceEditor(const std::string& popupId, bool* open, Instance& instance, bool isNew);

} // namespace mc::common
