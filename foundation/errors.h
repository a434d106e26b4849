// The system's words for an errno value, in one place.
#pragma once

#include <cerrno>
#include <string>

namespace foundation {

// The text strerror gives for `error` ("No such file or directory"); thread-safe.
std::string errnoMessage(int error = errno);

// `what` + ": " + errnoMessage(error), the shape of every I/O error message here.
std::string errnoMessage(const std::string& what, int error = errno);

}  // namespace foundation
