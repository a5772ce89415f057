// Widget tests run without a display. gtest_discover_tests runs the binary
// without the tests' ENVIRONMENT, so the platform is chosen here as well.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "qtui/application.h"

int main(int argc, char* argv[]) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  tide::SetUpApplication(nullptr);
  return RUN_ALL_TESTS();
}
