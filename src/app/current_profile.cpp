/*
 * Maps the stored profile id to a profile and handles a change of selection. applyProfileSelection
 * stores the new id, compares the backend token before and after, and only on a difference leaves
 * the P2P network and builds notes, which App::selectProfile shows as toasts. The mesh comes in as
 * three functions, so the logic isn't tied to the process-wide one.
 */
#include "app/current_profile.h"

#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/files/settings.h"
#include "multiplayer/p2p_mesh.h"
#include "online/backend.h"

namespace mc::app {

std::optional<Profile> resolveCurrentProfile() {
    auto& settings = Settings::instance();
    auto& store = ProfileStore::instance();
    if (auto p = store.find(settings.get<std::string>("mc_profile_id", ""))) return p;
    std::vector<Profile> all = store.list();
    if (all.empty()) return std::nullopt;
    settings.set<std::string>("mc_profile_id", all.front().id);
    return all.front();
}

MeshControl processMesh() {
    return {[] { return p2p::Mesh::instance().state(); }, [] { return p2p::Mesh::instance().networkName(); },
            [] { p2p::Mesh::instance().disconnect(); }};
}

std::vector<ToastNote> applyProfileSelection(const Profile& profile, const MeshControl& mesh) {
    // Must be read before the id is stored, or both reads would see the new profile and the
    // network would never be left.
    const std::string before = backend::currentToken();
    Settings::instance().set<std::string>("mc_profile_id", profile.id);
    const std::string after = backend::currentToken();
    if (before == after) return {};

    std::vector<ToastNote> toasts;
    // The network was joined with the previous account's token.
    if (mesh.state() != 0) {
        // Taken before disconnecting, so the toast doesn't rely on the mesh keeping the name
        // afterwards.
        const std::string name = mesh.networkName();
        mesh.disconnect();
        toasts.push_back({2, "Сеть «" + name + "» отключена: у профиля другой аккаунт сети"});
    }
    if (auto current = resolveCurrentProfile(); current && !current->lanAccount.token.empty()) {
        const LanAccount& lan = current->lanAccount;
        // The login stands in for an empty nickname.
        toasts.push_back({0, "Аккаунт сети: " + (lan.nickname.empty() ? lan.login : lan.nickname)});
    }
    return toasts;
}

} // namespace mc::app

namespace mc {

std::optional<Profile> App::currentProfile() { return app::resolveCurrentProfile(); }

void App::selectProfile(const Profile& profile) {
    for (const app::ToastNote& t : app::applyProfileSelection(profile, app::processMesh())) toast(t.text, t.kind);
}

} // namespace mc
