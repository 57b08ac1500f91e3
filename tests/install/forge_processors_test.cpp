// Installer processors run directly: template substitution, client-side
// selection, skipping by outputs, and the failures before and after a run.

#include <cctype>

#include <gtest/gtest.h>

#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/paths.h"
#include "install/forge_processors.h"
#include "install/mod_loaders.h"
#include "support/test_env.h"
#include "install_test_util.h"
#include "support/loader_fixtures.h"

namespace mc {
namespace {

using mc::test::errorOf;

using loaders::DataMap;
using nlohmann::json;
namespace fs = std::filesystem;

// Each row pairs a template with the text substituteData must make of it. The two calls after the
// table cover coordinates that are refused with an exception instead.
TEST(ProcessorTemplates, Substitution) {
    test::TempDataDir dir;
    // Q holds text that is itself a placeholder, so the {Q} row tells a single pass, which gives
    // {A}, from a repeated one, which would give 1.
    const DataMap data = {{"ROOT", "/data"}, {"A", "1"}, {"B", "2"}, {"SIDE", "client"}, {"Q", "{A}"}};
    const std::string lib = util::pathToUtf8(paths::librariesDir());
    // Unknown keys and unclosed braces stay as written, and the first closing brace ends a key, so
    // {SIDE}} leaves one brace behind. Quotes are stripped at the two ends and kept inside.
    const std::pair<std::string, std::string> cases[] = {
        {"{ROOT}/x", "/data/x"},
        {"{UNKNOWN}", "{UNKNOWN}"},
        {"'quoted'", "quoted"},
        {"a'b", "a'b"},
        {"{A}{B}", "12"},
        {"{SIDE}}", "client}"},
        {"x{SIDE", "x{SIDE"},
        {"{", "{"},
        {"'", ""},
        {"'a'b'", "a'b"},
        {"{Q}", "{A}"},  // inserted values are not scanned again
        {"[net.fixture:m:1.0:mappings@txt]", lib + "/net/fixture/m/1.0/m-1.0-mappings.txt"},
        {"x[g:a:1]", "x[g:a:1]"},  // brackets count only around the whole template
        {"", ""},
    };
    for (const auto& [tmpl, expected] : cases) EXPECT_EQ(loaders::substituteData(data, tmpl), expected) << tmpl;
    // Empty brackets give an empty coordinate, which is why the message ends in a space.
    EXPECT_EQ(errorOf([&] { loaders::substituteData(data, "[]"); }), "Некорректная координата ");
    EXPECT_EQ(errorOf([&] { loaders::substituteData(data, "[g:a:../../x]"); }), "Некорректная координата g:a:../../x");
}

// Puts the fixture jars where their Maven coordinates point, then runs processors with a counting
// Java getter and a recorder for progress texts. Processors that really started are counted
// separately, through the log file they append to.
class Processors : public ::testing::Test {
protected:
    test::NestedDataDir dir;
    int javaCalls = 0;
    std::vector<std::string> progressTexts;
    DataMap data;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so machines without a JDK report
        // a skip and no failure.
        if (!test::javaToolsAvailable() || test::systemJava().empty()) GTEST_SKIP() << "no JDK";
        const auto& jars = test::LoaderFixtures::processorJars();
        test::writeTextFile(loaders::mavenPath("net.fixture:proc-b:1.0"), jars.procB);
        test::writeTextFile(loaders::mavenPath("net.fixture:helper:1.0"), jars.helper);
        data = {{"SIDE", "client"}, {"ROOT", util::pathToUtf8(paths::dataDir())}};
    }

    // The getter keeps a pointer to the fixture, so it must not outlive the test object. It counts
    // requests for Java, not processes started.
    loaders::JavaGetter java() {
        return [this] {
            ++javaCalls;
            return java::Installation{test::systemJava(), test::systemJava(), 17, "17", "custom"};
        };
    }

    void run(const json& processors, const CancelToken* cancel = nullptr) {
        loaders::runProcessors(
            processors, data, java(), "NeoForge",
            [this](const std::string& text, float) { progressTexts.push_back(text); }, cancel);
    }

    // A log that does not exist yet reads as empty text, so "" means that no processor has run.
    std::string runs() const { return util::readFile(paths::dataDir() / "processor-runs.log").value_or(""); }

    // The outputs map file templates to expected SHA-1 templates, and they decide whether the
    // processor may be skipped. Pass an empty object to force a run.
    static json procB(const std::string& out, json outputs) {
        return {{"jar", "net.fixture:proc-b:1.0"},
                {"classpath", json::array({"net.fixture:helper:1.0"})},
                {"args", json::array({"--output", out, "--side", "{SIDE}", "--log", "{ROOT}/processor-runs.log"})},
                {"outputs", std::move(outputs)}};
    }
};

TEST_F(Processors, ProcessorsWithValidOutputsAreSkippedWithoutJava) {
    const std::string content = "mappings for client\n";
    std::string sha = hash::sha1Hex(content);
    for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // any case matches
    const fs::path out = paths::dataDir() / "out" / "m.txt";
    // The hash is wrapped in quotes because it goes through the template rules as a literal. The
    // second entry is for the server and its jar is nowhere on disk, so the run would fail if it
    // were not filtered out by side.
    const json processors = json::array({
        procB("{ROOT}/out/m.txt", {{"{ROOT}/out/m.txt", "'" + sha + "'"}}),
        {{"sides", json::array({"server"})}, {"jar", "net.fixture:missing:1.0"}},
    });

    test::writeTextFile(out, content);
    run(processors);
    EXPECT_EQ(javaCalls, 0);
    EXPECT_TRUE(progressTexts.empty());
    EXPECT_EQ(runs(), "");

    // damaged output: the processor runs again and repairs it
    test::writeTextFile(out, "stale");
    run(processors);
    EXPECT_EQ(javaCalls, 1);
    EXPECT_EQ(runs(), "proc-b\n");
    EXPECT_EQ(util::readFile(out).value_or(""), content);
    // The count is 1/1 although the list has two entries: the server one is left out of the total.
    EXPECT_EQ(progressTexts, std::vector<std::string>{"Установка NeoForge: proc-b (1/1)"});

    // an empty "outputs" always runs; Java is asked once per call
    javaCalls = 0;
    run(json::array({procB("{ROOT}/out/a.txt", json::object()), procB("{ROOT}/out/b.txt", json::object())}));
    EXPECT_EQ(javaCalls, 1);
    // One line comes from the repair above and two from this call.
    EXPECT_EQ(runs(), "proc-b\nproc-b\nproc-b\n");
}

// Each case breaks one condition and compares the whole message. The cases share one data folder,
// so what one of them removes has to be put back for the next.
TEST_F(Processors, FailuresBeforeAndAfterTheRun) {
    // a program without Main-Class, or without a file at all
    EXPECT_EQ(errorOf([&] {
                  run(json::array({{{"jar", "net.fixture:helper:1.0"}}}));
              }),
              "Не найден Main-Class в net.fixture:helper:1.0");
    // a library removed since it was installed is named, not a class Java cannot find
    EXPECT_EQ(errorOf([&] {
                  run(json::array({{{"jar", "net.fixture:nothing:1.0"}}}));
              }),
              "Библиотека «nothing-1.0.jar» удалена или переименована во время установки NeoForge");
    // The helper is on the classpath of proc-b and is not its main jar, so this shows that
    // classpath entries are checked for existence too.
    fs::remove(loaders::mavenPath("net.fixture:helper:1.0"));
    EXPECT_EQ(errorOf([&] { run(json::array({procB("{ROOT}/x", json::object())})); }),
              "Библиотека «helper-1.0.jar» удалена или переименована во время установки NeoForge");
    test::writeTextFile(loaders::mavenPath("net.fixture:helper:1.0"), test::LoaderFixtures::processorJars().helper);
    json badClasspath = procB("{ROOT}/x", json::object());
    badClasspath["classpath"] = json::array({"not-a-coordinate"});
    EXPECT_EQ(errorOf([&] { run(json::array({badClasspath})); }), "Некорректная координата not-a-coordinate");

    // the output announced is not what the program wrote
    EXPECT_EQ(errorOf([&] {
                  // Forty letters have the length of a SHA-1 but do not match what the program
                  // writes, so the failure comes after the run.
                  run(json::array({procB("{ROOT}/out/m.txt", {{"{ROOT}/out/m.txt", std::string(40, 'a')}})}));
              }),
              "Установщик NeoForge создал неверный файл m.txt");

    // Java cannot be had, or the job was cancelled: nothing starts
    const std::string before = runs();
    // Calls runProcessors directly because run() hands over a getter that succeeds. The getter's
    // own exception must arrive unchanged.
    EXPECT_EQ(errorOf([&] {
                  loaders::runProcessors(
                      json::array({procB("{ROOT}/y", json::object())}), data,
                      []() -> java::Installation { throw std::runtime_error("no java"); }, "Forge",
                      [](const std::string&, float) {}, nullptr);
              }),
              "no java");
    CancelToken cancel;
    cancel.cancelled = true;
    EXPECT_THROW(run(json::array({procB("{ROOT}/y", json::object())}), &cancel), CancelledError);
    // Earlier cases may have left lines in the log, so it is compared with its state before these
    // two calls and not with empty text.
    EXPECT_EQ(runs(), before);
}

} // namespace
} // namespace mc
