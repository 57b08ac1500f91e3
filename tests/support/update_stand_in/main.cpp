// A stand-in for the launcher program in update packages: a real executable of
// this machine that writes the text of "version.txt" beside it into
// "../started", so a test sees which version the updater started.

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

int main() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 1;
    std::string dir(buf, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    std::ifstream in(dir + "/version.txt");
    std::stringstream version;
    version << in.rdbuf();
    std::ofstream(dir + "/../started") << version.str();
    return 0;
}
