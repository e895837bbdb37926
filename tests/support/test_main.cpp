#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// One Qt application for the whole run: model objects schedule work on its event loop and
// widget tests need a GUI application. Without a display the offscreen platform serves.
int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
