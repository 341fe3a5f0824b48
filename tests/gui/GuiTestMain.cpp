#include <gtest/gtest.h>

#include "gui/Application.h"

int main(int argc, char** argv) {
  // No display is needed, nor wanted: nothing may wait on a window of its own.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  mivel::Application application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
