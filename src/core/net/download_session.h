#pragma once
// One download session: a curl multi handle on the calling thread (or a
// network thread of a large batch) running its share of the transfers, with
// a disk side of its own.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/net/download_disk.h"
#include "core/net/host_budget.h"

namespace mc::downloads {

class DownloadSession final : public HostWaiter {
public:
    DownloadSession(DownloadResult& result, const DownloadOptions& options, const SessionLimits& limits,
                    ProgressSlot& slot, const std::atomic<bool>& abandoned, HostBudget& budget, Flusher* flusher);

    ~DownloadSession();

    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;

    void enqueue(DownloadItem item);

    // A host the session waits for may have a free slot again.
    void wake() noexcept override;

    // onTurn, when set, runs on this thread at every turn of the loop.
    void run(const std::function<void()>& onTurn);

private:
    void openMulti();

    // Closes every connection (none may carry a transfer) and gives back the
    // slots of the sockets libcurl closed without telling.
    void closeConnections() noexcept;

    void stopWaking() noexcept;

    int hostIdOf(const std::string& url);

    void pushQueue(Transfer& t, bool front);

    // libcurl opens every socket of the session here. One to a host whose
    // slots are all taken is refused: the transfer ends and waits, queued,
    // until a slot frees.
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr);

    curl_socket_t openSocket(Transfer& t, const curl_sockaddr& addr) noexcept;

    static int onCloseSocket(void* user, curl_socket_t fd);

    // Transfers to a host the session has no more queued work for close
    // their connection when they end: kept alive, it would hold a slot.
    void closeWhenDone(Transfer& t);

    void throwIfCancelled() const;

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user);

    // Easy handles are reused: a handle is reset between transfers, so no
    // option carries over, but its buffers stay, which spares allocating and
    // touching fresh memory for every file.
    CURL* takeHandle();

    void releaseHandle(CURL* easy);

    // The folder the downloads belong to is still there (or none was named).
    bool ownerPresent() const;

    // Starts the transfer on its current URL; false when no URL is left or
    // the part file cannot be opened.
    bool startTransfer(Transfer& t);

    void fill();

    // Records a failed item; one that had a transfer counts as done for the progress.
    void fail(Transfer& t, const std::string& why, bool countDone = true);

    // libcurl is done with the attempt; the disk side still closes the file.
    void transferEnded(CURL* easy, CURLcode code);

    // Takes the attempt off the network and has the disk side close its file.
    void stopAttempt(Transfer& t);

    // Outcome of an attempt whose file is closed: move into place, retry, or fail.
    void decide(Transfer& t);

    // Transfers paused for room go on, oldest first, as soon as their bytes
    // fit. The oldest attempt holding bytes that does not fit stops the
    // youngest one holding bytes; any other that does not fit stops itself
    // and starts over later. So the oldest always moves on, nothing waits
    // paused on others (a paused stream can hold up its whole HTTP/2
    // connection), and the part files of unknown size together never pass
    // the cap.
    void settleRoom();

    // libcurl frees the bytes a paused transfer holds back only once they are
    // handed over: they are taken, and dropped, before the handle goes.
    static void dropHeldBytes(Transfer& t);

    void preempt(Transfer& t, const Transfer& forWhom);

    void publish(bool withRunning);

    DownloadResult& result;
    const DownloadOptions& options;
    const SessionLimits limits;
    const int maxParallel;
    ProgressSlot& slot;
    const std::atomic<bool>& abandoned;
    HostBudget& budget;
    std::unordered_map<curl_socket_t, int> sockets;  // open, with their host
    std::vector<int> queuedOf;    // queued transfers by host
    std::vector<int> runningOf;   // running transfers by host
    std::vector<char> multiplexed;  // hosts that answered over HTTP/2 or later
    // By host, once a socket to it was refused: how many more transfers may
    // start before one ends, gets a socket or the budget wakes the session
    // (each of which lets one more try). -1: no socket refused yet, no limit.
    std::vector<int> tries;
    std::atomic<bool> woken{false};
    std::mutex wakeMutex;
    CURLM* wakeTarget = nullptr;  // the multi handle a wake interrupts
    DownloadProgress progress;  // only doneFiles is kept here
    CURLM* multi = nullptr;
    std::deque<Transfer*> queue;
    std::vector<std::unique_ptr<Transfer>> owned;
    int running = 0;  // attempts libcurl is working on
    int closing = 0;  // attempts whose file the disk side is closing
    std::uint64_t completedBytes = 0;
    UnsizedRoom room;
    std::uint64_t starts = 0;  // attempts started, for their age
    std::unordered_set<std::string> madeDirs;  // folders ensured in this call
    std::unordered_map<std::string, std::vector<std::string>> leavesByDir;  // the targets' names by folder
    std::vector<CURL*> idleHandles;
    Clock::time_point lastReport;
    Flusher* const flusher;  // the batch's, for durable files; else none
    DiskSide disk;  // declared last: destroyed first, before the transfers it points to
};

} // namespace mc::downloads
