// The tools' tests: the shared temporary directory and file helpers, and a few of their own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/testing/testing.h"

namespace macsim::testing {

using vesprin_testing::TempDir;
using vesprin_testing::readFile;
using vesprin_testing::writeFile;
using vesprin_testing::lstatOf;

}  // namespace macsim::testing
