// Runs the window tests on Qt's offscreen platform, with the settings kept in a temporary
// folder of this process so that tests never see the user's settings or each other's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config_home;
  if (!config_home.isValid()) return 2;
  qputenv("XDG_CONFIG_HOME", config_home.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
