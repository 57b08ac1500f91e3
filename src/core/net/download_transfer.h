#pragma once
// What the parts of the downloader share: the limits of a batch and one
// transfer as the network side and the disk side see it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <curl/curl.h>

#include "core/files/hash.h"
#include "core/files/part_file.h"
#include "core/net/download_item.h"

namespace mc::downloads {

constexpr int kMaxErrors = 20;
constexpr long kConnectTimeoutSec = 15;
constexpr long kMaxRedirects = 10;
// Sockets of a batch to one host at once, over all its sessions (HostBudget).
// One session may take nearly all: a fixed split would hold up the small files
// queued behind a slow one on plain HTTP.
constexpr long kHostConnections = 8;
// For the whole batch, shared out among its sessions.
constexpr long kTotalConnections = 24;
// One thread moving bytes off the sockets (and through TLS) is the limit of a
// large batch: from this many transfers on, the batch is split among
// up to kNetworkThreads sessions, each with its own multi handle and disk side.
constexpr std::size_t kSplitFrom = 64;
constexpr unsigned kNetworkThreads = 3;
constexpr int kPollMs = 100;
constexpr auto kReportEvery = std::chrono::milliseconds(120);
// Received bytes travel to the disk side in blocks of this size. libcurl's
// receive buffer stays at its default (16 KiB): it is made and dropped for
// every transfer, and larger ones kept faulting in fresh heap pages.
constexpr std::size_t kBlock = 64 * 1024;
// The network side hands blocks over at least every kFlushBlocks, and waits
// while kMaxQueuedBytes are queued and not yet written.
constexpr std::size_t kFlushBlocks = 16;
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

struct Block {
    std::unique_ptr<char[]> data;  // kBlock bytes
    std::size_t size = 0;
};

inline Block takeBlock(Block& b) {
    Block out{std::move(b.data), b.size};
    b.size = 0;
    return out;
}

enum class State { Queued, Running, Closing, Done, Failed };

// A session's share of the batch: how many transfers it runs at once and the
// connections its multi handle may open.
struct SessionLimits {
    int parallel = 1;
    long hostConnections = kHostConnections;
    long totalConnections = kTotalConnections;
};

// What a session has moved, published for the thread that reports progress.
struct ProgressSlot {
    std::atomic<std::uint64_t> bytes{0};      // completed transfers + bytes of running ones
    std::atomic<std::uint64_t> doneFiles{0};  // settled transfers
};

// What the part files of items without a size hold together, within one
// batch: it stays at the cap of one such item, however many run at once.
struct UnsizedRoom {
    std::uint64_t cap = 0;
    std::uint64_t held = 0;  // bytes accepted into those part files
    int waiting = 0;         // transfers paused until there is room
    // The transfer others were stopped for: until it ends, no stopped one
    // starts again only to be stopped once more.
    const void* preemptedFor = nullptr;
};

// How an attempt ended, judged by the disk side once the file is closed.
enum class Verdict { Moved, TransferError, WriteError, WrongSize, TooLarge, WrongSha1, RenameFailed };

class DiskSide;
class DownloadSession;

struct Transfer {
    DownloadItem item;
    std::size_t urlIndex = 0;
    int attempts = 0;  // failures on the current URL
    // Why the item's own address (the first URL) failed: the failure shown at
    // the end, so a fall-back mirror's 404 does not hide the real fault.
    std::string ownFailure;
    std::size_t lane = 0;
    DiskSide* disk = nullptr;
    DownloadSession* session = nullptr;
    State state = State::Queued;
    // HostBudget's number for the host it is queued and started for: its
    // address's, or the one a socket was refused for after a redirect.
    int host = -1;

    // Network side (the calling thread).
    CURL* easy = nullptr;
    std::uint64_t received = 0;  // bytes of the current attempt
    std::uint64_t limit = 0;     // the item's size, else the cap of unknown sizes
    bool tooLarge = false;       // passed the limit: stopped at once
    UnsizedRoom* room = nullptr;  // items without a size only
    std::uint64_t wanted = 0;     // bytes held back while paused for room
    bool pausedForRoom = false;
    bool paused = false;          // this attempt paused at least once
    bool discarding = false;      // being dropped: bytes still handed over go nowhere
    bool preempted = false;       // stopped to make room: starts again later
    int refusedHost = -1;         // a socket to this host was refused: no free slot
    bool noSlot = false;          // ended for want of a slot: starts again later
    bool forbidReuse = false;     // its connection closes when it ends
    std::uint64_t startOrder = 0;  // older attempts have lower numbers
    Block staged;                // received, not yet handed to the disk side
    CURLcode code = CURLE_OK;
    std::string codeText;  // the user's text for code, read while the handle was there
    long status = 0;

    // Disk side while Running/Closing; read by the network side once closed.
    util::PartFile part;
    hash::Sha1 sha;
    std::atomic<bool> writeFailed{false};
    Verdict verdict = Verdict::TransferError;
    std::error_code renameError;
};

} // namespace mc::downloads
