#include "core/files/file_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/archive/zip.h"

using namespace mc::util;

TEST(FileNames, PortableNamesAreWhatFatExfatAndNtfsAccept) {
    const struct {
        std::string name;
        bool portable;
    } cases[] = {
        {"world.zip", true},
        {"Мир 1", true},
        {".staging-abc", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a\\b", false},
        {"a/b", false},
        {"a:b", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"tab\there", false},
        {"ends with dot.", false},
        {"ends with space ", false},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPortableName(c.name), c.portable) << c.name;
}

TEST(FileNames, AFittedNameKeepsItsSuffixAndStaysWithinTheBound) {
    EXPECT_EQ(fitName("mod.jar", ".disabled"), "mod.jar.disabled");

    const std::string longStem(250, 'x');
    const std::string fitted = fitName(longStem, ".disabled");
    EXPECT_EQ(fitted.size(), kMaxNameBytes);
    EXPECT_TRUE(fitted.ends_with(".disabled"));
    EXPECT_TRUE(isPortableName(fitted));
    EXPECT_EQ(fitName(longStem, ".disabled"), fitted) << "the same stem gives the same name";

    // Two stems alike up to the cut stay two names.
    EXPECT_NE(fitName(longStem + "a", ".zip"), fitName(longStem + "b", ".zip"));

    // A cut never splits a character: 2-byte letters, odd room.
    const std::string cyrillic = [] {
        std::string s;
        for (int i = 0; i < 130; ++i) s += "ж";
        return s;
    }();
    const std::string cut = fitName(cyrillic, ".zip");
    EXPECT_LE(cut.size(), kMaxNameBytes);
    EXPECT_EQ(cut.find('~') % 2, 0u);

    // A suffix alone past the bound is cut too, never a longer name.
    EXPECT_LE(fitName("a", std::string(300, 's')).size(), kMaxNameBytes);
    EXPECT_EQ(fitName("world", "_2026-12-17_10-00-00.zip", 20).size(), 20u);
}

// A name not every file system takes, refused by the drive, is told as such
// whichever error its driver answers with; any other failure keeps its reason.
TEST(FileNames, ARefusedNameIsToldAsTheNameWhateverTheDriverAnswers) {
    const std::string name = mc::kNameRefusedText;
    const struct {
        int err;
        const char* rel;
        std::string told;
    } cases[] = {
        {EINVAL, "config/a:b.txt", name},
        {ENOENT, "config/a:b.txt", name},
        {EPERM, "config/a:b.txt", name},
        {EINVAL, "map:1/level.dat", name},  // the folder's name
        {EINVAL, "trailing./x", name},
        {ENOENT, "config/a.txt", "Файл или папка не найдены"},
        {EPERM, "config/a.txt", "Нет доступа к файлу или папке"},
        {EACCES, "config/a:b.txt", "Нет доступа к файлу или папке"},
        {ENOSPC, "config/a:b.txt", "Недостаточно места на диске"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::nameFailureText(c.err, c.rel), c.told) << c.err << " " << c.rel;
}
