// X authority files (the format xauth keeps in ~/.Xauthority): records of a family, an address,
// a display number, an authorization name and its data, each field a big-endian 16-bit length
// and its bytes. The authorization dialog, which runs as a user of its own, gets the console
// user's cookies for the display it is shown on, and no other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macsim::launchd {

// The display number of an X display name (":N", "host:N", ":N.S"); absent when there is none.
std::optional<std::string> displayNumber(std::string_view display);

// The records of the authority file `bytes` for display number `number`, in the same format;
// empty when there are none. A truncated record ends the reading (what came before is kept).
std::string authorityFor(std::string_view bytes, std::string_view number);

}  // namespace macsim::launchd
