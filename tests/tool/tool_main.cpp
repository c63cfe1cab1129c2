// Runs the Tovrin tests inside one application object, on the offscreen
// platform unless another is asked for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
