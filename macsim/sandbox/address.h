// Each simulated Mac's loopback address of its own (127.77.X.Y), so that the services of
// simulated Macs running side by side on one host never meet on a port, and the record that
// keeps two sandboxes from getting the same one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace macsim {

// 127.77.0.1 … 127.77.255.254: Y is never 0 or 255.
inline constexpr unsigned addressCount = 256 * 254;

// The address with number `index` (taken modulo addressCount).
std::string addressAt(unsigned index);

// The number of `text` when it is one of the addresses above, written plainly ("127.77.3.9").
std::optional<unsigned> addressIndex(std::string_view text);

// The sandbox's /etc/hosts: `address` is localhost, and nothing else is.
std::string hostsText(const std::string& address);

// A directory of claims, one file per address (named after it) holding the sandbox directory
// that has it. Claims are made and checked under a lock on the directory.
class AddressRegistry {
 public:
  // `directory` is made (0755) when missing; claims found in `others` (registries of other
  // users, read only) count as taken.
  explicit AddressRegistry(std::string directory, std::vector<std::string> others = {});

  // Whether the sandbox at `dir` still has `address` (its own state says so).
  using StillHeld = std::function<bool(const std::string& address, const std::string& dir)>;

  // Claims for the sandbox at `dir` the first free address from number `start` on. A claim
  // whose sandbox no longer has its address (removed without destroy) is taken over; a claim
  // that cannot be read, or names a sandbox that has it, is passed over. Fails when none of
  // `count` addresses is free or the directory cannot be used.
  foundation::Result<std::string> claim(const std::string& dir, unsigned start,
                                        const StillHeld& held, unsigned count = addressCount);

  // Gives `address` up when its claim names `dir`.
  void release(const std::string& address, const std::string& dir);

 private:
  std::string directory_;
  std::vector<std::string> others_;
};

}  // namespace macsim
