/*
 * Puts FIFOs, links, sockets and folders at a path and measures whether a call on them comes back.
 * The makers report failures through gtest or a thrown file system error. returnsInTime runs the
 * call on a worker thread that shares a mutex-guarded flag with the waiting side, and it joins
 * that thread before either return, so no worker outlives it.
 */
#include "support/special_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace mc::test {

namespace {

void makeSocket(const fs::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    // The length must be strictly smaller because the memcpy below also copies the closing zero
    // byte.
    ASSERT_LT(s.size(), sizeof addr.sun_path) << s;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // the bound name stays in the file system once the socket is closed
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

} // namespace

std::vector<SpecialFile> specialFiles() {
    return {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"socket", makeSocket},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
}

bool returnsInTime(const std::function<void()>& f, const fs::path& path) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, f] {
        // An exception is recorded as a test failure but still counts as a return, since done is
        // set after the catch.
        try {
            f();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw: " << e.what();
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->cv.notify_all();
    });
    auto waitFor = [&](std::chrono::seconds s) {
        std::unique_lock lock(shared->mutex);
        return shared->cv.wait_for(lock, s, [&] { return shared->done; });
    };
    if (waitFor(std::chrono::seconds(10))) {
        worker.join();
        return true;
    }
    // A writer that comes and goes ends a reader's wait on a FIFO.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        // With O_NONBLOCK this open fails at once when no reader holds the FIFO, so the release
        // cannot block as well.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    // A call that ends only during this second wait still yields false. A thread stuck for good
    // cannot be joined, which leaves abort.
    if (!waitFor(std::chrono::seconds(10))) {
        std::fprintf(stderr, "a reader of %s never returned\n", path.c_str());
        std::abort();
    }
    worker.join();
    return false;
}

} // namespace mc::test
