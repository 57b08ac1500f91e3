/*
 * Makes whole-file copies and judges copies already in place. copyFileAtomic fills a temporary
 * file through copyContent and renames it over the destination; inspectCopy only looks and changes
 * nothing. Outcomes are returned as a bool or a CopyState, and the caller decides what to do with
 * them.
 */
#include "install/file_copy.h"

#include <cstdio>
#include <vector>

#include "core/base/text.h"
#include "core/files/files.h"
#include "core/files/hash.h"
#include "core/files/held.h"

namespace fs = std::filesystem;

namespace mc::versions {

namespace {

constexpr std::size_t kBuffer = 256 * 1024;

bool copyContent(const fs::path& src, const fs::path& tmp) {
    util::FilePtr in = util::openFile(src, "rb");
    if (!in) return false;
    // "x": a leftover or a planted link at the temporary name is not reused.
    util::FilePtr out = util::openFile(tmp, "wbx");
    if (!out) return false;
    std::vector<char> buf(kBuffer);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n > 0 && std::fwrite(buf.data(), 1, n, out.get()) != n) return false;
        // A short read means the end of the file or an error, told apart by ferror below. A 600
        // KiB file is read as 256, 256 and 88 KiB, and the third read ends the loop.
        if (n < buf.size()) break;
    }
    if (std::ferror(in.get())) return false;
    // Closed by hand because buffered bytes may be written only here, and a failure such as a full
    // disk must fail the copy.
    return std::fclose(out.release()) == 0;
}

} // namespace

bool copyFileAtomic(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (dst.has_parent_path()) util::ensureDir(dst.parent_path());
    // this copy's own name, recorded before it is made: a kill leaves nothing for good
    const util::HeldTemporary held = util::HeldTemporary::fresh(
        dst.parent_path(), "." + util::pathToUtf8(dst.filename()), ".copy-", util::HeldTemporary::Kind::File);
    const fs::path& tmp = held.path();
    if (!copyContent(src, tmp)) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, dst, ec);  // replaces a file or a link, never writes through one
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

CopyState inspectCopy(const fs::path& dst, std::int64_t size, const std::string& sha1) {
    std::error_code ec;
    // The link itself is examined, so a link at dst is Wrong even when its target has the right
    // content.
    const fs::file_status st = fs::symlink_status(dst, ec);
    if (ec || st.type() == fs::file_type::not_found) return CopyState::Missing;
    if (st.type() == fs::file_type::directory) return CopyState::Blocked;
    if (st.type() != fs::file_type::regular) return CopyState::Wrong;
    if (size >= 0) {
        const auto actual = fs::file_size(dst, ec);
        if (ec || actual != static_cast<std::uintmax_t>(size)) return CopyState::Wrong;
    }
    if (!sha1.empty()) {
        const std::optional<std::string> digest = hash::sha1File(dst);
        if (!digest || *digest != util::toLower(sha1)) return CopyState::Wrong;
    }
    return CopyState::Good;
}

} // namespace mc::versions
