#pragma once
// What a killed or closed program left of unfinished work in the data folder.

namespace mc::leftovers {

// Removes what dead runs of ours left unfinished, judged by our records and
// their locks, never by a name: staging folders of instances and of worlds
// (linked instance folders included), archives' temporaries (backups, exports
// to folders the user chose), part files (a mod update's included), modpack
// archives fetched into "temp"; one log line when anything went. Look-alikes
// and what a living launcher holds stay. For start-up, before any job runs.
// The number removed.
int removeUnfinished();

} // namespace mc::leftovers
