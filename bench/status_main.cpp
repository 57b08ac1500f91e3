// Status queries of many addresses through the shared pool, as the servers page
// runs them: one pool task per address, no cache.
//   bench_status --workers        prints the pool's worker count
//   bench_status PORTS_FILE       queries 127.0.0.1:<port> for each line; prints seconds
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/base/thread_pool.h"
#include "multiplayer/server_status.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_status --workers | PORTS_FILE\n");
        return 2;
    }
    if (std::string(argv[1]) == "--workers") {
        std::printf("%zu\n", mc::ThreadPool::instance().workerCount());
        return 0;
    }
    std::vector<std::string> addresses;
    std::ifstream in(argv[1]);
    for (std::string port; std::getline(in, port);)
        if (!port.empty()) addresses.push_back("127.0.0.1:" + port);
    mc::ThreadPool& pool = mc::ThreadPool::instance();

    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<mc::servers::ServerStatus>> results;
    results.reserve(addresses.size());
    for (const std::string& a : addresses)
        results.push_back(pool.submit([a] { return mc::servers::queryStatus(a, false); }));
    int online = 0;
    for (auto& r : results) online += r.get().online ? 1 : 0;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    if (online != static_cast<int>(addresses.size())) {
        std::fprintf(stderr, "bench_status: %d of %zu online\n", online, addresses.size());
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
