// A stand-in for the launcher program in update packages: a real executable of
// this machine that writes the text of "version.txt" beside it into
// "../started", so a test sees which version the updater started. Asked
// "--version" it answers as the launcher does and starts nothing; a version
// "hang" never answers; a version "unstartable" answers, then takes its own
// right to be run, so that nothing can start it afterwards.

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
    std::ofstream(dir + "/../started") << version.str();
    return 0;
}
