// What leaves the machine for analysis is masked by shape: credentials the
// launcher never held, and who the user is.

#include <gtest/gtest.h>

#include <string>

#include "accounts/redact.h"

namespace {

TEST(RedactShapes, CredentialsAreMaskedWhoeverHoldsThem) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4eXoiLCJ4dWlkIjoiMjUzNSJ9.c2lnbmF0dXJlX2hlcmU";
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"({"accessToken":"old-token-after-refresh","name":"x"})", R"({"accessToken":"***","name":"x"})"},
        {R"("refresh_token" : "M.C5_BAY.-CRk*!zq$")", R"("refresh_token" : "***")"},
        {"Authorization: Bearer abcdefgh.ijkl-mnop", "Authorization: Bearer ***"},
        {"authorization=XBL3.0 x=1234;tokenvalue", "authorization=XBL3.0 ***"},
        {"sent with bearer QWERTYUIOPASDF now", "sent with bearer *** now"},
        {"--accessToken 0123abcd --version 1.20", "--accessToken *** --version 1.20"},
        {"GET /cb?access_token=s3cr3tvalue&state=1", "GET /cb?access_token=***&state=1"},
        {"X-Api-Key: live_51HxYz", "X-Api-Key: ***"},
        {"db.password=hunter22", "db.password=***"},
        {"session " + jwt + " ok", "session *** ok"},
        {"(Session ID is token:" + jwt + ":069a79f444e94726a5befca90e38aaf5)",
         "(Session ID is token:***)"},
        {"key sk-proj-AbCdEfGhIjKlMnOpQrSt1234", "key ***"},
        {"hwid 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 end", "hwid *** end"},
        {"blob aGVsbG8gd29ybGQgdGhpcyBJcyBhIEtleTEyMzQ1Njc4OTA= end", "blob *** end"},
        // refresh tokens in free text, whatever shape their parts have
        {"refresh M.C540_BL2.0.U.-CgvJa1TmQ7!Xz*abc$defGHI end", "refresh *** end"},
        {"got M.R3_BAY.-CRk*!zqAbCdEfGh$IjKl.", "got ***."},
        {"(M.C5_SN1.0.U.-Ab!cD*eF$gH-iJ.kL_mN)", "(***)"},
        {R"({"xuid":"2535416409286475"})", R"({"xuid":"***"})"},
        // a password however short, under its short names too
        {"rcon.pass=abc and db_pwd: x, --pass hunter2", "rcon.pass=*** and db_pwd: ***, --pass ***"},
        // a URL's user part whatever it holds; the host is left to redactPlaces
        {"jdbc:mysql://admin:S3cr3t!@db.example.net:3306/mc", "jdbc:mysql://***@db.example.net:3306/mc"},
        {"GET https://bob@files.example.net/a?user=bob&pass=hunter2", "GET https://***@files.example.net/a?user=bob&pass=***"},
        {"https://files.example.net/a?mail=bob@example.com", "https://files.example.net/a?mail=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::auth::redactSecretShapes(c.in), c.out) << c.in;
}

// What a crash log is made of stays readable.
TEST(RedactShapes, OrdinaryLogLinesStay) {
    for (const std::string line : {
             "at com.mojang.blaze3d.systems.RenderSystem.assertOnRenderThread(RenderSystem.java:123)",
             "at net.minecraft.util.Tokenizer.next(Tokenizer.java:42)",
             "Caused by: java.lang.IllegalStateException: TokenRefreshException in mixin",
             "org/lwjgl/opengl/GL33C/GLFWNativeX11 net/minecraft/client/renderer/GameRenderer2x3",
             "Loading sodium-fabric-0.5.8+mc1.20.1.jar and fabric-api-0.92.2+1.20.1.jar",
             "Mixin apply failed handler$zbc000$onRenderTick in MixinMinecraftClientRendererXyz",
             R"({"accessToken": null, "token_type": "bearer"})",
             "Backend library: LWJGL version 3.3.1 SNAPSHOT",
             "options.txt key_key.forward:key.keyboard.w",
             // short hex, addresses after "0x", a Java object's default text, "@" without a domain
             "commit 1a2b3c4d5e6f708 at 0x00007f8a2c3b4d50 in net.minecraft.class_310@6d06d69c",
             "Mod version 0.5.8-1a2b3c4d and build 123456789012345 mask ffffffffffffffff 0000000000000000000",
             "@Inject(method = \"tick\") and user@localhost",
             // decimal numbers (seeds, times) and an object's default text
             "Generating level with seed -4172144997902289642 at 1734430000123456",
             "at java.lang.Object@6d06d69c.toString() in net.minecraft.world.level.Level@5e2c3d1a.tick",
             "M.A.C.S version 1.2 and M.C5 short",
             // names merely ending in "pass"; a build's commit hash
             "bypass=true, renderPass=main, compass: north",
             "Version=0.8.5+Jenkins-b310.git-155314e6e91465dad727e621a569906a410cd6f4",
             "built from commit 155314e6e91465dad727e621a569906a410cd6f4",
         })
        EXPECT_EQ(mc::auth::redactSecretShapes(line), line);
}

// Who the user is, by shape: an address, a player's or machine's id in its
// forms, long hex ids, whoever they belong to.
TEST(RedactShapes, MailAddressesIdsAndLongHexRunsAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"UUID of player Steve is 069a79f4-44e9-4726-a5be-fca90e38aaf5", "UUID of player Steve is ***"},
        {"uuid=069A79F4-44E9-4726-A5BE-FCA90E38AAF5;", "uuid=***;"},
        {"--uuid 069a79f444e94726a5befca90e38aaf5 --xuid 2535416409286475", "--uuid *** --xuid ***"},
        {"(player-069a79f4-44e9-4726-a5be-fca90e38aaf5)", "(player-***)"},
        {"session 0123456789abcdef end", "session *** end"},
        {"clientid deadbeefdeadbeefdead", "clientid ***"},
        {"Signed in as alice.smith+mc@mail.example.com.", "Signed in as ***."},
        {"<a.b_c@sub-domain.example.org>", "<***>"},
        {"mail: Alice@Example.RU, then ok", "mail: ***, then ok"},
        {"two x@a.io and y@b.io", "two *** and ***"},
        {"support: help@1c.ru", "support: ***"},
        // international addresses, in UTF-8 and in punycode
        {"to пользователь@пример.рф.", "to ***."},
        {"(admin@xn--e1afmkfd.xn--p1ai)", "(***)"},
        {"почта: Иван.Петров@почта.рус", "почта: ***"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mc::auth::redactSecretShapes(in), out) << in;
}

TEST(RedactIdentity, HomeAndNamesBecomePlaceholders) {
    const std::vector<std::string> homes{"/home/alice/"};
    const std::vector<std::string> names{"alice", "Steve_2010", "ab"};
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Loading /home/alice/.olvanelauncher/mods/a.jar", "Loading <home>/.olvanelauncher/mods/a.jar"},
        {"cwd=/home/alice", "cwd=<home>"},
        {"other /home/alice2/x and /home/bob/.minecraft", "other /home/<user>/x and /home/<user>/.minecraft"},
        {"C:\\Users\\Bob\\AppData and /Users/carol/Library", "C:\\Users\\<user>\\AppData and /Users/<user>/Library"},
        {"[Render thread/INFO]: Setting user: Steve_2010", "[Render thread/INFO]: Setting user: <user>"},
        {"Setting user: SomeoneElse", "Setting user: <user>"},
        {"<STEVE_2010> hi, alice here; malice and alice_x stay", "<<user>> hi, <user> here; malice and alice_x stay"},
        {"ab is too short to be masked", "ab is too short to be masked"},
        // inside a path or a file name, wherever it stands
        {"Could not open /tmp/hsperfdata_alice/1234", "Could not open /tmp/hsperfdata_<user>/1234"},
        {"mods: alice-tools-1.0.jar, steve_2010_pack.zip, Alice.txt", "mods: <user>-tools-1.0.jar, <user>_pack.zip, <user>.txt"},
        {"at C:\\Games\\Alice\\run.bat", "at C:\\Games\\<user>\\run.bat"},
        {"(file:/opt/x/alice_cache/a.log)", "(file:/opt/x/<user>_cache/a.log)"},
        // never inside a longer word, in a path or not
        {"malice in net.alice_x and alicetools", "malice in net.alice_x and alicetools"},
        {"mods: aliceTools-1.0.jar, steve_2010s_pack.zip, C:\\Games\\malice\\run.bat",
         "mods: aliceTools-1.0.jar, steve_2010s_pack.zip, C:\\Games\\malice\\run.bat"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::auth::redactIdentity(c.in, homes, names), c.out) << c.in;
}

// The default profile name is a common word of game code: only where it
// stands alone is it the player.
TEST(RedactIdentity, ANameInsideALongerIdentifierStays) {
    const std::vector<std::string> names{"Player", "Иван"};
    const std::pair<std::string, std::string> cases[] = {
        {"at net.minecraft.server.level.ServerPlayer.tick(ServerPlayer.java:42)",
         "at net.minecraft.server.level.ServerPlayer.tick(ServerPlayer.java:42)"},
        {"mods/playeranimator-1.2.8.jar and LocalPlayerMixin.class", "mods/playeranimator-1.2.8.jar and LocalPlayerMixin.class"},
        {"Player joined; saves/Player/level.dat; Player.log", "<user> joined; saves/<user>/level.dat; <user>.log"},
        {"player-animation-lib-1.0.jar", "<user>-animation-lib-1.0.jar"},
        {"Ticking net.minecraft.world.entity.player.Player@6d06d69c.tick; bye, Player.",
         "Ticking net.minecraft.world.entity.player.Player@6d06d69c.tick; bye, <user>."},
        {"Иван и Иваново, /tmp/Иван/x.log, /tmp/Иваново/x.log", "<user> и Иваново, /tmp/<user>/x.log, /tmp/Иваново/x.log"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mc::auth::redactIdentity(in, {}, names), out) << in;
}

// A dotted name of code stays whole whatever precedes it (a class loader's
// "knot//", a module's name and "/"), for an OS user named like one of its
// parts; the same name as a folder or a file's part is still masked.
TEST(RedactIdentity, ADottedCodeNameStaysWholeWhateverPrecedesIt) {
    const struct {
        std::vector<std::string> names;
        std::string in, out;
    } cases[] = {
        {{"server"},
         "at knot//net.minecraft.server.MinecraftServer.runServer(MinecraftServer.java:42)",
         "at knot//net.minecraft.server.MinecraftServer.runServer(MinecraftServer.java:42)"},
        {{"server"}, "at net.minecraft.server.MinecraftServer.run", "at net.minecraft.server.MinecraftServer.run"},
        {{"mods"},
         "at MC-BOOTSTRAP/cpw.mods.modlauncher@10.0.9/cpw.mods.modlauncher.Launcher.main(Launcher.java:77)",
         "at MC-BOOTSTRAP/cpw.mods.modlauncher@10.0.9/cpw.mods.modlauncher.Launcher.main(Launcher.java:77)"},
        {{"mods"}, "cpw.mods.modlauncher and cpw.mods.bootstraplauncher/x", "cpw.mods.modlauncher and cpw.mods.bootstraplauncher/x"},
        {{"server"}, "/tmp/hsperfdata_server/4242 and /srv/server/run.sh",
         "/tmp/hsperfdata_<user>/4242 and /srv/<user>/run.sh"},
        {{"mods"}, "mods-tools-1.0.jar", "<user>-tools-1.0.jar"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::auth::redactIdentity(c.in, {}, c.names), c.out) << c.in;
}

// Where the machine and its games are: addresses, server hosts and folders
// outside the home and data folders; code, versions and times stay.
TEST(RedactPlaces, AddressesHostsAndFoldersAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"Connecting to 192.168.1.20, 25565", "Connecting to <ip>, 25565"},
        {"[Netty Client IO #1] /10.0.0.5:25565 timed out", "[Netty Client IO #1] /<ip>:25565 timed out"},
        {"joined [2001:db8::7]:25565 via fe80::1%eth0", "joined [<ip>]:25565 via <ip>%eth0"},
        {"server 2001:0db8:0000:0000:0000:ff00:0042:8329 up, ::1 too", "server <ip> up, <ip> too"},
        {"Connecting to mc.hypixel.net, 25565", "Connecting to <host>, 25565"},
        {"play.example.ru:25565 refused; mc.example.net/203.0.113.9:25565", "<host>:25565 refused; <host>/<ip>:25565"},
        {"Loading /srv/games/mods/sodium.jar", "Loading <path>/sodium.jar"},
        {"(file:/opt/x/a.log) and cwd C:\\Games\\mc\\run.bat", "(file:<path>/a.log) and cwd <path>\\run.bat"},
        {"\"/mnt/disk/olvane\"", "\"<path>/olvane\""},
        // hosts in any case; a word-like domain where a host stands
        {"Connecting to play.example.LOCAL, 25565", "Connecting to <host>, 25565"},
        {"kicked by MC.Example.NET and Server address: lan-box.local", "kicked by <host> and Server address: <host>"},
        {"lost play.example.online/10.0.0.5:25565", "lost <host>/<ip>:25565"},
        {"java.net.UnknownHostException: play.example.online", "java.net.UnknownHostException: <host>"},
        {"Connecting to пример.рф, 25565 or xn--e1afmkfd.xn--p1ai", "Connecting to <host>, 25565 or <host>"},
        // four numbers where an address stands
        {R"({"ip": "203.0.113.9"} server-ip=10.0.0.5)", R"({"ip": "<ip>"} server-ip=<ip>)"},
        {"GET http://203.0.113.9/pack.zip; Local IP 10.0.0.5", "GET http://<ip>/pack.zip; Local IP <ip>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mc::auth::redactPlaces(in), out) << in;
    for (const std::string line : {
             "[12:34:56] [Render thread/INFO]: Version 1.20.1, forge 47.2.0",
             "at knot//net.minecraft.server.MinecraftServer.run(MinecraftServer.java:42)",
             "at MC-BOOTSTRAP/cpw.mods.modlauncher@10.0.9/cpw.mods.modlauncher.Launcher.main(Launcher.java:77)",
             "at java.base/java.lang.Thread.run(Thread.java:833)",
             "mods: sodium-1.2.3.4.jar, fabric.mod.json, mixins.json and Foo::bar",
             "<home>/.olvanelauncher/logs/latest.log and <data>/instances/x/mods/a.jar",
             "Time: 12:00:00.123, 1/2 done, and/or",
             // four numbers elsewhere are a version
             "UCHIJAAAA\tmobmod{2.1.0.12} [Mob Mod] (mobmod-2.1.0.12.jar)",
             "mobmod-3.0.1.4.jar |Mob Mod |mobmod |3.0.1.4 |DONE",
             "at TRANSFORMER/mobmod@3.0.1.4/com.example.MobMod.tick(MobMod.java:42)",
             "libraries/org/ow2/asm/asm/9.6.0.1/asm-9.6.0.1.jar",
             "Backend: LWJGL version 3.3.1; GL version 4.6 (Core Profile) Mesa 23.1.1.1",
             // words of code and of the game's texts; the game's and the mod sites' hosts
             "menu.online, mco.account.privacy.info, Level.INFO, Locale.US, README.md and java.io",
             "https://modrinth.com/mod/sodium and https://www.curseforge.com/minecraft/mc-mods/jei",
             "Connecting to sessionserver.mojang.com, 443",
         })
        EXPECT_EQ(mc::auth::redactPlaces(line), line);
}

// Known secrets, whatever their length: a short one only as a word of its own.
TEST(RedactKnown, ShortSecretsAreMaskedAsWords) {
    const std::vector<std::string> secrets{"longsecretvalue1", "ab1c", ""};
    EXPECT_EQ(mc::auth::redactKnown("key ab1c, ab1cd and xab1c; longsecretvalue1x", secrets),
              "key ***, ab1cd and xab1c; ***x");
}

} // namespace
