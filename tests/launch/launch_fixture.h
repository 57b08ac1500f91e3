#pragma once
// A launch test's world: a fresh data folder and config home, a backend and a
// publisher on loopback, the test Java, and the offline profile "Steve".

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/base/main_thread.h"
#include "core/files/settings.h"
#include "install/manifest.h"
#include "instances/instance_store.h"
#include "launch/prepare.h"
#include "launch_test_util.h"
#include "support/fake_backend.h"
#include "support/fixture_publisher.h"
#include "support/java_fixtures.h"
#include "support/stand_in_game.h"

namespace mc::test {

class LaunchFixture : public ::testing::Test {
protected:
    accounts_test::ConfigHome config;
    LaunchEnv env;
    FakeBackend backend;
    FixturePublisher pub;
    JavaServices java;
    Profile steve;
    // the stand-in game, published by needGame
    std::optional<StandInVersion> game;

    // false (the test skips) where no JDK can build the stand-in
    bool needGame() {
        auto jdk = machineJava();
        if (!jdk) return false;
        game.emplace(pub, java, *jdk);
        return true;
    }

    // An instance of the stand-in game that runs as mode says ("normal", "hang" ...).
    Instance standInInstance(const std::string& mode, const std::string& name = "Stand-in") {
        Instance rec;
        rec.name = name;
        rec.mcVersion = StandInVersion::kVersion;
        rec.jvmArgs = "-Dstandin.mode=" + mode;
        return InstanceStore::instance().create(rec);
    }

    LaunchRequest requestFor(const Instance& inst) const {
        LaunchRequest r;
        r.instanceId = inst.id;
        r.mcVersion = inst.mcVersion;
        r.profileId = steve.id;
        return r;
    }

    void SetUp() override {
        VersionManifest::instance().clear();
        InstanceStore::instance().load();
        ProfileStore::instance().load();
        auto& s = Settings::instance();
        s.set<std::string>("server_url", backend.baseUrl());
        // answered 404 by the publisher: nothing may go to the real index
        s.set<std::string>("authlib_injector_index_url", pub.server().url("/authlib/latest.json"));
        s.set<std::string>("authlib_injector_fallback_url", pub.server().url("/authlib/fallback.jar"));
        Profile p;
        p.name = "Steve";
        steve = ProfileStore::instance().upsert(p);
    }
    void TearDown() override {
        endGames();
        drainMainThread();
        VersionManifest::instance().clear();
    }
};

} // namespace mc::test
