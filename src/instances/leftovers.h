#pragma once
// What a killed or closed program left of unfinished work in the data folder.

namespace mc::leftovers {

// Removes the staging folders of instances ("instances/.staging-*") and of
// worlds (every game folder's "saves/.staging-*"), the temporaries of backups
// and of modpack archives fetched into "temp", and the temporaries that
// recorded exports to folders the user chose left, as dead processes left them; one
// log line when anything went. For start-up only, before any job runs: a
// staging folder of this data folder is then nobody's. The number removed.
int removeUnfinished();

} // namespace mc::leftovers
