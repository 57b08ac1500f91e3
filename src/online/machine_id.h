#pragma once
// The machine id: a random version-4 UUID made once per data folder and kept
// in hwid.json. Sent with the networks calls, the roles and update-channel
// queries and inside the presence ping. Not derived from the hardware.

#include <string>

namespace mc::backend {

// Never empty. Reads hwid.json at most once per data folder (the program has
// one per run); writes it only when no usable id was found. Takes the
// machine-id mutex and no other lock.
std::string hwid();

} // namespace mc::backend
