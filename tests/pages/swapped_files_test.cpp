// Every reader of a file the user (or anyone) can swap, against a FIFO with no
// writer, a link to /dev/zero, a unix socket and a folder in the file's place:
// each is refused at once, with the Russian text where the road has one, and a
// regular file or a link to one is still read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "accounts/accounts_test_util.h"
#include "accounts/profile_store.h"
#include "core/archive/zip.h"
#include "core/base/user_message.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/settings.h"
#include "instances/servers_dat.h"
#include "instances/worlds.h"
#include "launch/launch_game.h"
#include "launch/options_file.h"
#include "mods/archive_meta.h"
#include "online/backend_skins.h"
#include "online/skin_cache.h"
#include "pages/crashes_model.h"
#include "support/skin_images.h"
#include "support/special_files.h"
#include "support/test_env.h"
#include "ui/images.h"

namespace mc {
namespace {

namespace fs = std::filesystem;

// What a reader made of the file: read, or refused with what the user is told
// ("" where the road has no text of its own).
struct Outcome {
    bool read = false;
    std::string told;
};
// Carries no text, since nothing is told to the user about a file that was read.
Outcome readOk() { return {true, {}}; }
Outcome refused(std::string told = {}) { return {false, std::move(told)}; }

// One way the program reads a file. makeGood writes content that this way accepts, and read runs
// it and turns its own kind of result into an Outcome, so one loop can check them all.
struct Reader {
    std::string name;
    // More than a label: the server list and options readers are given only the folder and find
    // the file by its fixed name, and the refusal texts are compared with this name in them.
    std::string fileName;
    bool tells = false;  // the road carries a text that names the file
    std::function<void(const fs::path&)> makeGood;
    std::function<Outcome(const fs::path&)> read;
};

// One image serves both the skin readers and the picture picker.
std::string skinPng() { return test::encodePng(test::Rgba(64, 64)); }

// Returns the archive as bytes, because its folder is removed when the function ends. Readers keep
// the bytes and write them wherever a case needs the file. finish has to come before the reading,
// and an archive that cannot be read back gives an empty string.
std::string zipOf(const std::string& entry, const std::string& bytes) {
    test::TempDir dir;
    ZipWriter w;
    EXPECT_TRUE(w.open(dir / "a.zip"));
    EXPECT_TRUE(w.addBytes(entry, bytes));
    EXPECT_TRUE(w.finish());
    return util::readFile(dir / "a.zip").value_or("");
}

void writeBytes(const fs::path& p, const std::string& bytes) { test::writeTextFile(p, bytes); }

std::string nameOf(const fs::path& p) { return util::pathToUtf8(p.filename()); }

// The error code is looked at only when there is no digest; it then goes into the text together
// with the file's name.
Outcome byDigest(const std::optional<std::string>& digest, const std::error_code& why, const fs::path& p) {
    return digest ? readOk() : refused(unreadFileText(nameOf(p), why));
}

// Builds the table that the test runs against each special file. The lambdas are called after this
// function has returned, so they copy the archives they capture.
std::vector<Reader> readers() {
    std::vector<Reader> list;
    // The content matters to two readers: the crash report must give back exactly this line, and
    // the launch options must change its language. The hashes and the plain readers take any
    // bytes.
    auto text = [](const fs::path& p) { writeBytes(p, "lang:ru_ru\n"); };
    list.push_back({"readFileChecked", "profiles.json", false, text, [](const fs::path& p) {
                        return util::readFileChecked(p).read() ? readOk() : refused();
                    }});
    list.push_back({"MappedFile", "font.ttf", false, text, [](const fs::path& p) {
                        const util::MappedFile m(p);
                        return m.view() ? readOk() : refused();
                    }});
    list.push_back({"sha1File", "client.jar", true, text, [](const fs::path& p) {
                        std::error_code why;
                        const auto d = hash::sha1File(p, &why);
                        return byDigest(d, why, p);
                    }});
    list.push_back({"sha256File", "skin.png", true, text, [](const fs::path& p) {
                        std::error_code why;
                        const auto d = hash::sha256File(p, &why);
                        return byDigest(d, why, p);
                    }});
    // No reason comes back from this call, so only the refusal itself can be checked.
    list.push_back({"curseFingerprintFile", "mod.jar", false, text, [](const fs::path& p) {
                        return hash::curseFingerprintFile(p) ? readOk() : refused();
                    }});
    // The id "sodium" is what the mod scan reader looks for later; the plain archive reader uses
    // the same bytes.
    const std::string jar = zipOf("fabric.mod.json", R"({"id":"sodium","name":"Sodium","version":"1.0"})");
    list.push_back({"ZipReader", "pack.zip", true, [jar](const fs::path& p) { writeBytes(p, jar); },
                    [](const fs::path& p) {
                        ZipReader zip;
                        return zip.open(p) ? readOk() : refused(unreadFileText(nameOf(p), zip.openError()));
                    }});
    // The world sits in a folder of its own inside the archive, and the import is expected to
    // return exactly one world for it.
    const std::string world = zipOf("Мир/level.dat", "not parsed on import");
    list.push_back({"world import", "world.zip", true, [world](const fs::path& p) { writeBytes(p, world); },
                    [](const fs::path& p) {
                        // Placed beside the file in the case's temporary folder, so no imported
                        // world is carried over to the next case.
                        const fs::path game = p.parent_path() / "game";
                        fs::create_directories(game);
                        try {
                            return saves::importArchive(game, p, nullptr).size() == 1 ? readOk() : refused();
                        } catch (const std::exception&) {
                            // A refusal arrives as an exception. The text is made inside the
                            // handler because std::current_exception gives the exception only
                            // while it is being handled.
                            return refused(userMessage(std::current_exception()));
                        }
                    }});
    list.push_back({"mod scan row", "sodium.jar", true, [jar](const fs::path& p) { writeBytes(p, jar); },
                    [](const fs::path& p) {
                        mods::LocalFile rec;
                        rec.fileName = nameOf(p);
                        rec.path = p;
                        // The cache starts empty, so the record can only be filled from the file
                        // itself.
                        nlohmann::json cache = nlohmann::json::object();
                        std::mutex mutex;
                        bool changed = false;
                        mods::readArchiveMeta(rec, cache, mutex, changed, rec.fileName);
                        // All three are needed: no complaint, a hash, and the id from inside the
                        // archive. Together they show that the file was both hashed and opened as
                        // an archive.
                        if (rec.unreadable.empty() && !rec.sha1.empty() && rec.modId == "sodium") return readOk();
                        return refused(rec.unreadable);
                    }});
    list.push_back({"skin picked", "skin.png", true, [](const fs::path& p) { writeBytes(p, skinPng()); },
                    [](const fs::path& p) {
                        // An empty string means that the file was accepted.
                        const std::string problem = skin::validateSkinFile(p);
                        return problem.empty() ? readOk() : refused(problem);
                    }});
    list.push_back({"skin upload at launch", "skin.png", true, [](const fs::path& p) { writeBytes(p, skinPng()); },
                    [](const fs::path& p) {
                        Profile profile;
                        profile.name = "Steve";
                        profile.skin = util::pathToUtf8(p);
                        // The upload is given only a profile id, so the profile has to be stored
                        // first; the returned copy carries the id to use.
                        profile = ProfileStore::instance().upsert(profile);
                        const backend::SkinResult r = backend::uploadSkin(profile.id, false);
                        // read and hashed: what stops it then is the missing network account
                        if (r.error.starts_with("Войдите в аккаунт сети")) return readOk();
                        // Any other error counts as a refusal, so a good file that stops for
                        // another reason fails the test and shows its text.
                        return refused(r.error);
                    }});
    list.push_back({"skin at launch", "skin.png", true, [](const fs::path& p) { writeBytes(p, skinPng()); },
                    [](const fs::path& p) {
                        Profile profile;
                        profile.name = "Steve";
                        profile.skin = util::pathToUtf8(p);
                        profile = ProfileStore::instance().upsert(profile);
                        const fs::path game = p.parent_path() / "game";
                        // the launch goes on without the skin, saying why
                        const test::JobOutcome job =
                            test::jobOutcomeOf([&] { syncOfflineSkin(profile, "Steve", game, {}); });
                        // Checked for refused files too: a skin that cannot be read must not
                        // change how the job ends.
                        EXPECT_EQ(job.state, 1) << job.message;
                        const std::string prefix = "Скин не подключён: ";
                        // The fixed start is cut off so that the rest can be compared word for
                        // word with the refusal text.
                        if (job.message.starts_with(prefix)) return refused(job.message.substr(prefix.size()));
                        // A missing complaint is not enough: the resource pack must really have
                        // been written. The game folder is new for each case, so the file cannot
                        // stem from an earlier one.
                        return fs::exists(game / "resourcepacks" / "Olvane_Skins" / "pack.mcmeta") ? readOk()
                                                                                                   : refused(job.message);
                    }});
    list.push_back({"image picked", "icon.png", true, [](const fs::path& p) { writeBytes(p, skinPng()); },
                    [](const fs::path& p) {
                        const std::string problem = ui::imageFileProblem(p);
                        return problem.empty() ? readOk() : refused(problem);
                    }});
    list.push_back({"crash report", "crash-2026.txt", true, text, [](const fs::path& p) {
                        auto d = std::make_shared<pages::crashes::Diag>();
                        pages::crashes::readReport(d, p);
                        // The report and the refusal text both land in the log field, so only an
                        // exact match with the written line counts as read.
                        return d->log == "lang:ru_ru\n" ? readOk() : refused(d->log);
                    }});
    // The good file is made by the program's own writer and holds one server, which is the count
    // the list reader expects.
    auto servers = [](const fs::path& p) {
        EXPECT_TRUE(addServerToServersDat(p.parent_path(), "Сервер", "mc.example.org", ""));
    };
    list.push_back({"server list read", "servers.dat", false, servers, [](const fs::path& p) {
                        return readServersDat(p.parent_path()).size() == 1 ? readOk() : refused();
                    }});
    // Adding needs the existing list first, so this covers a reader that would also write to the
    // same path.
    list.push_back({"server added", "servers.dat", false, servers, [](const fs::path& p) {
                        return addServerToServersDat(p.parent_path(), "Другой", "other.example.org", "") ? readOk()
                                                                                                         : refused();
                    }});
    list.push_back({"options at launch", "options.txt", false, text, [](const fs::path& p) {
                        // Nothing is returned here, so the result is judged by the file: it starts
                        // with ru_ru and must hold en_us afterwards.
                        writeOnboardingOptions(p.parent_path(), "en_us", true);
                        // never written over: what stood there stands
                        const auto now = util::readFile(p);
                        // A special file gives no content here, and a file still at ru_ru was not
                        // updated; both count as refused.
                        return now && now->find("lang:en_us") != std::string::npos ? readOk() : refused();
                    }});
    return list;
}

// What stands at p, told by kind, and what a link there names.
std::string standing(const fs::path& p) {
    struct stat st {};
    // lstat describes a link itself, where stat would follow it and describe /dev/zero instead.
    if (::lstat(p.c_str(), &st) != 0) return "nothing";
    // Only the file type bits are kept, so a change of permissions or size goes unnoticed, while a
    // FIFO or link replaced by a regular file gives a different string.
    std::string s = std::to_string(st.st_mode & S_IFMT);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) s += " -> " + fs::read_symlink(p, ec).string();
    return s;
}

TEST(SwappedFiles, EveryReaderRefusesWhatIsNoRegularFileAndReadsWhatIs) {
    test::TempDataDir data;
    accounts_test::ConfigHome config;
    // The settings and the profile store are shared by the whole process. They are loaded once the
    // test's folders exist and before the skin readers save profiles.
    Settings::instance().load(data / "launcher_settings.json");
    ProfileStore::instance().load();
    struct stat zero {};
    // The device number is kept to be compared after all readers have run.
    ASSERT_EQ(::stat("/dev/zero", &zero), 0);

    for (const Reader& reader : readers()) {
        for (const auto& special : test::specialFiles()) {
            SCOPED_TRACE(reader.name + " × " + special.kind);
            test::TempDir dir;
            const fs::path p = dir / reader.fileName;
            special.make(p);
            // Taken after the special file is made and before the reader runs, so a difference
            // later is the reader's doing.
            const std::string before = standing(p);
            Outcome out;
            // Opening a FIFO for reading can wait forever for a writer, and /dev/zero has no end.
            // The time limit turns such a hang into a failure, and the test stops there because
            // out has no meaning until the reader returns.
            ASSERT_TRUE(test::returnsInTime([&] { out = reader.read(p); }, p)) << "blocked";
            EXPECT_FALSE(out.read);
            if (reader.tells) {
                // The whole text has to match, with the bare file name in it and not the path.
                EXPECT_EQ(out.told, notRegularFileText(reader.fileName));
            }
            EXPECT_EQ(standing(p), before) << "what stood there was replaced";
        }
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(reader.name + (linked ? " × link to a regular file" : " × regular file"));
            test::TempDir dir;
            const fs::path p = dir / reader.fileName;
            if (linked) {
                // The real file keeps the same name in a subfolder, so a reader that goes by name
                // or extension meets the same one at both ends of the link.
                fs::create_directory(dir / "real");
                reader.makeGood(dir / "real" / reader.fileName);
                fs::create_symlink(dir / "real" / reader.fileName, p);
            } else {
                reader.makeGood(p);
            }
            Outcome out;
            ASSERT_TRUE(test::returnsInTime([&] { out = reader.read(p); }, p)) << "blocked";
            EXPECT_TRUE(out.read) << out.told;
        }
    }
    // a link to /dev/zero is never followed by a write
    struct stat after {};
    // A regular file moved onto /dev/zero would fail the character device check, and another
    // device put there would differ in its number.
    ASSERT_EQ(::stat("/dev/zero", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, zero.st_rdev);
}

} // namespace
} // namespace mc
