/*
 * Checks how the appearance setting is stored and applied, and how readable and keyboard-friendly
 * the window is under it. The first tests go from raw string through AppearanceController to the
 * application palette. The later ones build a WindowRig, render the window to an image and measure
 * pixels: textContrasts() compares text colours with what lies behind them, and focus tests
 * compare renderings to find a ring or a hover plate. The palette belongs to the whole process, so
 * several tests put back the default one at their end.
 */
#include "ui/Appearance.h"

#include "MainWindowTestSupport.h"
#include "MemoryPreferences.h"

#include "ui/Styles.h"
#include "ui/ZoneNameDialog.h"
#include "ui/ZoneRow.h"
#include "ui/ZonesSection.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QGraphicsEffect>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QToolButton>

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
        // The hash of a value equals that of its raw string under the same seed, here 7.
        EXPECT_EQ(qHash(c.value, 7), qHash(QString::fromLatin1(c.raw), 7));
    }
    // Matching is exact: no case folding, no trimming, and a lower-cased label such as "hell" is
    // not a raw value.
    for (const char *raw : {"Dark", "LIGHT", " system", "dark ", "", "hell"})
        EXPECT_EQ(appearance::fromRawValue(QLatin1String(raw)), std::nullopt) << raw;
}

namespace {

// The palette the application has without any appearance applied.
QColor systemWindow()
{
    // A default-constructed palette sets no role, so this drops whatever an earlier test applied.
    QApplication::setPalette(QPalette());
    return QApplication::palette().color(QPalette::Window);
}

void settle()
{
    // Palette changes and repaints travel as events, and handling one may post another; a single
    // pass could return before the follow-ups ran.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(AppearanceController, AppliesTheStoredValueToTheWholeApplication)
{
    const QColor system = systemWindow();
    const QColor dark = appearance::darkPalette().color(QPalette::Window);
    const QColor light = appearance::lightPalette().color(QPalette::Window);
    // Were the system colour equal to one of the two, the table below could not tell an applied
    // appearance from an ignored one.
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
        // An absent value stays unplanted, so the controller meets a missing key rather than an
        // empty string.
        if (c.stored)
            prefs.plant(QStringLiteral("appearance"), *c.stored);
        // Construction alone has to apply the stored value; nothing else is called on the
        // controller before the palette is checked.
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

    // Written straight to the preferences here, and further down through the controller's setter:
    // the first must reach the windows, the second must reach the preferences as well.
    prefs.setString(QStringLiteral("appearance"), QStringLiteral("dark"));
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), appearance::darkPalette().color(QPalette::Window));
    EXPECT_EQ(other.palette().color(QPalette::WindowText), appearance::darkPalette().color(QPalette::WindowText));

    controller.setAppearanceRaw(QStringLiteral("light"));
    settle();
    EXPECT_EQ(prefs.raw(QStringLiteral("appearance")).toString(), QStringLiteral("light"));
    EXPECT_EQ(window.palette().color(QPalette::Window), appearance::lightPalette().color(QPalette::Window));

    // An unknown value, since case counts, so the windows return from light to the system colour.
    prefs.setString(QStringLiteral("appearance"), QStringLiteral("Light"));
    settle();
    EXPECT_EQ(window.palette().color(QPalette::Window), system);
    EXPECT_EQ(QApplication::palette().resolveMask(), 0u) << "the desktop's palette, still following the desktop";
}

namespace {

// The colour most of an area is painted in: the background behind the text in it.
QColor dominant(const QImage &image, const QRect &area)
{
    // Anti-aliased text spreads over many shades, so the plain background wins the count as long
    // as it covers more pixels than any one text colour. An area wholly outside the image leaves
    // the counts empty and yields black.
    QHash<QRgb, int> counts;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb most = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best) {
            best = it.value();
            most = it.key();
        }
    return QColor::fromRgb(most);
}

bool dimmed(const QWidget *widget, const QWidget *top)
{
    // Climbs through the parents because an effect on an ancestor fades its children too. The walk
    // stops before top, whose own effect would not count.
    for (const QWidget *w = widget; w && w != top; w = w->parentWidget()) {
        if (w->graphicsEffect() && w->graphicsEffect()->isEnabled())
            return true;
        // A device row fades itself by painting in fainter colours.
        if (auto *row = qobject_cast<const DeviceRow *>(w); row && row->drawnOpacity() < 1.0)
            return true;
    }
    return false;
}

// The description starts with the widget's object name and a space; the window test cuts at that
// space to learn which widgets were measured.
struct Contrast {
    QString what;
    double ratio;
};

// Every text the window shows to a user who can act on it, each visible label and button, with
// the contrast of its colour against what a rendering of the window draws behind it. Disabled
// controls and rows dimmed while they cannot be used are left out, as the guidelines leave them.
QList<Contrast> textContrasts(QWidget *top)
{
    // One rendering is shared by the whole loop, so the backgrounds compared come from the same
    // moment.
    const QImage shot = top->grab().toImage();
    static const QRegularExpression css(QStringLiteral("color:\\s*(#[0-9a-fA-F]{6})"));
    QList<Contrast> found;
    for (QWidget *widget : top->findChildren<QWidget *>()) {
        if (!widget->isVisible() || !widget->isEnabled() || dimmed(widget, top))
            continue;
        QString text;
        QColor ink;
        QRect area;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
            if (text.isEmpty() || !label->pixmap().isNull())
                continue;
            ink = label->palette().color(label->foregroundRole());
            // A link names its colour in its markup.
            if (const auto named = css.match(text); label->textFormat() == Qt::RichText && named.hasMatch())
                ink = QColor(named.captured(1));
            area = label->contentsRect();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
            if (text.isEmpty())
                continue;
            ink = button->palette().color(QPalette::ButtonText);
            area = button->rect().adjusted(8, 8, -8, -8); // the face, inside its border
        } else {
            continue;
        }
        // The area is in the widget's own coordinates and the picture in those of top, so the
        // corner is mapped first.
        const QColor behind = dominant(shot, QRect(widget->mapTo(top, area.topLeft()), area.size()));
        found.append({widget->objectName() + QStringLiteral(" “") + text.left(30) + QStringLiteral("” ") + ink.name()
                          + QStringLiteral(" on ") + behind.name(),
                      ui::contrastRatio(ink, behind)});
    }
    return found;
}

QRect rectIn(const QWidget *widget, const QWidget *top)
{
    return {widget->mapTo(top, QPoint(0, 0)), widget->size()};
}

} // namespace

TEST(Contrast, RatiosAsTheGuidelinesMeasureThem)
{
    // The ratio runs from 1 for equal colours to 21 for black and white, whichever is in front.
    // The greys #777777 and #767676 are neighbours on either side of 4.5. Alpha 128 leaves 127/255
    // of the white, which is 0x7f per channel.
    const struct {
        QColor foreground, background;
        double ratio;
    } cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::black, 21.0},
        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
        {QColor(0x76, 0x76, 0x76), Qt::white, 4.54},
        {QColor(0, 0, 0, 128), Qt::white, 4.00}, // half-transparent black lies over white as #7f7f7f
        {QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56), 1.0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(ui::contrastRatio(c.foreground, c.background), c.ratio, 0.01)
            << c.foreground.name(QColor::HexArgb).toStdString() << " on " << c.background.name().toStdString();

    // Made readable, and changed no more than that takes.
    for (const QColor &background : {QColor(Qt::white), QColor(0x25, 0x26, 0x28), QColor(0x80, 0x80, 0x80)}) {
        // A colour that already suffices must come back unchanged; another must reach the limit
        // and overshoot it by less than 0.1. The middle grey is the tight case: white on it
        // reaches only about 3.95, black about 5.3.
        for (const QColor &colour : {QColor(0xe5, 0x39, 0x35), QColor(0x34, 0xc7, 0x59), QColor(0x30, 0x8c, 0xc6)}) {
            const QColor made = ui::withContrast(colour, background, ui::kTextContrast);
            EXPECT_GE(ui::contrastRatio(made, background), ui::kTextContrast) << colour.name().toStdString();
            if (ui::contrastRatio(colour, background) >= ui::kTextContrast)
                EXPECT_EQ(made, colour) << colour.name().toStdString();
            else
                EXPECT_LT(ui::contrastRatio(made, background), ui::kTextContrast + 0.1) << colour.name().toStdString();
        }
    }
    EXPECT_EQ(ui::withContrast(Qt::black, Qt::white, ui::kTextContrast), QColor(Qt::black));
}

TEST(Contrast, EveryTextOfTheWindowAndItsDialogIsReadableInBothAppearances)
{
    for (const char *look : {"light", "dark"}) {
        SCOPED_TRACE(look);
        WindowRig rig;
        rig.make(QString::fromLatin1(look));
        AppearanceController appearance(rig.preferences);
        rig.settle();
        // Names met across the states checked below. They are gathered over the whole pass because
        // the activate and deactivate buttons are not on show at the same time.
        QSet<QString> seen;
        const auto check = [&](QWidget *top) {
            for (const Contrast &c : textContrasts(top)) {
                EXPECT_GE(c.ratio, ui::kTextContrast) << c.what.toStdString();
                seen << c.what.section(u' ', 0, 0);
            }
        };
        check(rig.view.get()); // nothing chosen, no zone yet: the hint and the disabled "Aktivieren"

        rig.tap(WindowRig::usbID);
        rig.tap(WindowRig::hdmiID);
        rig.store->add(QStringLiteral("Wohnzimmer"), rig.controller->selectedUIDs());
        // Labels without text are skipped by textContrasts(), and zoneHotKey is among the names
        // expected at the end, so the zone gets a key.
        rig.store->setHotKey(HotKeyCombo{40, 0x1800, QString()}, rig.store->zones().first());
        rig.settle();
        check(rig.view.get()); // sliders, "Aktivieren (2)", the zone with its hot key

        rig.view->zonesSection()->rows().first()->click();
        rig.settle();
        ASSERT_TRUE(rig.controller->isActive());
        check(rig.view.get()); // the "Aktiv" pill, the red "Deaktivieren", the active zone

        ZoneNameDialog dialog(QStringLiteral("Neue Zone"),
                              QStringLiteral("Sichert die aktuell gewählten Geräte als Zone."),
                              QStringLiteral("Zone 2"), nullptr);
        dialog.show();
        rig.settle();
        check(&dialog);

        // A widget that is hidden, renamed or dimmed would drop out of the measurement unnoticed;
        // this list turns that into a failure.
        for (const char *name : {"subtitle",       "zonesHint",  "devicesHeading", "deviceName",       "transportLabel",
                                 "volumeText",     "delayText",  "zoneName",       "zoneDeviceCount",  "zoneHotKey",
                                 "activePillText", "toneButton", "activateButton", "deactivateButton", "copyrightLine",
                                 "copyrightLink",  "nameLabel",  "dialogMessage",  "saveButton",       "cancelButton"})
            EXPECT_TRUE(seen.contains(QLatin1String(name))) << name << " was not measured";
    }
    QApplication::setPalette(QPalette());
}

TEST(Focus, EveryStopOfTheTabKeyShowsARingInBothAppearances)
{
    for (const char *look : {"light", "dark"}) {
        SCOPED_TRACE(look);
        WindowRig rig;
        rig.hw.addOutput(13, QStringLiteral("usb-2"), QStringLiteral("Kopfhörer"), hal::fourCC("usb "));
        rig.make(QString::fromLatin1(look));
        AppearanceController appearance(rig.preferences);
        rig.tap(WindowRig::usbID);
        rig.store->add(QStringLiteral("Wohnzimmer"), rig.controller->selectedUIDs());
        rig.settle();
        MainView &view = *rig.view;
        view.activateWindow();
        // Keyboard focus needs an active window; without one focusWidget() may be null and the key
        // clicks have no target.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));

        // Given by a click, the focus shows no ring; each Tab from there moves a ring along.
        QWidget *start = rig.find(QStringLiteral("appearanceMenu"));
        start->setFocus(Qt::MouseFocusReason);
        rig.settle();
        // Baseline for the ring comparison, taken while the start button holds the focus without
        // showing it.
        const QImage unfocused = view.grab().toImage();
        QStringList visited;
        int previousY = -1;
        // The chain normally ends by coming back to start; the limit of 40 keeps a broken chain
        // from looping on.
        for (int step = 0; step < 40; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            rig.settle();
            QWidget *now = QApplication::focusWidget();
            ASSERT_NE(now, nullptr);
            const QString name = now->objectName();
            SCOPED_TRACE(name.toStdString());
            const QImage shot = view.grab().toImage();
            // The ring: pixels around the control that stand out from how they looked unfocused.
            const QRect around = rectIn(now, &view).adjusted(-14, -14, 14, 14) & shot.rect();
            int ring = 0;
            for (int y = around.top(); y <= around.bottom(); ++y)
                for (int x = around.left(); x <= around.right(); ++x)
                    ring +=
                        ui::contrastRatio(shot.pixelColor(x, y), unfocused.pixelColor(x, y)) >= ui::kGraphicContrast;
            // Half the outline, one pixel wide, is the least accepted: a control of 100 by 30
            // needs 130 changed pixels, and a ring along its full edge has at least 260.
            EXPECT_GE(ring, now->width() + now->height());
            // Back at the start, after its own ring was checked. Leaving here keeps the jump from
            // the bottom to the top out of the order check.
            if (now == start)
                break;
            // Top to bottom, as the window shows them.
            const int y = rectIn(now, &view).center().y();
            EXPECT_GE(y, previousY);
            previousY = y;
            visited << name;
        }
        EXPECT_EQ(visited.count(QStringLiteral("firstLine")), 4);
        for (const char *name : {"reloadButton", "addZoneButton", "zoneRow", "volumeSlider", "delaySlider",
                                 "toneButton", "activateButton", "copyrightLink"})
            EXPECT_TRUE(visited.contains(QLatin1String(name))) << name;
    }
    QApplication::setPalette(QPalette());
}

TEST(Focus, TheAppearanceButtonKeepsNoHoverPlateOnceItsMenuHasClosed)
{
    WindowRig rig;
    rig.make(QStringLiteral("light"));
    AppearanceController appearance(rig.preferences);
    rig.settle();
    auto *button = rig.find<QToolButton>(QStringLiteral("appearanceMenu"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(rig.view.get()));
    // Away from the button, wherever an earlier test left the pointer.
    QCursor::setPos(rig.view->mapToGlobal(QPoint(20, 300)));
    rig.settle();
    // Moving the cursor may bring the button no leave event, so its hover state is cleared by
    // hand.
    button->setAttribute(Qt::WA_UnderMouse, false);
    button->update();
    // Above the icon, inside the face: the window's colour unless a plate is drawn there.
    const QPoint probe(button->width() / 2, 4);
    // Renders just the button and reads one pixel; a colour other than the window's means a plate
    // is drawn.
    const auto plate = [&] {
        return button->grab().toImage().pixelColor(probe) != button->palette().color(QPalette::Window);
    };
    ASSERT_FALSE(plate());

    struct Case {
        const char *name;
        bool pointerStays;
    };
    for (const Case &c : {Case{"the pointer went off through the menu", false}, Case{"the pointer came back", true}}) {
        SCOPED_TRACE(c.name);
        // Where the pointer is when the menu closes.
        QCursor::setPos(c.pointerStays ? button->mapToGlobal(button->rect().center())
                                       : rig.view->mapToGlobal(QPoint(20, 300)));
        rig.settle();
        // As on X11: the menu held the pointer, and the button was never told it had left.
        button->setAttribute(Qt::WA_UnderMouse);
        button->update();
        // Proves that the probe sees a plate. Without this, the check after the menu would pass
        // for nothing in the case where none is expected.
        ASSERT_TRUE(plate());
        // showMenu() returns only once the menu has closed, so the closing is queued beforehand
        // and runs in the menu's own event loop.
        QTimer::singleShot(0, [] {
            if (QWidget *menu = QApplication::activePopupWidget())
                menu->close();
        });
        button->showMenu();
        rig.settle();
        // The hover state has to match where the pointer really is: cleared when it went
        // elsewhere, kept when it rests on the button.
        EXPECT_EQ(button->underMouse(), c.pointerStays);
        EXPECT_EQ(plate(), c.pointerStays);
    }
    QApplication::setPalette(QPalette());
}

TEST(Focus, SwitchingOnAndOffFromTheKeyboardKeepsTheFocusOnTheFooterButton)
{
    WindowRig rig;
    rig.make(QStringLiteral("light"));
    rig.tap(WindowRig::usbID);
    rig.tap(WindowRig::hdmiID);
    rig.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.view.get()));
    auto *activate = rig.find<QPushButton>(QStringLiteral("activateButton"));
    auto *deactivate = rig.find<QPushButton>(QStringLiteral("deactivateButton"));
    // Tab then brings the focus to the activate button, so it arrives from the keyboard and the
    // ring is expected to follow it to the other button.
    rig.find(QStringLiteral("toneButton"))->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), activate);

    QTest::keyClick(activate, Qt::Key_Space);
    ASSERT_TRUE(rig.controller->isActive());
    // The button just pressed gives way to its counterpart. Qt moves the focus off a button that
    // is hidden or disabled, so it has to be handed over on purpose.
    EXPECT_EQ(QApplication::focusWidget(), deactivate);
    EXPECT_TRUE(ui::showsFocus(deactivate));
    QTest::keyClick(deactivate, Qt::Key_Space);
    ASSERT_FALSE(rig.controller->isActive());
    EXPECT_EQ(QApplication::focusWidget(), activate);
}
