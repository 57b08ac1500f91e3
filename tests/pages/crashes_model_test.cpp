// The crash page's diagnosis off the UI thread: the mods folder of a report,
// the mod list, the analysis worker and the chat worker against a fake
// language-model service on 127.0.0.1.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/files/paths.h"
#include "core/files/settings.h"
#include "instances/instance_store.h"
#include "launch/launch_test_util.h"
#include "online/ai_key.h"
#include "pages/crashes_model.h"
#include "support/fake_llm.h"
#include "support/test_env.h"

namespace mc::pages::crashes {
namespace {

namespace fs = std::filesystem;
using test::FakeLlm;

// Runs the crash diagnosis without a page: a shared Diag record is claimed by beginAnalysis or
// beginQuestion, filled by analyze or answer, and read through snapshot. The tests call the
// workers directly on their own thread, so a snapshot taken right after the call already has the
// result. A claim has to be followed by its worker, since further claims are refused until then.
// Requests go to the fake service, which replies from a script and keeps what it received for
// lastMessages.
class CrashesModel : public ::testing::Test {
protected:
    test::LaunchEnv data;
    FakeLlm llm;

    void SetUp() override {
        // The service address and the model list are read from the settings, so both are set
        // before a test can send anything.
        Settings::instance().set<std::string>("ai_free_url", llm.freeUrl());
        Settings::instance().set<std::string>("ai_free_models", "m1");
    }
    // The conversation the fake service received last.
    nlohmann::json lastMessages() const {
        const auto reqs = llm.requests(FakeLlm::kFreePath);
        // Null when nothing was sent, so a caller's check fails instead of reading from an empty
        // list.
        if (reqs.empty()) return nullptr;
        return nlohmann::json::parse(reqs.back().body).at("messages");
    }
};

TEST_F(CrashesModel, ModsFolderOfAReport) {
    Instance a;
    a.id = "pack-1";
    a.name = "Пак";
    Instance b;
    b.id = "Другой";
    b.name = "Сборка Б";
    const std::vector<Instance> all = {a, b};
    auto report = [](std::string name, std::string id) {
        CrashReport r;
        r.instanceName = std::move(name);
        r.instanceId = std::move(id);
        return r;
    };
    const fs::path inst = paths::instancesDir();
    // An id in the report wins over the name, even though no instance in the list has that id.
    EXPECT_EQ(modsDirFor(report("Пак", "own-id"), all), inst / "own-id" / "mods");
    // Without an id the name is looked up, and the folder is named after the id found: "Пак" leads
    // to pack-1.
    EXPECT_EQ(modsDirFor(report("Пак", ""), all), inst / "pack-1" / "mods");
    EXPECT_EQ(modsDirFor(report("Другой", ""), all), inst / "Другой" / "mods") << "the name may be an id";
    EXPECT_EQ(modsDirFor(report("Vanilla", ""), all), paths::dataDir() / "mods");
    // an id read from the report's text never leads out of the instances folder
    EXPECT_EQ(modsDirFor(report("Пак", "../../etc"), all), inst / "pack-1" / "mods");
    // Here the id is refused and the name is unknown too, so the shared mods folder is left.
    EXPECT_EQ(modsDirFor(report("Нет такой", ".."), all), paths::dataDir() / "mods");

    EXPECT_TRUE(staysInLogs("Пак/crash-1.txt"));
    EXPECT_FALSE(staysInLogs("../launcher_settings.json"));
    // The first ".." only undoes "Пак"; the second one climbs out of the logs folder.
    EXPECT_FALSE(staysInLogs("Пак/../../x.txt"));
    EXPECT_FALSE(staysInLogs("/etc/passwd"));
    EXPECT_FALSE(staysInLogs(""));
    EXPECT_EQ(modFileTarget("/m", "a.jar"), fs::path("/m/a.jar"));
    // An empty path is the refusal: a file name that leaves the mods folder gives no target to
    // delete.
    EXPECT_EQ(modFileTarget("/m", "../a.jar"), fs::path());
}

TEST_F(CrashesModel, ModListKeepsJarFilesOnly) {
    const fs::path mods = data.path() / "mods";
    for (const char* f : {"a.jar", "B.JAR", "c.jar.disabled", "notes.txt"}) test::writeTextFile(mods / f, "x");
    // A folder with a jar name is not a mod file, so the extension alone does not decide.
    fs::create_directories(mods / "folder.jar");
    auto names = modFiles(mods);
    // Directory order is unspecified. The sort is by bytes, which puts the capital B before the
    // small a.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.JAR", "a.jar"}));
    EXPECT_TRUE(modFiles(data.path() / "none").empty());
}

TEST_F(CrashesModel, AnalysisLeavesTheRecommendationAndTheChatContext) {
    // a report longer than the excerpt, cut inside a two-byte character
    std::string body = "Description: Stand-in crash\n";
    while (body.size() < 7001) body += "ж";
    body += "\nсекрет-ключ: profile-token-123456\n";
    const fs::path report = paths::logsDir() / "Пак" / "crash-1.txt";
    test::writeTextFile(report, body);
    test::writeTextFile(data.path() / "mods" / "bad.jar", "x");
    // The same value stands in the report's last line and must not leave the machine.
    Settings::instance().set<std::string>("profile_token", "profile-token-123456");
    // The three labelled lines of the reply become the cause, the solution and the file to delete.
    llm.scriptFree({FakeLlm::chat("Причина: мод bad\nРешение: удалить его\nУдалить файл: bad.jar")});

    auto d = std::make_shared<Diag>();
    // Claims the record before the worker runs; a second claim fails until the analysis has ended.
    ASSERT_TRUE(beginAnalysis(*d));
    EXPECT_FALSE(beginAnalysis(*d)) << "one analysis at a time";
    analyze(d, report, data.path() / "mods");

    const Snapshot s = snapshot(*d);
    EXPECT_FALSE(s.analyzing);
    EXPECT_EQ(s.error, "");
    ASSERT_TRUE(s.analysis);
    EXPECT_EQ(s.analysis->cause, "мод bad");
    EXPECT_EQ(s.analysis->solution, "удалить его");
    EXPECT_EQ(s.analysis->fileToDelete, "bad.jar");
    ASSERT_EQ(s.chat.size(), 3u);
    EXPECT_EQ(s.chat[0].role, "system");
    EXPECT_EQ(s.chat[0].content, kChatSystem);
    EXPECT_EQ(s.chat[1].role, "user");
    const std::string prefix = "Вот фрагмент краш-лога:\n";
    ASSERT_TRUE(util::startsWith(s.chat[1].content, prefix));
    const std::string excerpt = s.chat[1].content.substr(prefix.size());
    EXPECT_TRUE(util::isValidUtf8(excerpt));
    // Cutting at a character boundary can cost one byte here, as the letters around the cut take
    // two.
    EXPECT_GE(excerpt.size(), kChatExcerptBytes - 1);
    EXPECT_LE(excerpt.size(), kChatExcerptBytes);
    EXPECT_EQ(excerpt.find("profile-token-123456"), std::string::npos) << "no credential goes to the service";
    EXPECT_NE(excerpt.find("секрет-ключ: ***"), std::string::npos);
    EXPECT_EQ(s.chat[2].role, "assistant");
    EXPECT_EQ(s.chat[2].content, s.analysis->reply);
    // the service heard of the mod files
    EXPECT_NE(lastMessages().dump().find("bad.jar"), std::string::npos);

    // a new analysis starts from nothing; a report gone ends in its error
    fs::remove(report);
    ASSERT_TRUE(beginAnalysis(*d));
    // The claim itself drops the old result and chat, before the worker has done anything.
    EXPECT_FALSE(snapshot(*d).analysis);
    EXPECT_TRUE(snapshot(*d).chat.empty());
    analyze(d, report, data.path() / "mods");
    const Snapshot failed = snapshot(*d);
    // A failed run also gives up the claim, or no later analysis could start.
    EXPECT_FALSE(failed.analyzing);
    EXPECT_EQ(failed.error, "Лог-файл не найден");
    EXPECT_FALSE(failed.analysis);
    EXPECT_TRUE(failed.chat.empty());
}

TEST_F(CrashesModel, ChatSendsTheWholeConversationAndKeepsErrorsInIt) {
    auto d = std::make_shared<Diag>();
    EXPECT_FALSE(beginQuestion(*d, "Почему?")) << "no chat before an analysis";
    // The context and the analysis are filled in by hand, which spares this test a first request.
    d->chat = chatContext("Description: x\n", "Причина: y");
    d->analysis = ai::CrashAnalysis{"Причина: y", "y", "", ""};
    EXPECT_FALSE(beginQuestion(*d, "  \t ")) << "blanks send nothing";

    llm.scriptFree({FakeLlm::chat("Потому что.")});
    auto sent = beginQuestion(*d, "  Почему?  ");
    ASSERT_TRUE(sent);
    EXPECT_FALSE(beginQuestion(*d, "Ещё?")) << "one pending question";
    // Three messages of context and the trimmed question make four; the reply then becomes the
    // fifth.
    ASSERT_EQ(sent->size(), 4u);
    EXPECT_EQ(sent->back().content, "Почему?");
    answer(d, *sent);
    Snapshot s = snapshot(*d);
    EXPECT_FALSE(s.asking);
    ASSERT_EQ(s.chat.size(), 5u);
    EXPECT_EQ(s.chat[4].role, "assistant");
    EXPECT_EQ(s.chat[4].content, "Потому что.");
    const nlohmann::json messages = lastMessages();
    // The service gets the context again with the question, since the conversation is kept on this
    // side.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[3]["content"], "Почему?");

    llm.scriptFree({FakeLlm::status(500, "down")});
    sent = beginQuestion(*d, "А теперь?");
    ASSERT_TRUE(sent);
    answer(d, *sent);
    s = snapshot(*d);
    // Five messages, the new question and the failure make seven: the error takes the place of the
    // reply.
    ASSERT_EQ(s.chat.size(), 7u);
    EXPECT_TRUE(util::startsWith(s.chat[6].content, "⚠ ")) << s.chat[6].content;
    EXPECT_TRUE(beginQuestion(*d, "И ещё?")) << "the conversation goes on";
}

TEST_F(CrashesModel, ServiceNamedByTheSettings) {
    auto& s = Settings::instance();
    // Each step below changes one setting on top of the earlier ones, so their order matters.
    EXPECT_EQ(aiServiceText(), "бесплатную модель (Pollinations)");
    s.set<bool>("olvane_ai_use_free", false);
    EXPECT_EQ(aiServiceText(), "бесплатную модель (Pollinations)") << "no key: the free service anyway";
    ai::setApiKey("sk-test-key-1");
    EXPECT_EQ(aiServiceText(), "Gemini с вашим ключом");
    s.set<bool>("olvane_ai_use_deepseek", true);
    EXPECT_EQ(aiServiceText(), "DeepSeek с вашим ключом");
    // The free choice wins over both the stored key and the DeepSeek switch.
    s.set<bool>("olvane_ai_use_free", true);
    EXPECT_EQ(aiServiceText(), "бесплатную модель (Pollinations)");
    EXPECT_STREQ(analysisButtonLabel(false, false), "Анализировать через ИИ");
    EXPECT_STREQ(analysisButtonLabel(false, true), "Проанализировать заново");
    // The first argument is checked before the second: while an analysis runs, an earlier result
    // does not change the label.
    EXPECT_STREQ(analysisButtonLabel(true, true), "Анализ…");
}

} // namespace
} // namespace mc::pages::crashes
