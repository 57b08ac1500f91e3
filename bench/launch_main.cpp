// bench_launch <work folder> <stand-in client jar> <java home> <runs>
//
// Ours: mc::launchGame on an installed instance (the manifest fetched less
// than 600 s ago, every file present), until the stand-in's first output line.
// Reference: the same java command, started directly, until its first line.
// Prints "ours <best s> reference <best s>".

#include <iostream>

#include "launch/game_session.h"
#include "launch_fixture.h"

namespace {

using namespace bench::launch;

double oursRun(const mc::LaunchRequest& r) {
    mc::Job job("bench");
    const auto t0 = Clock::now();
    auto s = mc::launchGame(r, job);
    // two launcher lines come first; the third is the game's
    while (s->lines(0).size() < 3) {
        if (s->state.load() == mc::GameSession::Exited) throw std::runtime_error("the stand-in printed nothing");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = seconds(Clock::now() - t0);
    s->process->wait();
    return took;
}

} // namespace

int main(int argc, char** argv) try {
    const auto args = readArgs(argc, argv, "bench_launch");
    if (!args) return 2;
    const int runs = args->runs;

    Fixture fx(args->work, args->jar, args->javaHome);
    oursRun(fx.request);  // installs everything and fetches the manifest: not timed
    const Reference ref = fx.reference();

    double best = 1e9;
    double bestRef = 1e9;
    for (int i = 0; i < runs; ++i) {
        bestRef = std::min(bestRef, referenceRun(ref.java, ref.args, ref.cwd));
        best = std::min(best, oursRun(fx.request));
    }
    std::cout << "ours " << best << " reference " << bestRef << "\n";
    return 0;
} catch (const std::exception& e) {
    std::cerr << "bench_launch: " << e.what() << "\n";
    return 1;
}
