/*
 * Checks that InputFile::open turns down special files without hanging, follows symlinks, and
 * reports a missing or oversized file through error(). Reads share one position: readUpTo moves
 * it, readRest carries on to the end, and rewind returns to the start. The size bound is tested
 * both at open and during a read, since a file can grow in between.
 */
#include "core/files/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/user_message.h"
#include "support/special_files.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

using mc::test::TempDir;
using mc::util::InputFile;

TEST(InputFile, RefusesAnythingButARegularFileAtOnce) {
    for (const auto& special : mc::test::specialFiles()) {
        SCOPED_TRACE(special.kind);
        TempDir dir;
        const fs::path p = dir / "skin.png";
        special.make(p);
        InputFile f;
        // A plain read-only open of a FIFO with no writer blocks, so the open runs under a time
        // limit.
        ASSERT_TRUE(mc::test::returnsInTime([&] { f = InputFile::open(p); }, p));
        EXPECT_FALSE(f.ok());
        EXPECT_EQ(f.fd(), -1);
        EXPECT_EQ(f.error(), mc::util::notRegularFile());
        EXPECT_EQ(mc::unreadFileText("skin.png", f.error()), "«skin.png» — не обычный файл");
    }
}

TEST(InputFile, ReadsARegularFileAndWhatALinkNames) {
    TempDir dir;
    mc::test::writeTextFile(dir / "options.txt", "lang:ru_ru\n");
    fs::create_symlink(dir / "options.txt", dir / "linked.txt");
    for (const char* name : {"options.txt", "linked.txt"}) {
        SCOPED_TRACE(name);
        InputFile f = InputFile::open(dir / name);
        ASSERT_TRUE(f.ok()) << f.error().message();
        EXPECT_EQ(f.size(), 11u);
        // the descriptor handed on blocks as any other
        EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
        // Takes 4 of the 11 bytes, leaving 7 for readRest; after the rewind all 11 come back.
        EXPECT_EQ(f.readUpTo(4).value_or("?"), "lang");
        EXPECT_EQ(f.readRest().value_or("?"), ":ru_ru\n");
        ASSERT_TRUE(f.rewind());
        EXPECT_EQ(f.readRest().value_or("?"), "lang:ru_ru\n");
    }
    const InputFile gone = InputFile::open(dir / "none");
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), std::errc::no_such_file_or_directory);
}

TEST(InputFile, ReadsStopAtTheBound) {
    TempDir dir;
    const fs::path p = dir / "servers.dat";
    mc::test::writeTextFile(p, std::string(100, 'x'));
    EXPECT_EQ(InputFile::open(p, 99).error(), std::errc::file_too_large);
    EXPECT_EQ(mc::unreadFileText("servers.dat", std::make_error_code(std::errc::file_too_large)),
              "Не удалось прочитать «servers.dat»: файл слишком большой");

    // Exactly at the bound it reads; grown past it while open, the read fails.
    InputFile f = InputFile::open(p, 100);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.readRest().value_or("?"), std::string(100, 'x'));
    ASSERT_TRUE(f.rewind());
    {
        // A second descriptor appends, so f keeps its own position, and its next read meets 104
        // bytes against a bound of 100.
        const int w = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, "more", 4), 4);
        ::close(w);
    }
    // Cleared so that EFBIG can only come from the read below.
    errno = 0;
    EXPECT_FALSE(f.readRest());
    EXPECT_EQ(errno, EFBIG);
}

} // namespace
