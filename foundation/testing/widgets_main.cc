// main() of the GoogleTest programs whose tests need a QApplication. Widgets only ever
// offscreen here, also when CTest lists the tests without the environment it runs them in.
// Listing the tests (which the build does for CTest) needs no application at all.
#include <QApplication>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  std::optional<QApplication> application;
  if (!listing) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    application.emplace(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
