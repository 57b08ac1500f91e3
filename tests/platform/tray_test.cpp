#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/tray.h"
#include "support/fake_portal.h"
#include "support/fake_tray_host.h"

using namespace std::chrono_literals;
namespace platform = mc::platform;

namespace {

// Counts calls of an action; the tray calls it on its own thread.
struct Calls {
    std::atomic<int> n{0};
    std::function<void()> action() {
        return [this] { ++n; };
    }
    bool waitFor(int k) {
        for (int i = 0; i < 500 && n.load() < k; ++i) std::this_thread::sleep_for(10ms);
        return n.load() >= k;
    }
};

struct TrayGone {
    ~TrayGone() { platform::removeTray(); }
};

} // namespace

TEST(Tray, WithoutAHostThereIsNoTray) {
    Calls open, exit;
    {
        // A bus that is not there at all.
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string saved = old ? old : "";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/olvane-bus", 1);
        EXPECT_FALSE(platform::showTray({}, "Olvane Launcher (LAN: a)", open.action(), exit.action()));
        if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    mc::test::SessionBus bus;
    // A session bus with no watcher, as under a bare X server.
    EXPECT_FALSE(platform::showTray({}, "Olvane Launcher (LAN: a)", open.action(), exit.action()));
    EXPECT_FALSE(platform::trayShown());
    {
        // A watcher with no host behind it shows nothing either.
        mc::test::FakeTrayHost noHost(false);
        EXPECT_FALSE(platform::showTray({}, "Olvane Launcher (LAN: a)", open.action(), exit.action()));
        EXPECT_FALSE(platform::trayShown());
        // Without an icon the balloon and the tooltip do nothing.
        platform::showTrayBalloon("Olvane Launcher", "text");
        platform::setTrayTooltip("other");
        mc::test::FakeTrayHost::Notification note;
        EXPECT_FALSE(noHost.waitForNotification(note, 1, 200ms));
        EXPECT_EQ(noHost.waitForItem(1, 10ms), "");
    }
    platform::removeTray();  // nothing shown: nothing happens
    EXPECT_EQ(open.n + exit.n, 0);
}

TEST(Tray, ItemRegistersAndItsMenuReachesTheApp) {
    mc::test::SessionBus bus;
    mc::test::FakeTrayHost host;
    TrayGone cleanup;
    Calls open, exit;
    // 2 x 1 pixels: opaque red, half-transparent blue
    platform::TrayImage icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    ASSERT_TRUE(platform::showTray(icon, "Olvane Launcher (LAN: Друзья)", open.action(), exit.action()));
    EXPECT_TRUE(platform::trayShown());

    const std::string item = host.waitForItem();
    ASSERT_FALSE(item.empty());
    EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-"));
    EXPECT_EQ(host.tooltip(item), "Olvane Launcher (LAN: Друзья)");
    const auto pixmaps = host.iconPixmaps(item);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    EXPECT_EQ(pixmaps[0].argb, (std::vector<unsigned char>{255, 255, 0, 0, 128, 0, 0, 255}));

    const auto menu = host.menu(item);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].label, "Открыть лаунчер");
    EXPECT_EQ(menu[1].type, "separator");
    EXPECT_EQ(menu[2].label, "Выйти (отключить LAN)");

    host.clickMenu(item, menu[2].id);
    EXPECT_TRUE(exit.waitFor(1));
    EXPECT_EQ(open.n, 0);
    host.clickMenu(item, menu[0].id);
    EXPECT_TRUE(open.waitFor(1));
    host.clickMenu(item, menu[1].id);  // the separator does nothing
    host.activate(item);               // a click on the icon opens
    EXPECT_TRUE(open.waitFor(2));
    EXPECT_EQ(exit.n, 1);

    // A second show while shown keeps the icon and only swaps the actions.
    Calls exit2;
    ASSERT_TRUE(platform::showTray({}, "ignored", open.action(), exit2.action()));
    EXPECT_EQ(host.waitForItem(2, 200ms), "");
    EXPECT_EQ(host.tooltip(item), "Olvane Launcher (LAN: Друзья)");
    host.clickMenu(item, menu[2].id);
    EXPECT_TRUE(exit2.waitFor(1));
    EXPECT_EQ(exit.n, 1);

    platform::setTrayTooltip("Olvane Launcher (LAN: Другая)");
    EXPECT_EQ(host.tooltip(item), "Olvane Launcher (LAN: Другая)");

    // Removed: the name leaves the bus, and the next show registers anew.
    platform::removeTray();
    EXPECT_FALSE(platform::trayShown());
    EXPECT_FALSE(host.nameHasOwner(item));
    ASSERT_TRUE(platform::showTray({}, "again", open.action(), exit.action()));
    const std::string second = host.waitForItem(2);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, item);
    const auto logo = host.iconPixmaps(second);  // no image given: the program logo
    ASSERT_EQ(logo.size(), 1u);
    EXPECT_EQ(logo[0].width, 256);
    EXPECT_EQ(logo[0].argb.size(), 256u * 256 * 4);
}

TEST(Tray, BalloonIsADesktopNotification) {
    mc::test::SessionBus bus;
    mc::test::FakeTrayHost host;
    TrayGone cleanup;
    ASSERT_TRUE(platform::showTray({}, "t", [] {}, [] {}));
    platform::showTrayBalloon("Olvane Launcher", "Лаунчер работает в фоне для поддержания LAN-сети.");
    mc::test::FakeTrayHost::Notification note;
    ASSERT_TRUE(host.waitForNotification(note));
    EXPECT_EQ(note.app, "Olvane Launcher");
    EXPECT_EQ(note.summary, "Olvane Launcher");
    EXPECT_EQ(note.body, "Лаунчер работает в фоне для поддержания LAN-сети.");

    // Long texts are cut as the shell cuts them: title 60, text 250 UTF-16 units.
    std::string title, text;
    for (int i = 0; i < 70; ++i) title += "Я";
    for (int i = 0; i < 300; ++i) text += "x";
    platform::showTrayBalloon(title, text);
    ASSERT_TRUE(host.waitForNotification(note, 2));
    EXPECT_EQ(note.summary.size(), 60u * 2);
    EXPECT_EQ(note.body, std::string(250, 'x'));
}

TEST(Tray, CutsCountUtf16UnitsAndKeepCharactersWhole) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        std::string in;
        std::size_t units;
        std::string out;
    } cases[] = {
        {"abc", 120, "abc"},
        {std::string(130, 'a'), 120, std::string(120, 'a')},
        {"Сеть", 2, "Се"},
        {"ab" + emoji, 3, "ab"},       // a pair is never split
        {"ab" + emoji, 4, "ab" + emoji},
        {"a\xD0", 5, "a"},             // a truncated sequence at the end is dropped
        {"", 10, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::cutToUtf16Units(c.in, c.units), c.out) << c.in;

    // The tooltip of a long network name ends after 120 units.
    mc::test::SessionBus bus;
    mc::test::FakeTrayHost host;
    TrayGone cleanup;
    std::string name;
    for (int i = 0; i < 100; ++i) name += "Л";
    ASSERT_TRUE(platform::showTray({}, "Olvane Launcher (LAN: " + name + ")", [] {}, [] {}));
    const std::string tip = host.tooltip(host.waitForItem());
    EXPECT_EQ(tip, "Olvane Launcher (LAN: " + name.substr(0, (120 - 22) * 2));
}
