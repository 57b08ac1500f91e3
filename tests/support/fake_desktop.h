#pragma once
// Stand-ins for the desktop programs a page starts: while alive, PATH is a
// private folder holding a fake zenity (the native file dialogs fall back to
// it when there is no session bus, which is also hidden) and a fake xdg-open.
// zenity prints the queued answers in turn (an empty answer is a cancel);
// both record the arguments of each run.
//
//     mc::test::FakeDesktop desk;
//     desk.answer("/tmp/pack.mrpack");
//     ... click "Импорт" ...
//     EXPECT_EQ(desk.dialogRuns(), 1);

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace mc::test {

class FakeDesktop {
public:
    FakeDesktop();
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // The next dialog run prints path (empty: the user cancelled).
    void answer(const std::string& path);
    // The next dialog run stays open until release() answers it, as a user
    // who takes a while.
    void holdNext();
    // Answers the held run with path; false when it did not come to wait in time.
    bool release(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Runs of the file dialog so far and the arguments of run n (1-based).
    int dialogRuns() const;
    std::vector<std::string> dialogArgs(int run) const;
    // Targets handed to xdg-open so far (it is started detached: wait for them).
    std::vector<std::string> opened() const;

private:
    TempDir dir;
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    int answers = 0;
    void setEnv(const char* name, const std::string& value);
};

} // namespace mc::test
