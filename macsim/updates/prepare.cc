#include "macsim/updates/prepare.h"

#include <sys/stat.h>

#include "foundation/errors.h"
#include "macsim/updates/archive.h"
#include "macsim/updates/signature.h"

namespace macsim::updates {

foundation::Result<std::string> prepareUpdate(const PrepareRequest& request) {
  if (!verifyFileSignature(request.archivePath, request.item.signature, request.publicKey))
    return foundation::fail("The update isn’t signed with this application’s update key.");

  const std::string unpacked = request.stagingDirectory + "/unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0)
    return foundation::fail("The update couldn’t be unpacked: " + foundation::errnoMessage(unpacked));
  const auto name = extractBundleArchive(request.archivePath, unpacked);
  if (!name) return foundation::fail("The update archive was refused: " + name.error() + ".");
  const std::string bundle = unpacked + "/" + *name;

  const auto info = readApplication(bundle);
  if (!info) return foundation::fail("The update holds no valid application: " + info.error() + ".");
  if (info->identifier != request.running.identifier)
    return foundation::fail("The update is for another application (" + info->identifier + ").");
  if (info->version != request.item.version || info->build != request.item.build ||
      !isNewer(info->version, info->build, request.running.version, request.running.build))
    return foundation::fail("The update holds version " + info->version + " (" + info->build +
                            "), not the newer version " + request.item.version + " (" +
                            request.item.build + ") the feed announced.");

  const auto team = request.codeSignature->teamIdentifier(request.running.path);
  if (!team)
    return foundation::fail("This application’s own code signature can’t be read, so no update can be checked against it: " +
                            team.error());
  const auto requirement = updateRequirement(request.running.identifier, *team);
  if (!requirement) return foundation::fail("This application’s team identifier can’t be used: " + *team);
  if (auto verified = request.codeSignature->verify(bundle, *requirement); !verified)
    return foundation::fail("The update’s code signature isn’t valid for this application: " +
                            verified.error());
  return bundle;
}

}  // namespace macsim::updates
