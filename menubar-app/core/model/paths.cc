#include "menubar-app/core/model/paths.h"

#include <vector>

#include "payload-contract/payload_contract.h"

namespace core {

namespace {

AppPaths layout(const std::string& root, const std::string& bundlePath) {
  AppPaths paths;
  paths.supervisorPlistName = "com.vesprin.server.supervisor.plist";
  paths.legacySupervisorPlist = root + "/Library/LaunchDaemons/com.vesprin.server.supervisor.plist";
  paths.installedAppPath = root + "/Applications/Vesprin Server.app";
  paths.bundleReleaseFile = payload::bundleReleaseFile(bundlePath);
  paths.appDirectory = root + std::string(payload::appDirectory);
  const auto under = [&](std::string_view name) { return payload::join(paths.appDirectory, name); };
  paths.statusFile = under(payload::statusFileName);
  paths.pausedFile = under(payload::pausedFileName);
  paths.logFile = root + "/Library/Logs/Vesprin Server/supervisor.log";
  paths.releaseFile = under(payload::releaseFileName);
  paths.serverCommand = root + std::string(payload::toolPath);
  paths.helperApp = fileURL(under(payload::helperBundleName));
  paths.helperStatusFile = under(payload::helperStatusFileName);
  paths.autoQualifyFile = under(payload::autoQualifyResultName);
  return paths;
}

}  // namespace

AppPaths standardPaths(const std::string& bundlePath) { return layout("", bundlePath); }

AppPaths pathsUnder(const std::string& root, const std::string& bundlePath) { return layout(root, bundlePath); }

std::string standardizedPath(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string fileURL(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace core
