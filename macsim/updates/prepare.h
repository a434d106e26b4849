// Checking a downloaded update and unpacking it, before anything is replaced. Runs off the
// main thread: it touches nothing but the staging directory and the tools it runs.
#pragma once

#include <string>

#include "foundation/result.h"
#include "macsim/updates/bundle_info.h"
#include "macsim/updates/code_signature.h"
#include "macsim/updates/feed.h"

namespace macsim::updates {

struct PrepareRequest {
  std::string archivePath;        // the download, inside `stagingDirectory`
  std::string stagingDirectory;   // private to this update
  AppcastItem item;               // what the feed announced
  BundleInfo running;             // the running application's bundle
  std::string publicKey;          // raw Ed25519 key of the running application's Info.plist
  CodeSignature* codeSignature = nullptr;
};

// The unpacked bundle's path, once the archive's signature is the update key's, the archive
// unpacks safely into STAGING/unpacked, the bundle in it has the running application's
// identifier and the announced (newer) version and build, and its code signature is valid for
// the running application's identifier and team. Failure in words for the person otherwise.
foundation::Result<std::string> prepareUpdate(const PrepareRequest& request);

}  // namespace macsim::updates
