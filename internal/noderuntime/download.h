// Release downloads from the package mirror, shared by the managed Node.js
// and the other runtimes fetched the same way (Bun): one GET per file,
// redirects followed only on the mirror's own scheme and host, the
// archive's SHA-256 checked against the release folder's checksum list.
#ifndef TULM_INTERNAL_NODERUNTIME_DOWNLOAD_H_
#define TULM_INTERNAL_NODERUNTIME_DOWNLOAD_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tulm::noderuntime {

// The checksum list of every release folder on the mirror.
constexpr std::string_view kChecksumFile = "SHASUMS256.txt";

// Fetches folder_url + name into `file` and checks it against the digest
// that folder_url + kChecksumFile lists for `name`. A status other than 200
// for the archive fails with "failed to download <what>: <status line>"; a
// missing list or entry, or another digest, fails with an error naming the
// archive. On failure `file` may hold partial bytes: callers download into
// scratch space.
Status DownloadVerified(const ContextPtr& ctx, std::string_view folder_url, std::string_view name,
                        const std::string& file, std::string_view what);

}  // namespace tulm::noderuntime

#endif  // TULM_INTERNAL_NODERUNTIME_DOWNLOAD_H_
