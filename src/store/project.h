#pragma once
// A project's own page: hit fields, long description, gallery, links, page address.

#include <string>

#include "store/types.h"

namespace mc::store {

// id: Modrinth id or slug, or "curse-" + mod id. Throws HttpError for the main
// request and the JSON library's type errors for answers of the wrong shape.
ProjectDetails project(const std::string& id);

} // namespace mc::store
