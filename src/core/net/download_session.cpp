#include "core/net/download_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/thread_rules.h"
#include "core/base/user_message.h"
#include "core/base/write_failure.h"
#include "core/files/flush.h"
#include "core/files/things.h"
#include "core/files/util.h"
#include "core/net/download_flusher.h"
#include "core/net/http.h"
#include "core/net/http_curl.h"

namespace fs = std::filesystem;

namespace mc::downloads {

namespace {

bool isHttps(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

} // namespace

DownloadSession::DownloadSession(DownloadResult& result, const DownloadOptions& options, const SessionLimits& limits,
                ProgressSlot& slot, const std::atomic<bool>& abandoned, HostBudget& budget, Flusher* flusher)
    : result(result),
      options(options),
      limits(limits),
      maxParallel(std::max(1, limits.parallel)),
      slot(slot),
      abandoned(abandoned),
      budget(budget),
      flusher(flusher),
      disk(diskLanes(), flusher) {
    room.cap = options.maxUnknownSize;
}

DownloadSession::~DownloadSession() {
    stopWaking();
    // Normal end, cancellation or an exception: nothing running survives,
    // and no part file of an unfinished transfer stays on disk.
    for (auto& t : owned) {
        if (t->easy) {
            if (t->pausedForRoom) dropHeldBytes(*t);
            curl_multi_remove_handle(multi, t->easy);
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
    }
    disk.discardAndWait();
    for (auto& t : owned) {
        if (t->state != State::Running && t->state != State::Closing) continue;
        t->part.discard();
    }
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    closeConnections();
}

void DownloadSession::enqueue(DownloadItem item) {
    auto t = std::make_unique<Transfer>();
    t->item = std::move(item);
    t->limit = t->item.size >= 0 ? static_cast<std::uint64_t>(t->item.size) : options.maxUnknownSize;
    if (t->item.size < 0) t->room = &room;
    t->lane = owned.size() % disk.laneCount();
    t->disk = &disk;
    t->session = this;
    t->host = hostIdOf(t->item.urls.empty() ? std::string() : t->item.urls.front());
    pushQueue(*t, false);
    owned.push_back(std::move(t));
}

void DownloadSession::wake() noexcept {
    std::lock_guard lock(wakeMutex);
    woken = true;
    if (wakeTarget) curl_multi_wakeup(wakeTarget);
    disk.wake();
}

void DownloadSession::run(const std::function<void()>& onTurn) {
    for (const auto& t : owned)
        leavesByDir[t->item.target.parent_path().native()].push_back(t->item.target.filename().native());
    disk.reserveClosed(owned.size());
    if (queue.empty()) return;
    throwIfCancelled();

    openMulti();
    lastReport = Clock::now();

    fill();
    // Queued transfers left with nothing running wait for a slot.
    while (running > 0 || closing > 0 || !queue.empty()) {
        throwIfCancelled();
        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            transferEnded(easy, code);  // msg is invalid from here on
        }
        disk.flush();
        for (Transfer* t : disk.takeClosed()) {
            --closing;
            decide(*t);
        }
        if (woken.exchange(false)) std::replace(tries.begin(), tries.end(), 0, 1);
        settleRoom();
        fill();
        if (Clock::now() - lastReport > kReportEvery) {
            publish(true);
            lastReport = Clock::now();
        }
        if (onTurn) onTurn();
        if (running == 0 && closing == 0 && queue.empty()) break;
        // Waiting for slots with nothing to do: the connections kept
        // alive here hold slots another session may be waiting for.
        if (running == 0 && closing == 0 && !sockets.empty()) {
            closeConnections();
            openMulti();
        }
        if (woken.load()) continue;
        // Closed files are picked up at the next turn; only when nothing
        // is on the network does the loop wait for them instead.
        if (running > 0 || closing == 0)
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        else
            disk.waitClosed(std::chrono::milliseconds(kPollMs));
    }

    publish(false);
    // Its slots go to the sessions still running.
    stopWaking();
    closeConnections();
}

void DownloadSession::stopWaking() noexcept {
    budget.leave(this);
    std::lock_guard lock(wakeMutex);
    wakeTarget = nullptr;
}

void DownloadSession::pushQueue(Transfer& t, bool front) {
    if (front)
        queue.push_front(&t);
    else
        queue.push_back(&t);
    ++queuedOf[static_cast<std::size_t>(t.host)];
}

void DownloadSession::throwIfCancelled() const {
    // Abandoned: another session of the batch failed, and the batch ends.
    if ((options.cancel && options.cancel->cancelled.load()) || abandoned.load()) throw CancelledError();
}

std::size_t DownloadSession::onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->discarding) return n;
    if (t->writeFailed.load(std::memory_order_relaxed)) return 0;
    // Past the expected size (or the cap when none is known) the file is
    // wrong whatever follows: stop now rather than fill the disk.
    if (t->received + n > t->limit) {
        t->tooLarge = true;
        return 0;
    }
    // No room among the part files of unknown size: libcurl keeps these
    // bytes and hands them over again once the transfer goes on.
    if (t->room && t->room->held + n > t->room->cap) {
        if (!t->pausedForRoom) ++t->room->waiting;
        t->pausedForRoom = true;
        t->paused = true;
        t->wanted = n;
        return CURL_WRITEFUNC_PAUSE;
    }
    try {
        for (std::size_t done = 0; done < n;) {
            if (!t->staged.data) t->staged = t->disk->newBlock();
            const std::size_t k = std::min(n - done, kBlock - t->staged.size);
            std::memcpy(t->staged.data.get() + t->staged.size, data + done, k);
            t->staged.size += k;
            done += k;
            if (t->staged.size == kBlock) t->disk->write(*t, takeBlock(t->staged));
        }
    } catch (...) {
        return 0;  // libcurl ends the transfer with its write error
    }
    t->received += n;
    if (t->room) t->room->held += n;
    return n;
}

bool DownloadSession::ownerPresent() const {
    std::error_code ec;
    return options.within.empty() || fs::is_directory(options.within, ec);
}

bool DownloadSession::startTransfer(Transfer& t) {
    if (t.urlIndex >= t.item.urls.size()) return false;
    const fs::path parent = t.item.target.parent_path();
    if (!ownerPresent()) {
        t.ownFailure = writeFailureText(ENOENT, t.item.target);
        t.localError = ENOENT;
        t.ownerGone = true;
        return false;
    }
    // Durable files are flushed by the disk side's flusher, a round of them
    // at a time, and the folders made for them with them; a new folder's
    // name is flushed only where its files are (a later syncfs, or a check
    // at use, covers the rest).
    const bool durable = flusher != nullptr;
    const auto partFlush = durable ? util::PartFile::Flush::Later : options.flush;
    auto ensureParent = [&] {
        // named to the flusher before they are made: another session's file
        // in one comes later
        if (durable) flusher->madeFolders(util::missingFolders(parent));
        return util::ensureDirInThing(parent, false);
    };
    if (madeDirs.insert(parent.native()).second) {
        ensureParent();
        // What earlier downloads of this batch's targets left there and
        // nobody writes any more.
        if (auto it = leavesByDir.find(parent.native()); it != leavesByDir.end())
            util::removeDeadParts(parent, it->second);
    }
    t.part = util::PartFile::create(t.item.target, partFlush);
    int dirError = 0;
    if (!t.part.ok() && ownerPresent()) {
        if (ensureParent())
            t.part = util::PartFile::create(t.item.target, partFlush);  // removed meanwhile?
        else
            dirError = errno;  // why the folder is not there (read-only, no room, no folder on the way)
    }
    if (!t.part.ok()) {
        t.localError = dirError ? dirError : t.part.error() ? t.part.error() : EIO;
        t.ownerGone = !ownerPresent();
        if (t.ownerGone) t.localError = ENOENT;
        t.ownFailure = writeFailureText(t.localError, t.item.target);
        return false;
    }
    // Blocks arrive whole from the disk side: no second buffer in stdio.
    std::setvbuf(t.part.stream(), nullptr, _IONBF, 0);
    t.sha.init();
    t.received = 0;
    t.tooLarge = false;
    t.pausedForRoom = false;
    t.paused = false;
    t.discarding = false;
    t.preempted = false;
    t.refusedHost = -1;
    t.noSlot = false;
    t.forbidReuse = false;
    t.startOrder = ++starts;
    t.writeFailed = false;
    t.writeErrno = 0;
    t.verdict = Verdict::TransferError;
    t.renameError.clear();

    CURL* easy = takeHandle();
    if (!easy) {
        t.part.discard();
        return false;
    }
    const std::string& url = t.item.urls[t.urlIndex];
    http::applyCommonOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DownloadSession::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A file asked for over TLS never continues in the clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, http::redirectProtocolsFor(url));
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // An announced length past the limit fails before the body.
    if (t.limit > 0 && t.limit <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.limit));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    // Waiting for a multiplexed connection only pays where HTTP/2 can be
    // negotiated; on plain HTTP libcurl would queue every transfer behind
    // the first connection instead of opening more.
    if (isHttps(url)) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &DownloadSession::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &DownloadSession::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        releaseHandle(easy);
        t.part.discard();
        return false;
    }
    t.easy = easy;
    t.state = State::Running;
    ++running;
    ++runningOf[static_cast<std::size_t>(t.host)];
    if (queuedOf[static_cast<std::size_t>(t.host)] == 0) closeWhenDone(t);
    return true;
}

void DownloadSession::fill() {
    bool drained = false;
    for (auto it = queue.begin(); it != queue.end() && running < maxParallel;) {
        Transfer* t = *it;
        // While a transfer waits for room, no other item of unknown size
        // starts and takes it.
        if (t->room && (room.waiting > 0 || room.preemptedFor)) break;
        // Its host has no free slot: the others go on meanwhile.
        const auto host = static_cast<std::size_t>(t->host);
        // Nor does it start while the session's connections to its host
        // are all busy (unless they multiplex): libcurl would hold it back
        // in a queue of its own, where it also holds up other hosts.
        if (tries[host] == 0 || (!multiplexed[host] && runningOf[host] >= limits.hostConnections)) {
            ++it;
            continue;
        }
        if (tries[host] > 0) --tries[host];
        it = queue.erase(it);
        if (--queuedOf[host] == 0) drained = true;
        if (!startTransfer(*t)) {
            if (tries[host] >= 0) ++tries[host];
            // never started: no finished transfer to count
            fail(*t, t->ownFailure.empty() ? "нет доступного источника" : t->ownFailure, false);
        }
    }
    if (!drained) return;
    for (auto& t : owned)
        if (t->state == State::Running && queuedOf[static_cast<std::size_t>(t->host)] == 0) closeWhenDone(*t);
}

void DownloadSession::fail(Transfer& t, const std::string& why, bool countDone) {
    t.state = State::Failed;
    if (countDone) ++progress.doneFiles;
    ++result.failed;
    if (t.localError != 0 && result.localError == 0) {
        result.localError = t.localError;
        result.ownerGone = t.ownerGone;
        result.localPath = t.item.target;
    }
    if (result.errors.size() < static_cast<std::size_t>(kMaxErrors))
        result.errors.push_back(util::pathToUtf8(t.item.target.filename()) + ": " + why);
    log::warn("download", "Failed {}: {}", util::pathToUtf8(t.item.target), why);
}

void DownloadSession::transferEnded(CURL* easy, CURLcode code) {
    Transfer* tp = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&tp));
    Transfer& t = *tp;
    t.status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
    t.code = code;
    t.codeText = code == CURLE_OK ? std::string() : http::transferErrorText(easy, code, 0);
    t.noSlot = code == CURLE_COULDNT_CONNECT && t.refusedHost >= 0;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) multiplexed[static_cast<std::size_t>(t.host)] = 1;
    stopAttempt(t);
}

void DownloadSession::stopAttempt(Transfer& t) {
    CURL* easy = t.easy;
    if (t.pausedForRoom) {
        t.pausedForRoom = false;
        --room.waiting;
        dropHeldBytes(t);
    }
    curl_multi_remove_handle(multi, easy);
    // A handle that held back paused bytes may still hand them to its
    // next transfer: it is not reused.
    if (t.paused)
        curl_easy_cleanup(easy);
    else
        releaseHandle(easy);
    t.easy = nullptr;
    --running;
    --runningOf[static_cast<std::size_t>(t.host)];
    // Its connection, kept alive, may serve one that waits: at once, not
    // when the disk side is done with the file (a durable one waits for its
    // flush).
    if (auto& n = tries[static_cast<std::size_t>(t.host)]; n >= 0 && !(t.noSlot && t.refusedHost == t.host)) ++n;
    t.state = State::Closing;
    ++closing;
    disk.close(t, takeBlock(t.staged));
}

void DownloadSession::decide(Transfer& t) {
    if (t.room) t.room->held -= std::min(t.room->held, t.received);
    if (room.preemptedFor == &t) room.preemptedFor = nullptr;
    if (t.preempted || t.noSlot) {
        // Not a failure: the item starts over once there is room, or a
        // free slot for its host.
        if (t.noSlot) {
            log::debug("download", "{} waits for a free connection", util::pathToUtf8(t.item.target));
            t.host = t.refusedHost;
        }
        t.part.discard();
        t.state = State::Queued;
        pushQueue(t, true);
        return;
    }
    std::string why;
    switch (t.verdict) {
    case Verdict::Moved:
        t.state = State::Done;
        ++progress.doneFiles;
        ++result.downloaded;
        completedBytes += t.received;
        return;
    case Verdict::TransferError:
        why = t.status >= 400 || (t.code == CURLE_HTTP_RETURNED_ERROR && t.status > 0)
                  ? httpStatusMessage(static_cast<int>(t.status))
                  : t.codeText;
        log::debug("download", "{}: {} (HTTP {})", util::pathToUtf8(t.item.target), curl_easy_strerror(t.code),
                   t.status);
        break;
    case Verdict::WriteError:
        if (t.writeErrno != 0) {
            t.localError = t.writeErrno;
            why = writeFailureText(t.writeErrno, t.item.target);
        } else {
            why = http::transferErrorText(CURLE_WRITE_ERROR);
        }
        break;
    case Verdict::WrongSize: why = "неверный размер"; break;
    case Verdict::TooLarge: why = "файл больше допустимых " + util::formatSize(t.limit); break;
    case Verdict::WrongSha1: why = "контрольная сумма не совпала"; break;
    case Verdict::RenameFailed:
        log::debug("download", "rename: {}", t.renameError.message());
        why = "не удалось переместить файл на место";
        if (const int e = t.renameError.value(); t.renameError.category() == std::generic_category() &&
                                                  isLocalWriteError(e)) {
            t.localError = e;
            why = writeFailureText(e, t.item.target);
        }
        break;
    }
    if (t.localError != 0) {
        // The disk's refusal, not the address's: no other address mends it.
        t.ownerGone = !ownerPresent();
        if (t.ownerGone) {
            t.localError = ENOENT;
            why = writeFailureText(ENOENT, t.item.target);
        }
        t.part.discard();
        fail(t, why);
        return;
    }

    t.part.discard();
    log::debug("download", "Attempt failed for {} from {}: {}", util::pathToUtf8(t.item.target),
               http::redactUrl(t.item.urls[t.urlIndex]), why);
    if (t.urlIndex == 0) t.ownFailure = why;
    ++t.attempts;
    // Too large stays too large: the same address is not asked again.
    if (t.status == 403 || t.status == 404 || t.status == 410 || t.verdict == Verdict::TooLarge ||
        t.attempts >= 2) {
        ++t.urlIndex;
        t.attempts = 0;
        if (t.urlIndex < t.item.urls.size()) t.host = hostIdOf(t.item.urls[t.urlIndex]);
    }
    if (!startTransfer(t)) fail(t, t.ownFailure.empty() ? why : t.ownFailure);
}

void DownloadSession::settleRoom() {
    if (room.waiting == 0) return;
    std::vector<Transfer*> waiting;
    for (auto& t : owned)
        if (t->state == State::Running && t->pausedForRoom) waiting.push_back(t.get());
    std::sort(waiting.begin(), waiting.end(),
              [](const Transfer* a, const Transfer* b) { return a->startOrder < b->startOrder; });
    for (Transfer* w : waiting) {
        if (w->state != State::Running || !w->pausedForRoom) continue;  // stopped meanwhile
        if (room.held + w->wanted <= room.cap) {
            w->pausedForRoom = false;
            --room.waiting;
            curl_easy_pause(w->easy, CURLPAUSE_CONT);  // may pause again at once
            continue;
        }
        Transfer* oldest = nullptr;
        Transfer* youngest = nullptr;
        for (auto& t : owned) {
            if (!t->room || t->state != State::Running || t->received == 0 || t.get() == w) continue;
            if (!oldest || t->startOrder < oldest->startOrder) oldest = t.get();
            if (!youngest || t->startOrder > youngest->startOrder) youngest = t.get();
        }
        if (oldest && oldest->startOrder < w->startOrder) {
            preempt(*w, *oldest);
        } else if (youngest) {
            preempt(*youngest, *w);
        }
        // else only finished files still hold the room: it frees at once
    }
}

void DownloadSession::dropHeldBytes(Transfer& t) {
    t.discarding = true;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void DownloadSession::preempt(Transfer& t, const Transfer& forWhom) {
    log::debug("download", "{} starts over later: files of unknown size hold {} bytes",
               util::pathToUtf8(t.item.target), room.held);
    t.preempted = true;
    t.code = CURLE_ABORTED_BY_CALLBACK;
    room.preemptedFor = &forWhom;
    stopAttempt(t);
}

void DownloadSession::publish(bool withRunning) {
    std::uint64_t bytes = completedBytes;
    if (withRunning)
        for (auto& t : owned)
            if (t->state == State::Running || t->state == State::Closing) bytes += t->received;
    slot.bytes.store(bytes, std::memory_order_relaxed);
    slot.doneFiles.store(progress.doneFiles, std::memory_order_relaxed);
}

} // namespace mc::downloads
