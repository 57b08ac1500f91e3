#pragma once
// Parallel verifying downloader: brings a batch of files onto the disk,
// skipping those already valid, transferring the rest over curl multi handles
// (one, or for a large batch one per network thread) and moving each into
// place only after its size and SHA-1 match. However many handles a batch
// uses, it never has more than 8 sockets open to one host (name and port) at
// once, kept-alive idle connections included.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/net/download_item.h"

namespace mc {

// Blocks until every item is valid on disk or has failed. Each transfer writes
// a locked part file of its own (util::PartFile) and moves only that one, once
// verified, into place; so two batches sharing a target never hand over each
// other's half file. Part files of the targets that nobody writes any more are
// removed first. Throws CancelledError
// when the token is set during the transfers (running ".part" files are
// removed, finished targets stay) and passes on an exception of the validity
// test; failed files never throw, the result tells.
//
// Never call this from a ThreadPool worker: it waits for tasks it submits to
// that same pool (the validity tests, and the writing and hashing of received
// files), and could wait forever with every worker busy.
DownloadResult downloadAll(std::vector<DownloadItem> items, const DownloadOptions& options);

} // namespace mc
