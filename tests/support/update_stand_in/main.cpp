// A stand-in for the launcher program in update packages: a real executable of
// this machine that writes the text of "version.txt" beside it into
// "../started" and tells the Update program that started it that it works, as
// the launcher does at its first frame, so a test sees which version the
// updater started. Asked "--version" it answers as the launcher does and
// starts nothing; a version "hang" never answers; a version "unstartable"
// answers, then takes its own right to be run, so that nothing can start it
// afterwards. Started, a version ending in "-dies" ends at once with code 1,
// "-killed" is killed by a signal, "-silent" never tells it works, "-busy"
// ends as the launcher does when another copy runs on its data folder and
// "-refused" as when its data folder cannot be used; each of these writes its
// pid into "../tried" instead.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 1;
    std::string dir(buf, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    std::ifstream in(dir + "/version.txt");
    std::stringstream version;
    version << in.rdbuf();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        if (version.str().starts_with("hang")) ::pause();
        std::cout << "Olvane Launcher " << version.str() << std::flush;
        if (version.str().starts_with("unstartable")) ::chmod((dir + "/olvane").c_str(), 0);
        return 0;
    }
    std::string name = version.str();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    const bool dies = name.ends_with("-dies"), killed = name.ends_with("-killed"), silent = name.ends_with("-silent");
    const bool busy = name.ends_with("-busy"), refused = name.ends_with("-refused");
    if (dies || killed || silent || busy || refused) {
        std::ofstream(dir + "/../tried") << ::getpid() << "\n";
        if (dies) return 1;
        if (busy) return 75;
        if (refused) return 76;
        if (killed) ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
    std::ofstream(dir + "/../started") << version.str();
    // "<fd>:<pipe inode>", given by Update
    if (const char* ready = std::getenv("OLVANE_UPDATE_READY_FD")) {
        const int fd = std::atoi(ready);
        if (fd >= 3 && ::write(fd, "1", 1) == 1) ::close(fd);
    }
    return 0;
}
