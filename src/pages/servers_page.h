#pragma once
// The servers page with the status query of its choice: the program's factory
// (makeServersPage) asks the real servers; tests keep to 127.0.0.1.

#include <memory>

#include "app/page.h"
#include "pages/servers_model.h"

namespace mc {

std::unique_ptr<PageBase> makeServersPageWith(pages::servers::StatusRequests::Query query);

} // namespace mc
