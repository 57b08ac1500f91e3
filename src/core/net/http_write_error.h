#pragma once
// Between the HTTP client and its file download: the errno of the last body
// write to a file that failed on this thread (ENOSPC, EIO, ...), 0 when the
// last request's writes all went through. The disk's side, not the server's.

namespace mc::http {

int lastBodyWriteError();

} // namespace mc::http
