#include "macsim/sandbox/macos_programs.h"

#include <algorithm>
#include <string>

namespace macsim {

namespace {

constexpr std::string_view binPrograms[] = {
    "[",     "bash",  "cat",  "chmod",     "cp",   "csh",    "dash",     "date", "dd",    "df",
    "echo",  "ed",    "expr", "hostname",  "kill", "ksh",    "launchctl", "link", "ln",  "ls",
    "mkdir", "mv",    "pax",  "ps",        "pwd",  "realpath", "rm",     "rmdir", "sh",  "sleep",
    "stty",  "sync",  "tcsh", "test",      "unlink", "wait4path", "zsh",
};

// The other directories, each with the programs macOS has there.
struct Directory {
  std::string_view path;
  std::span<const std::string_view> names;
};

constexpr std::string_view usrBin[] = {
    "awk", "base64", "basename", "bc", "bzip2", "cd", "chgrp", "cksum", "cmp", "codesign", "comm",
    "csrutil", "curl", "cut", "defaults", "diff", "dirname", "ditto", "dscacheutil", "dscl", "du",
    "egrep", "env", "expand", "false", "fgrep", "file", "find", "fold", "getconf", "getopt", "grep",
    "groups", "gunzip", "gzcat", "gzip", "head", "hdiutil", "hexdump", "iconv", "id", "install",
    "join", "jot", "killall", "last", "less", "lipo", "locale", "logger", "login", "logname",
    "lsappinfo", "man", "mkfifo", "mktemp", "more", "nc", "nice", "nohup", "od", "open", "openssl",
    "osascript", "paste", "patch", "perl", "pgrep", "pkill", "plutil", "pmset", "printenv",
    "printf", "readlink", "renice", "rev", "rsync", "say", "scp", "script", "sdiff", "security",
    "sed", "seq", "sftp", "shasum", "sort", "split", "sqlite3", "ssh", "stat", "strings", "su",
    "sudo", "sw_vers", "tail", "tar", "tccutil", "tee", "time", "touch", "tput", "tr", "true",
    "tty", "uname", "uniq", "unzip", "uptime", "users", "uuidgen", "vi", "vim", "wc", "what",
    "whereis", "which", "who", "whoami", "xargs", "xattr", "xxd", "yes", "zcat", "zip",
};
constexpr std::string_view usrSbin[] = {
    "chown", "chroot", "createhomedir", "diskutil", "dseditgroup", "installer", "ioreg", "lsof",
    "networksetup", "pkgutil", "scutil", "softwareupdate", "spctl", "sysadminctl", "sysctl",
    "system_profiler", "systemsetup", "visudo",
};
constexpr std::string_view sbin[] = {
    "dmesg", "fsck", "halt", "ifconfig", "launchd", "md5", "mknod", "mount", "nologin", "ping",
    "ping6", "reboot", "route", "shutdown", "umount",
};
constexpr std::string_view usrLibexec[] = {"PlistBuddy", "path_helper"};

constexpr Directory directories[] = {
    {"/usr/bin", usrBin},
    {"/usr/sbin", usrSbin},
    {"/sbin", sbin},
    {"/usr/libexec", usrLibexec},
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const std::string_view> macosBinPrograms() { return binPrograms; }

bool macosHas(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.empty() || path[0] != '/') return false;
  const std::string_view directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (directory == "/bin") return contains(binPrograms, name);
  for (const auto& d : directories)
    if (d.path == directory) return contains(d.names, name);
  return false;
}

bool macosFindsOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  for (const char* directory : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    if (macosHas(std::string(directory) + "/" + std::string(name))) return true;
  return false;
}

}  // namespace macsim
