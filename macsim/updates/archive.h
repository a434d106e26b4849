// The update archive: a gzip-compressed POSIX tar (pax) holding one bundle directory,
// "NAME.app/…", with its directories, regular files and symbolic links.
#pragma once

#include <string>

#include "foundation/result.h"

namespace macsim::updates {

// Unpacks the archive at `archivePath` into the empty directory `destination` and answers the
// bundle's directory name. Refused, with a message naming the entry: anything outside one
// top-level "*.app" directory; absolute paths and "..", "." or empty components; a path through
// a symbolic link; an entry that exists already; hard links, devices, FIFOs and sockets;
// symbolic links that are absolute or lead out of the bundle. Permission bits are kept (set-id
// and sticky bits are not), owners are the caller. A refused archive leaves what was written so
// far for the caller to remove with `destination`.
foundation::Result<std::string> extractBundleArchive(const std::string& archivePath,
                                                     const std::string& destination);

// Packs the bundle at `bundlePath` (directories, regular files and symbolic links only) into a
// new archive at `archivePath`, under the bundle's directory name, entries in sorted order.
foundation::Status createBundleArchive(const std::string& bundlePath, const std::string& archivePath);

}  // namespace macsim::updates
