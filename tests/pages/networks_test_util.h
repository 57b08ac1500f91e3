#pragma once
// The networks page drawn headless: a windowless App with only that page, the
// fake backend behind server_url, and helpers that draw frames until
// something holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "app/app.h"
#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "multiplayer/p2p_mesh.h"
#include "online/backend.h"
#include "online/networks.h"
#include "pages/page_table.h"
#include "support/blank_pages.h"
#include "support/fake_backend.h"
#include "support/test_env.h"
#include "support/ui/harness.h"
#include "ui/keys.h"

#include <imgui_internal.h>

namespace mc::networks_test {

using namespace std::chrono_literals;

class NetworksPageTest : public ::testing::Test {
protected:
    test::TempDataDir data;
    accounts_test::ConfigHome config;
    test::FakeBackend fake;
    std::optional<App> app;
    test::ui::Harness ui;
    // The text of the last frame (tooltips too), from ImGui's text log.
    std::string drawn;
    test::ui::Harness::Draw draw = [this] {
        ImGui::LogToBuffer();
        app->pages[PageNetworks]->draw(*app);
        drawn = ImGui::GetCurrentContext()->LogBuffer.c_str();
        ImGui::LogFinish();
    };

    void SetUp() override {
        Settings::instance().resetKeeping({});
        Settings::instance().set<std::string>("server_url", fake.baseUrl());
        ProfileStore::instance().load();
    }
    void TearDown() override {
        p2p::Mesh::instance().disconnect();
        // the page's tasks end before the fake goes
        std::this_thread::sleep_for(50ms);
        drainMainThread();
        app.reset();
        drainMainThread();
        Settings::instance().resetKeeping({});
    }
    void open() {
        app.emplace(test::onlyPage(PageNetworks, &makeNetworksPage));
        app->createPages(nullptr);
        app->navigate(PageNetworks);
    }
    Profile profile(const std::string& name, const LanAccount& link = {}) {
        Profile p;
        p.name = name;
        p.lanAccount = link;
        p = ProfileStore::instance().upsert(p);
        Settings::instance().set<std::string>("mc_profile_id", p.id);
        return p;
    }
    // Frames (with the UI queue drained) until pred holds.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            drainMainThread();
            ui.frame(draw);
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool shown(const std::string& label) { return ui.widgets().find(label).has_value(); }
    bool says(const std::string& text) const { return drawn.find(text) != std::string::npos; }
    // A tooltip window is up (ImGui's text log leaves tooltips out).
    bool tooltipShown() const {
        for (ImGuiWindow* w : ui.context()->Windows)
            if (w->Active && !w->Hidden && (w->Flags & ImGuiWindowFlags_Tooltip)) return true;
        return false;
    }
    bool enabled(const std::string& label) {
        auto w = ui.widgets().find(label);
        return w && w->enabled;
    }
    bool toasted(const std::string& text) {
        for (const auto& t : app->toasts)
            if (t.text == text) return true;
        return false;
    }
    // A backend call made with another account's token (before the page opens).
    template <class F>
    auto as(const test::FakeBackend::Account& a, F f) {
        const std::string before = Settings::instance().get<std::string>("profile_token", "");
        const std::string profileBefore = Settings::instance().get<std::string>("mc_profile_id", "");
        Settings::instance().set<std::string>("mc_profile_id", "");
        Settings::instance().set<std::string>("profile_token", a.token);
        auto r = f();
        Settings::instance().set<std::string>("profile_token", before);
        Settings::instance().set<std::string>("mc_profile_id", profileBefore);
        return r;
    }
    // Signed in launcher-wide as a new account and shown the main view.
    test::FakeBackend::Account signedIn(const std::string& login, const std::string& nickname) {
        auto a = fake.addAccount(login, "pw", nickname);
        Settings::instance().set<std::string>("profile_token", a.token);
        open();
        EXPECT_TRUE(until([&] { return shown("Создать сеть") && fake.hits("/api/networks/my") > 0; }));
        return a;
    }
    std::string toastsText() const {
        std::string out;
        for (const auto& t : app->toasts) out += "[" + t.text + "] ";
        return out;
    }
    void typeInto(const std::string& field, const std::string& text) {
        ASSERT_TRUE(ui.clickLabel(field, draw)) << field;
        ui.type(text, draw);
    }
};

} // namespace mc::networks_test
