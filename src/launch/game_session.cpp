#include "launch/game_session.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/log.h"
#include "core/base/main_thread.h"
#include "core/base/system.h"
#include "core/base/text.h"
#include "launch/command_line.h"
#include "launch/game_sockets.h"
#include "launch/output_match.h"
#include "launch/stats_store.h"

namespace fs = std::filesystem;

namespace mc {

namespace {


std::string_view trimLeadingBlanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

constexpr std::string_view kEventEnd = "</log4j:Event>";
// How the game's own message naming its crash report starts.
constexpr std::string_view kCrashSaid = "This crash";
constexpr std::string_view kCdataOpen = "<![CDATA[";
// How the XML layout starts an event's message and its exception.
constexpr std::string_view kMessageOpen = "<log4j:Message><![CDATA[";
constexpr std::string_view kThrowableOpen = "<log4j:Throwable><![CDATA[";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Whether the text is ASCII without ESC, 16 bytes at a time.
bool plainAscii(std::string_view s) {
    const char* p = s.data();
    std::size_t n = s.size();
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i esc = _mm_set1_epi8(0x1b);
        const auto bad = [&](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, esc))) != 0;
        };
        for (; n > 16; p += 16, n -= 16)
            if (bad(p)) return false;
        return !bad(p + n - 16);  // the last 16 bytes, overlapping the ones before
    }
#endif
    if (n >= 8) {
        // 8 bytes at a time, the last 8 overlapping: a byte past ASCII has its
        // top bit, an ESC is a zero byte once the ESCs are xor-ed away
        const auto bad = [](const char* at) {
            std::uint64_t x;
            std::memcpy(&x, at, 8);
            constexpr std::uint64_t kOnes = 0x0101010101010101u, kTops = 0x8080808080808080u;
            const std::uint64_t e = x ^ (kOnes * 0x1b);
            return ((x & kTops) | ((e - kOnes) & ~e & kTops)) != 0;
        };
        for (; n > 8; p += 8, n -= 8)
            if (bad(p)) return false;
        return !bad(p + n - 8);
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) >= 0x80 || *p == '\x1b') return false;
    return true;
}

// One pass, so a message full of entities costs linear time; what an entity
// stands for is never read as the start of another ("&amp;lt;" is "&lt;").
// In place: the text only shrinks, and its buffer stays the event's.
void unescapeXml(std::string& text, std::size_t amp) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    const std::string_view in = text;
    std::size_t from = 0, out = 0;
    const auto keep = [&](std::size_t to) {
        std::memmove(text.data() + out, in.data() + from, to - from);
        out += to - from;
    };
    for (; amp != std::string_view::npos; amp = in.find('&', amp + 1)) {
        for (const auto& [name, c] : kEntities) {
            if (in.substr(amp, name.size()) != name) continue;
            keep(amp);
            text[out++] = c;
            from = amp + name.size();
            amp = from - 1;
            break;
        }
    }
    keep(in.size());
    text.resize(out);
}

std::uint8_t plainKind(std::string_view line, std::string_view trimmed, unsigned words) {
    // the "/LEVEL]" markers anywhere in the line, a message's own too: a line
    // that holds "/ERROR]" is shown as an error whatever its prefix. The
    // logger's prefix "[thread/LEVEL]" is such a marker itself.
    if (words & detect::WordErrorMark) return OutputError;
    if (line.starts_with("Exception") || trimmed.starts_with("at ")) return OutputError;
    if ((words & detect::WordExceptionHint) && contains(line, "Exception in thread")) return OutputError;
    if (words & detect::WordWarnMark) return OutputWarning;
    if (words & detect::WordInfoMark) return OutputInfo;
    return OutputPlain;
}

// Whether the pattern (two bytes or more) starts at block + i for a bit i of
// mask, its first and last bytes known to be there.
bool tokenAt(const char* block, std::uint32_t mask, const std::string& pattern) {
    for (; mask; mask &= mask - 1)
        if (std::memcmp(block + std::countr_zero(mask) + 1, pattern.data() + 1, pattern.size() - 2) == 0) return true;
    return false;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OLVANE_TOKEN_AVX2 1
// TokenSearch::in 32 positions at a time, where the processor has AVX2; starts >= 32.
__attribute__((target("avx2"))) bool tokenInAvx2(const char* t, std::size_t starts, const std::string& pattern) {
    const std::size_t m = pattern.size();
    const __m256i first = _mm256_set1_epi8(pattern[0]);
    const __m256i last = _mm256_set1_epi8(pattern[m - 1]);
    const auto candidates = [&](std::size_t at) __attribute__((target("avx2"))) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + at + m - 1));
        return static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    };
    std::size_t pos = 0;
    for (; pos + 32 <= starts; pos += 32)
        if (const std::uint32_t mask = candidates(pos); mask && tokenAt(t + pos, mask, pattern)) return true;
    if (pos == starts) return false;
    const std::size_t back = starts - 32;
    const std::uint32_t mask = candidates(back) >> (pos - back) << (pos - back);
    return mask && tokenAt(t + back, mask, pattern);
}
const bool kTokenAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Whether detect can find anything in a message: a server's host or leave by
// the words, a LAN world's start or stop by how the message starts.
inline bool mayDetect(std::string_view body, unsigned words) {
    if (words & (detect::WordConnectingHint | detect::WordServerLeave)) return true;
    return !body.empty() && (body[0] == '[' || body[0] == 'S' || body[0] == 's');
}

std::uint8_t eventKind(std::string_view level) {
    if (level == "ERROR" || level == "FATAL") return OutputError;
    if (level == "WARN") return OutputWarning;
    if (level == "DEBUG" || level == "TRACE") return OutputDebug;
    return OutputInfo;
}

} // namespace

void GameSession::stageOutput(std::string_view raw) {
    // the token is read once a batch of lines, not once a line
    if (stagedCount == 0) readToken();
    // Most lines are plain ASCII: they need neither the colour codes removed
    // (loaders' console layouts colour their lines) nor the UTF-8 check. The
    // word scan tells it in the same pass; an XML event's lines need no words.
    // The scan also looks for the token's first two bytes: a line without
    // them needs no search for the token.
    const std::string_view pair = std::string_view(tokenSearch.pattern).substr(0, 2);
    const std::string_view rawTrimmed = trimLeadingBlanks(raw);
    const bool eventLine = inEvent || rawTrimmed.starts_with("<log4j:Event");
    unsigned words = eventLine ? (plainAscii(raw) ? 0u : unsigned(detect::WordNotPlain)) : detect::scanWords(raw, pair);
    bool scanned = !eventLine;
    const bool ascii = !(words & detect::WordNotPlain);
    std::string_view line = raw;
    if (!ascii) {
        line = detect::withoutAnsi(raw, plainText);
        if (line.empty() && !raw.empty()) return;  // a colour reset alone
        scanned = scanned && line.data() == raw.data();  // else the colour codes may have hidden words
    }

    // The loader, a wrapper script or the Java launcher may print lines
    // before the argument file is read: only the game's own log says it was.
    if (!argFileGone && argfile::isGameLogLine(line)) removeArgFile();

    const std::string_view trimmed = line.data() == raw.data() ? rawTrimmed : trimLeadingBlanks(line);
    if (trimmed.starts_with("#@!@#"))
        if (const auto named = reportNamedInLine(trimmed)) reportNamed.assign(*named);
    if (trimmed.starts_with("<log4j:Event")) {
        openEvent(trimmed);
        eventAscii = ascii;
        return;
    }
    if (inEvent) {
        eventAscii = eventAscii && ascii;
        continueEvent(line);
        return;
    }
    if (!scanned) words = detect::scanWords(line, pair);
    const auto parts = detect::splitLogLine(line);
    appendText(plainKind(line, trimmed, words), line, ascii, pair.size() < 2 || (words & detect::WordPairHint));
    if (parts && parts->message.starts_with(kCrashSaid)) noteReport(parts->thread, parts->message);
    const std::string_view body = parts ? parts->message : std::string_view();
    if (mayDetect(body, words)) detect(line, parts ? parts->thread : std::string_view(), body, words);
}

void GameSession::openEvent(std::string_view tag) {
    inEvent = true;
    inCdata = false;
    // assigned, not replaced: the members keep their buffers from event to event
    eventLevel.clear();
    eventThread.clear();
    std::string_view stamp;
    // name="value" pairs, read once from left to right
    for (std::size_t at = detect::findNear(tag, ' '); at != std::string_view::npos;) {
        // the name runs to the first `="` on
        std::size_t quote = detect::findNear(tag, '"', at + 1);
        while (quote != std::string_view::npos && tag[quote - 1] != '=') quote = detect::findNear(tag, '"', quote + 1);
        if (quote == std::string_view::npos) break;
        const std::size_t eq = quote - 1;
        std::size_t nameStart = at;
        while (nameStart < eq && tag[nameStart] == ' ') ++nameStart;
        const std::string_view name = tag.substr(nameStart, eq - nameStart);
        const std::size_t end = detect::findNear(tag, '"', eq + 2);
        const std::string_view value = tag.substr(eq + 2, end == std::string_view::npos ? std::string_view::npos : end - eq - 2);
        // told apart by their length first; the logger is not shown
        if (name.size() == 5 && name == "level") eventLevel.assign(value);
        else if (name.size() == 6 && name == "thread") eventThread.assign(value);
        else if (name.size() == 9 && name == "timestamp") stamp = value;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (stamp.empty()) {
        eventTimeMs = util::nowMs();
    } else {
        std::int64_t t = 0;
        for (char c : stamp) {
            if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) break;
            t = t * 10 + (c - '0');
        }
        eventTimeMs = t;
    }
    eventMessage.clear();
}

void GameSession::continueEvent(std::string_view rest) {
    if (!inCdata) {
        // the layout's own lines are told by how they start; others searched
        const std::string_view trimmed = trimLeadingBlanks(rest);
        if (trimmed == kEventEnd) {
            inEvent = false;
            finishEvent();
            return;
        }
        const std::size_t lead = rest.size() - trimmed.size();
        const std::size_t open = trimmed.starts_with(kMessageOpen)     ? lead + kMessageOpen.size() - kCdataOpen.size()
                                 : trimmed.starts_with(kThrowableOpen) ? lead + kThrowableOpen.size() - kCdataOpen.size()
                                                                       : rest.find(kCdataOpen);
        if (open == std::string_view::npos) {
            if (contains(rest, kEventEnd)) {
                inEvent = false;
                finishEvent();
            }
            return;
        }
        inCdata = true;
        rest.remove_prefix(open + kCdataOpen.size());
        if (!eventMessage.empty()) eventMessage += '\n';
    }
    const std::size_t close = rest.find("]]>");
    const std::string_view part = close == std::string_view::npos ? rest : rest.substr(0, close);
    if (eventMessage.size() < kMaxEventBytes) {
        eventMessage.append(part.substr(0, kMaxEventBytes - eventMessage.size()));
        if (close == std::string_view::npos) eventMessage += '\n';
    }
    if (close == std::string_view::npos) return;
    inCdata = false;
    // the element's end, and on a short layout the event's, may follow on the line
    const std::string_view after = rest.substr(close + 3);
    if (after != "</log4j:Message>" && after != "</log4j:Throwable>" && contains(after, kEventEnd)) {
        inEvent = false;
        finishEvent();
    }
}

std::string_view GameSession::timeText(std::int64_t ms) {
    const std::int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::int64_t minute = second >= 0 ? second / 60 : (second - 59) / 60;
    // local time differs from UTC by whole minutes: within a minute only the seconds change
    CachedMinute* slot = nullptr;
    for (auto& m : minutes)
        if (m.minute == minute) slot = &m;
    if (!slot) {
        slot = &minutes[nextMinute];
        nextMinute = (nextMinute + 1) % minutes.size();
        const std::time_t t = static_cast<std::time_t>(minute * 60);
        std::tm tm{};
        char buf[16] = "00:00:00";
        if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
        std::memcpy(slot->text, buf, 8);
        slot->minute = minute;
    }
    const int sec = static_cast<int>(second - minute * 60);
    slot->text[6] = static_cast<char>('0' + sec / 10);
    slot->text[7] = static_cast<char>('0' + sec % 10);
    return std::string_view(slot->text, 8);
}

void GameSession::finishEvent() {
    std::string message;
    message.swap(eventMessage);
    if (const std::size_t amp = message.find('&'); amp != std::string::npos) unescapeXml(message, amp);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const std::uint8_t kind = eventKind(eventLevel);
    const std::string_view time = timeText(eventTimeMs);

    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = message.find('\n', start);
        const std::string_view part =
            std::string_view(message).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first) {
            // "[time] [thread/LEVEL]: part", made in a buffer kept from event to event
            const std::string_view pieces[] = {"[", time, "] [", eventThread, "/", eventLevel, "]: ", part};
            std::size_t size = 0;
            for (const auto piece : pieces) size += piece.size();
            eventLine.resize(size);
            char* out = eventLine.data();
            for (const auto piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
            appendText(kind, eventLine, eventAscii);
        } else {
            appendText(kind, part, eventAscii);
        }
        first = false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    noteReport(eventThread, message);
    if (const unsigned words = detect::scanWords(message); mayDetect(message, words))
        detect(message, eventThread, message, words);
    // the next event collects into this buffer again
    message.clear();
    eventMessage.swap(message);
}

void GameSession::cleanText(std::string& text) {
    if (containsToken(text)) text = util::replaceAll(std::move(text), tokenSearch.pattern, kMaskedToken);
    const std::size_t had = text.size();
    // room for the mark that tells the line was cut
    constexpr std::size_t kKept = kMaxLineBytes - 64;
    if (!util::isValidUtf8(text)) {
        if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
        text = toValidUtf8(text);
        if (!util::isValidUtf8(text)) text = util::wideToUtf8(util::utf8ToWide(text));
    }
    if (text.size() > kMaxLineBytes || (had > kMaxLineBytes && text.size() > kKept)) {
        text = util::utf8Truncate(text, kKept);
        text += " [cut: the line had " + std::to_string(had) + " bytes]";
    }
}

void GameSession::appendLine(OutputLine line) {
    readToken();
    cleanText(line.text);
    {
        std::lock_guard lock(mutex);
        output.push(line);
        dropOverBudget();
        countLines(1);
    }
    wakeForLines();
}

void GameSession::countLines(std::size_t n) {
    // under the mutex, so one writer at a time: a plain store, not an atomic add
    revision.store(revision.load(std::memory_order_relaxed) + static_cast<std::int64_t>(n), std::memory_order_release);
}

void GameSession::dropOverBudget(std::size_t reuse) {
    // the newest line stays, whatever its size
    std::size_t to = 0;
    while (output.bytes() > kMaxBytes && output.size() > 1) {
        // a slot the ring handed an empty buffer back to takes the dropped one
        while (to < reuse && staged[to].text.capacity() > kReused) ++to;
        const bool keep = to < reuse && output[0].text.capacity() <= kLongReused;
        output.popFront(keep ? &staged[to++].text : nullptr);
    }
}

void GameSession::wakeForLines() {
    // once until the lines are read: a flood of lines wakes the UI once, not once a
    // line; the plain load spares the exchange while the UI has not read them
    if (!linesWoken.load(std::memory_order_relaxed) && !linesWoken.exchange(true)) wakeMainThread();
}

void GameSession::appendText(std::uint8_t kind, std::string_view text, bool ascii, bool mayHoldToken) {
    if (stagedCount == staged.size()) staged.emplace_back();
    OutputLine& slot = staged[stagedCount++];
    slot.kind = kind;
    const bool clean = text.size() <= kMaxLineBytes && !(mayHoldToken && containsToken(text)) &&
                       (ascii || util::isValidUtf8(text));
    // into the slot's kept buffer, if it has one (see flushOutput); else into
    // a new one sized to the line in steps of 64 bytes, not the double the
    // string would take: the ring's buffers stay few pages, each a fault first
    if (text.size() > slot.text.capacity() && text.size() < kReused) {
        std::string fresh;
        fresh.reserve(text.size() | 63);
        fresh.assign(text);
        slot.text.swap(fresh);
    } else {
        slot.text.assign(text);
    }
    if (!clean) cleanText(slot.text);
}

void GameSession::onOutput(std::string_view line) {
    stageOutput(line);
    flushOutput();
}

void GameSession::flushOutput() {
    if (stagedCount == 0) return;
    // Buffers of up to kReused come back from dropped lines for later lines;
    // the first few slots keep those of long lines too, so that a game
    // printing long lines asks for no memory either. Bigger ones elsewhere,
    // and slots past a few thousand, are let go.
    constexpr std::size_t kSlots = 4096;
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < stagedCount; ++i) {
            OutputLine& line = staged[i];
            output.push(line);
            // line holds the dropped line now
            if (line.text.capacity() > (i < kLongSlots ? kLongReused : kReused)) std::string().swap(line.text);
        }
        // past the byte budget the ring hands back no buffer: the dropped lines' go to the first slots
        dropOverBudget(std::min(stagedCount, kLongSlots));
        countLines(stagedCount);
    }
    stagedCount = 0;
    if (staged.size() > kSlots) staged.resize(kSlots);
    wakeForLines();
}

std::vector<OutputLine> GameSession::lines(std::size_t n) const {
    // before the copy: a line stored after it wakes the UI again
    linesWoken.store(false);
    std::lock_guard lock(mutex);
    const std::size_t count = n == 0 || n >= output.size() ? output.size() : n;
    return output.copyFrom(output.size() - count);
}

OutputDelta GameSession::linesFrom(std::uint64_t from) const {
    linesWoken.store(false);
    OutputDelta d;
    std::lock_guard lock(mutex);
    d.end = static_cast<std::uint64_t>(revision.load(std::memory_order_relaxed));
    d.kept = d.end - output.size();
    d.first = std::max(from, d.kept);
    if (d.first >= d.end) {
        d.first = d.end;
        return d;
    }
    d.lines = output.copyFrom(d.first - d.kept);
    return d;
}

void GameSession::readToken() {
    if (tokenSearch.pattern != accessToken) tokenSearch = TokenSearch(accessToken);
}

bool GameSession::containsToken(std::string_view text) const {
    const std::size_t m = tokenSearch.pattern.size();
    return m != 0 && text.size() >= m && tokenSearch.in(text);
}

GameSession::TokenSearch::TokenSearch(std::string p) : pattern(std::move(p)) {}

// The token is looked for in every stored line. Candidates are the positions
// of its first byte with its last byte at the token's end, found a block of
// positions at a time and then compared whole: a hex token's letters fill
// ordinary text and data, so a search that skips by the byte it reads
// (Horspool) moves a few bytes at a time, on branches no processor predicts.
bool GameSession::TokenSearch::in(std::string_view text) const {
    const std::size_t m = pattern.size();
    if (m == 0 || text.size() < m) return false;
    if (m == 1) return text.find(pattern[0]) != std::string_view::npos;
    const std::size_t starts = text.size() - m + 1;
    const char* t = text.data();
#if defined(OLVANE_TOKEN_AVX2)
    if (starts >= 32 && kTokenAvx2) return tokenInAvx2(t, starts, pattern);
#endif
#if defined(__SSE2__)
    if (starts >= 16) {
        const __m128i first = _mm_set1_epi8(pattern[0]);
        const __m128i last = _mm_set1_epi8(pattern[m - 1]);
        const auto candidates = [&](std::size_t at) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + m - 1));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        };
        std::size_t pos = 0;
        for (; pos + 16 <= starts; pos += 16)
            if (const std::uint32_t mask = candidates(pos); mask && tokenAt(t + pos, mask, pattern)) return true;
        if (pos == starts) return false;
        // the last block ends at the last start, its first positions already seen
        const std::size_t back = starts - 16;
        const std::uint32_t mask = candidates(back) >> (pos - back) << (pos - back);
        return mask && tokenAt(t + back, mask, pattern);
    }
#endif
    for (std::size_t pos = 0; pos < starts; ++pos)
        if (t[pos] == pattern[0] && t[pos + m - 1] == pattern[m - 1] && std::memcmp(t + pos + 1, pattern.data() + 1, m - 2) == 0)
            return true;
    return false;
}

void GameSession::kill() {
    killed.store(true);
    if (process) process->kill();
}

std::optional<int> GameSession::lanPort() const {
    std::lock_guard lock(mutex);
    return openLanPort;
}

std::string GameSession::serverAddress() const {
    std::lock_guard lock(mutex);
    return server;
}

void GameSession::handleMessage(const std::string& message) { detectPlain(message, detect::scanWords(message)); }

void GameSession::detectPlain(std::string_view line, unsigned words) {
    const auto parts = detect::splitLogLine(line);
    if (parts) noteReport(parts->thread, parts->message);
    detect(line, parts ? parts->thread : std::string_view(), parts ? parts->message : std::string_view(), words);
}

void GameSession::noteReport(std::string_view thread, std::string_view message) {
    if (!message.starts_with(kCrashSaid)) return;
    if (const auto named = reportNamedInMessage(message); named && detect::isGameThread(thread))
        reportNamed.assign(*named);
}

void GameSession::detect(std::string_view message, std::string_view thread, std::string_view body, unsigned words) {
    detectLan(message, body, thread);
    std::optional<std::string_view> host;
    if (words & detect::WordConnectingHint) host = detect::findServerHost(message);
    if (host) {
        const auto now = steadyNow();
        std::lock_guard lock(mutex);
        leaveServer(now);
        server = util::toLower(std::string(*host));
        serverJoined = now;
    } else if (words & detect::WordServerLeave) {
        const auto now = steadyNow();
        std::lock_guard lock(mutex);
        leaveServer(now);
    }
}

void GameSession::detectLan(std::string_view message, std::string_view body, std::string_view thread) {
    // Only the game's own messages count, never text others can send: the
    // message itself must be the announcement or the stop, as the integrated
    // server or the system chat says it, on a thread of the game.
    // every form starts with "Started", "Stopping" or a chat tag
    if (body.empty() || (body[0] != '[' && body[0] != 'S' && body[0] != 's')) return;
    if (!detect::isGameThread(thread)) return;
    std::optional<int> port = detect::startedServingPort(body);
    if (!port) port = detect::announcedLanPort(body);
    if (port && detect::mentionsAuthlib(message)) port.reset();
    const bool stopped = detect::isLanStop(body) && !detect::mentionsAuthlib(message);
    if (port && *port >= 1 && *port <= 65535) {
        // a world's port stays until that world stops: a later line cannot move it
        std::optional<int> open;
        {
            std::lock_guard lock(mutex);
            open = openLanPort;
        }
        if (!open) {
            // what a line names is the game's only where the game listens
            const bool listening = listensOn ? listensOn(*port)
                                             : process && gamesockets::treeListensOn(static_cast<int>(process->pid()), *port);
            if (!listening) {
                log::warn("game", "LAN port {} named in the output is not one the game listens on; ignored", *port);
                port.reset();
            }
        } else if (*open != *port) {
            log::warn("game", "LAN port {} named while the world on {} is open; ignored", *port, *open);
            port.reset();
        }
    }
    if (port && *port >= 1 && *port <= 65535) {
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            if (openLanPort != *port) {
                openLanPort = *port;
                changed = true;
            }
        }
        if (changed) {
            log::info("game", "LAN server detected on port {}", *port);
            const int p = *port;
            notify([p](GameSession& s) { return s.onLanPort ? (s.onLanPort(p), true) : false; });
        }
    }
    if (stopped) {
        bool closed = false;
        {
            std::lock_guard lock(mutex);
            if (openLanPort) {
                openLanPort.reset();
                closed = true;
            }
        }
        if (closed) notify([](GameSession& s) { return s.onLanClosed ? (s.onLanClosed(), true) : false; });
    }
}

void GameSession::leaveServer(std::chrono::steady_clock::time_point now) {
    if (!server.empty() && serverJoined)
        StatsStore::instance().addServerTime(
            server, std::chrono::duration_cast<std::chrono::seconds>(now - *serverJoined).count(), profileId);
    server.clear();
    serverJoined.reset();
}

void GameSession::stampStart() {
    startMs = util::nowMs();
    startSteady = steadyNow();
    atStart = snapshotGameFolder(gameDir);
}

void GameSession::notify(Event call) {
    postToMain([self = shared_from_this(), call = std::move(call)] {
        if (call(*self)) return;
        // a session nobody takes over must not grow without bound
        if (self->missed.size() == kMaxMissed) self->missed.pop_front();
        self->missed.push_back(call);
    });
}

void GameSession::replayMissed() {
    std::deque<Event> events = std::move(missed);
    missed.clear();
    for (auto& call : events) call(*this);
}

bool GameSession::markRunning() {
    int expected = Preparing;
    return state.compare_exchange_strong(expected, Running);
}

void GameSession::removeArgFile() {
    argFileGone = true;
    if (argFileRemoval) {
        argFileRemoval->remove();
    } else if (!argFile.empty()) {
        argfile::removeFile(argFile);
    }
}

} // namespace mc
