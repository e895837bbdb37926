#include "ui/Appearance.h"

#include "MemoryPreferences.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <optional>

TEST(Appearance, CasesRawValuesLabelsAndIcons)
{
    EXPECT_EQ(appearance::allCases(), (QList<Appearance>{Appearance::system, Appearance::light, Appearance::dark}));
    const struct {
        Appearance value;
        const char *raw, *label, *icon;
    } cases[] = {
        {Appearance::system, "system", "System", "circle.lefthalf.filled"},
        {Appearance::light, "light", "Hell", "sun.max"},
        {Appearance::dark, "dark", "Dunkel", "moon"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(appearance::rawValue(c.value), QLatin1String(c.raw));
        EXPECT_EQ(appearance::fromRawValue(QLatin1String(c.raw)), c.value);
        EXPECT_EQ(appearance::label(c.value), QLatin1String(c.label));
        EXPECT_EQ(appearance::icon(c.value), QLatin1String(c.icon));
        EXPECT_EQ(qHash(c.value, 7), qHash(QString::fromLatin1(c.raw), 7));
    }
    for (const char *raw : {"Dark", "LIGHT", " system", "dark ", "", "hell"})
        EXPECT_EQ(appearance::fromRawValue(QLatin1String(raw)), std::nullopt) << raw;
}

namespace {

// The palette the application has without any appearance applied.
QColor systemWindow()
{
    QApplication::setPalette(QPalette());
    return QApplication::palette().color(QPalette::Window);
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(AppearanceController, AppliesTheStoredValueToTheWholeApplication)
{
    const QColor system = systemWindow();
    const QColor dark = appearance::darkPalette().color(QPalette::Window);
    const QColor light = appearance::lightPalette().color(QPalette::Window);
    ASSERT_NE(system, dark);
    ASSERT_NE(system, light);

    const struct {
        std::optional<QString> stored;
        QColor window;
        std::optional<Appearance> scheme;
    } cases[] = {
        {std::nullopt, system, std::nullopt},
        {QStringLiteral("dark"), dark, Appearance::dark},
        {QStringLiteral("light"), light, Appearance::light},
        {QStringLiteral("Dark"), system, std::nullopt},
        {QStringLiteral("night"), system, std::nullopt},
        {QStringLiteral("system"), system, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<absent>")).toStdString());
        // Start from a dark application, so that "system" has something to undo.
        QApplication::setPalette(appearance::darkPalette());
        MemoryPreferences prefs;
        if (c.stored)
            prefs.plant(QStringLiteral("appearance"), *c.stored);
        AppearanceController controller(prefs);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.window);
        EXPECT_EQ(controller.preferredScheme(), c.scheme);
        EXPECT_EQ(controller.appearanceRaw(), c.stored.value_or(QStringLiteral("system")));
        EXPECT_EQ(prefs.writes(QStringLiteral("appearance")), 0) << "an odd stored value stays stored";
    }
    QApplication::setPalette(QPalette());
}

TEST(AppearanceController, FollowsThePreferenceLiveInEveryWindow)
{
    const QColor system = systemWindow();
    MemoryPreferences prefs;
    AppearanceController controller(prefs);
    QLabel window(QStringLiteral("x"));
    QLabel other(QStringLiteral("y"));
    window.show();
    other.show();

    prefs.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), appearance::darkPalette().color(QPalette::Window));
    EXPECT_EQ(other.palette().color(QPalette::WindowText), appearance::darkPalette().color(QPalette::WindowText));

    controller.setAppearanceRaw(QStringLiteral("light"));
    settle();
    EXPECT_EQ(prefs.raw(QStringLiteral("appearance")).toString(), QStringLiteral("light"));
    EXPECT_EQ(window.palette().color(QPalette::Window), appearance::lightPalette().color(QPalette::Window));

    prefs.setString(QStringLiteral("appearance"), QStringLiteral("Light"));
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), system);
    EXPECT_EQ(QApplication::palette().resolveMask(), 0u) << "the desktop's palette, still following the desktop";
}
