#pragma once
// Category tables of the store's filter: slugs (Modrinth's) with Russian
// labels, and the slugs CurseForge knows as category ids.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/types.h"

namespace mc::store {

// slug, label; the first entry of every table has the empty slug (no filter).
using Category = std::pair<std::string, std::string>;

// A fresh copy of the kind's table; resource packs for any unknown kind.
std::vector<Category> categories(Kind kind);
// slug -> CurseForge category id (mods only); exact, case-sensitive lookups.
const std::map<std::string, std::int32_t>& curseCategoryId();

} // namespace mc::store
