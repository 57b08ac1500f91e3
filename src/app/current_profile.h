#pragma once
// Which player profile is current (the setting mc_profile_id), and what
// selecting another one does: the App's currentProfile and selectProfile are
// these with the process-wide mesh and the App's toasts.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "accounts/profile.h"

namespace mc::app {

// The profile mc_profile_id names; when it is gone (or unset) and profiles
// exist, the first one, whose id is then stored.
std::optional<Profile> resolveCurrentProfile();

// What selection needs of the P2P mesh.
struct MeshControl {
    std::function<int()> state;  // 0: no network
    std::function<std::string()> networkName;
    std::function<void()> disconnect;
};
// The process-wide mesh.
MeshControl processMesh();

struct ToastNote {
    int kind = 0;  // 0 info, 2 warning
    std::string text;
};

// Stores the profile's id; when that changed the backend token, leaves the
// mesh's network and returns the toasts to show. UI thread, never from a
// mesh event callback (leaving joins the mesh's threads).
std::vector<ToastNote> applyProfileSelection(const Profile& profile, const MeshControl& mesh);

} // namespace mc::app
