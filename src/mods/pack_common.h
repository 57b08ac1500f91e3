#pragma once
// Pieces both pack installers share.

#include <optional>
#include <string>
#include <vector>

#include "core/downloader.h"
#include "instances/instance.h"
#include "mods/modpacks.h"

namespace mc::modpacks::detail {

// Extra digest a pack gives for a file beyond the downloader's SHA-1.
struct Sha512Check {
    std::filesystem::path target;
    std::string sha512;
};

// downloadAll, then the SHA-512 checks: a file that fails one is deleted and
// counted as failed. Warns about files that carry no digest at all.
DownloadResult downloadPackFiles(std::vector<DownloadItem> items, const std::vector<Sha512Check>& sha512,
                                 const DownloadOptions& options);

// SHA-512 of a file (lower-case hex), read in chunks; empty when unreadable.
std::string sha512File(const std::filesystem::path& p);

// Creates the instance; runs body(instance), removing the instance again when
// body is cancelled.
Instance createThen(Instance rec, const std::function<Instance(Instance)>& body);

// Archive filter for override trees.
bool overrideFilter(const std::string& relativeName);

} // namespace mc::modpacks::detail
