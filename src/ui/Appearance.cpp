/*
 * Turns the stored choice of look into a palette on the whole application. The controller reads
 * the preference text, maps it to an optional scheme and sets a dark, a light or an empty palette.
 * A change made through the setter takes the same way as one made elsewhere: it is written to the
 * preferences, whose notification then brings the controller to apply it and emit its signal. The
 * free functions hold the texts for each case and build both palettes from one shared recipe.
 */
#include "ui/Appearance.h"

#include "ports/Preferences.h"
#include "ui/Styles.h"

#include <QApplication>
#include <QHashFunctions>

namespace appearance {

// Also the list that fromRawValue() searches, so a case left out here could be stored but would
// not be recognised when read back.
QList<Appearance> allCases()
{
    return {Appearance::system, Appearance::light, Appearance::dark};
}

// These texts are what the preferences keep, so changing one makes values already stored under it
// fall back to the desktop's look. A value outside the enum gives "system".
QString rawValue(Appearance appearance)
{
    switch (appearance) {
    case Appearance::system:
        return QStringLiteral("system");
    case Appearance::light:
        return QStringLiteral("light");
    case Appearance::dark:
        return QStringLiteral("dark");
    }
    return QStringLiteral("system");
}

// Searches through rawValue() instead of keeping a second table, so both directions always agree.
// "dark" matches at the third candidate; "Dark" or an empty text matches none.
std::optional<Appearance> fromRawValue(const QString &raw)
{
    for (Appearance candidate : allCases())
        if (rawValue(candidate) == raw)
            return candidate;
    return std::nullopt;
}

// Text for display only; it is never stored or compared here, so it can change without touching
// saved preferences.
QString label(Appearance appearance)
{
    switch (appearance) {
    case Appearance::system:
        return QStringLiteral("System");
    case Appearance::light:
        return QStringLiteral("Hell");
    case Appearance::dark:
        return QStringLiteral("Dunkel");
    }
    return {};
}

QString icon(Appearance appearance)
{
    switch (appearance) {
    case Appearance::system:
        return QStringLiteral("circle.lefthalf.filled");
    case Appearance::light:
        return QStringLiteral("sun.max");
    case Appearance::dark:
        return QStringLiteral("moon");
    }
    return {};
}

namespace {

// The colours one palette is made from. The designated initialisers below must follow this order
// of declaration, and a field left out there would become an invalid colour without an error.
struct Tones {
    QColor window, text, base, alternateBase, button, highlight, highlightedText, link, linkVisited;
    QColor light, midlight, mid, dark, shadow, toolTipBase, toolTipText, disabledText;
};

// Sets the roles in all three groups, so that no colour of the desktop theme shows through in
// them. The disabled group differs only in its text roles, which take disabledText, and in its
// highlight, which takes mid: in the light palette a disabled selection is b8b8b8 instead of
// 1f6feb.
QPalette makePalette(const Tones &t)
{
    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? t.disabledText : t.text;
        p.setColor(group, QPalette::Window, t.window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, t.base);
        p.setColor(group, QPalette::AlternateBase, t.alternateBase);
        p.setColor(group, QPalette::ToolTipBase, t.toolTipBase);
        p.setColor(group, QPalette::ToolTipText, t.toolTipText);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, t.button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Light, t.light);
        p.setColor(group, QPalette::Midlight, t.midlight);
        p.setColor(group, QPalette::Mid, t.mid);
        p.setColor(group, QPalette::Dark, t.dark);
        p.setColor(group, QPalette::Shadow, t.shadow);
        p.setColor(group, QPalette::Highlight, disabled ? t.mid : t.highlight);
        p.setColor(group, QPalette::HighlightedText, t.highlightedText);
        p.setColor(group, QPalette::Link, t.link);
        p.setColor(group, QPalette::LinkVisited, t.linkVisited);
        // Faint, yet readable on the field.
        p.setColor(group, QPalette::PlaceholderText,
                   ui::withContrast(ui::withAlpha(t.text, 0.5), t.base, ui::kTextContrast));
    }
    return p;
}

} // namespace

// The tones from light to shadow must fall in brightness, here from ff down to 60, since styles
// draw raised and sunken edges with them.
QPalette lightPalette()
{
    return makePalette({
        .window = QColor(0xf3, 0xf3, 0xf3),
        .text = QColor(0x1d, 0x1d, 0x1f),
        .base = QColor(0xff, 0xff, 0xff),
        .alternateBase = QColor(0xf5, 0xf5, 0xf5),
        .button = QColor(0xfb, 0xfb, 0xfb),
        .highlight = QColor(0x1f, 0x6f, 0xeb),
        .highlightedText = QColor(0xff, 0xff, 0xff),
        .link = QColor(0x1f, 0x6f, 0xeb),
        .linkVisited = QColor(0x6f, 0x42, 0xc1),
        .light = QColor(0xff, 0xff, 0xff),
        .midlight = QColor(0xe6, 0xe6, 0xe6),
        .mid = QColor(0xb8, 0xb8, 0xb8),
        .dark = QColor(0x9a, 0x9a, 0x9a),
        .shadow = QColor(0x60, 0x60, 0x60),
        .toolTipBase = QColor(0xff, 0xff, 0xf0),
        .toolTipText = QColor(0x1d, 0x1d, 0x1f),
        .disabledText = QColor(0x9a, 0x9a, 0x9a),
    });
}

// Unlike in the light palette, the link has a brighter blue than the highlight: it is drawn as
// text on dark ground, while the highlight lies beneath white text.
QPalette darkPalette()
{
    return makePalette({
        .window = QColor(0x25, 0x26, 0x28),
        .text = QColor(0xec, 0xec, 0xee),
        .base = QColor(0x1c, 0x1d, 0x1f),
        .alternateBase = QColor(0x2c, 0x2d, 0x30),
        .button = QColor(0x34, 0x35, 0x38),
        // Dark enough for white text on it, light enough to stand out from the window.
        .highlight = QColor(0x2f, 0x72, 0xe0),
        .highlightedText = QColor(0xff, 0xff, 0xff),
        .link = QColor(0x6c, 0xa8, 0xff),
        .linkVisited = QColor(0xb3, 0x92, 0xf0),
        .light = QColor(0x4a, 0x4b, 0x4f),
        .midlight = QColor(0x3c, 0x3d, 0x40),
        .mid = QColor(0x2a, 0x2b, 0x2d),
        .dark = QColor(0x18, 0x18, 0x1a),
        .shadow = QColor(0x0a, 0x0a, 0x0a),
        .toolTipBase = QColor(0x3a, 0x3b, 0x3e),
        .toolTipText = QColor(0xec, 0xec, 0xee),
        .disabledText = QColor(0x74, 0x75, 0x78),
    });
}

} // namespace appearance

// Hashes the raw value, so equal cases hash equally and the result does not depend on the enum's
// numbering.
size_t qHash(Appearance appearance, size_t seed)
{
    return qHash(appearance::rawValue(appearance), seed);
}

AppearanceController::AppearanceController(Preferences &preferences, QObject *parent)
    : QObject(parent),
      m_preferences(preferences)
{
    // The notification comes for every key, hence the filter. The palette is set before the signal
    // goes out, so receivers already find the new look in place.
    m_preferences.observe(this, [this](const QString &key) {
        if (key != appearance::kPreferenceKey)
            return;
        apply();
        emit appearanceRawChanged(appearanceRaw());
    });
    // The observer hears only of later sets, so the value already stored has to be applied once
    // here.
    apply();
}

AppearanceController::~AppearanceController() = default;

// Hands back a stored text even when it names no case; preferredScheme() is what treats such a
// value like "system".
QString AppearanceController::appearanceRaw() const
{
    return m_preferences.string(appearance::kPreferenceKey).value_or(QStringLiteral("system"));
}

void AppearanceController::setAppearanceRaw(const QString &raw)
{
    // The change reaches apply() through the preference's own notification.
    m_preferences.setString(appearance::kPreferenceKey, raw);
}

std::optional<Appearance> AppearanceController::preferredScheme() const
{
    const auto chosen = appearance::fromRawValue(appearanceRaw());
    if (chosen == Appearance::light || chosen == Appearance::dark)
        return chosen;
    return std::nullopt;
}

void AppearanceController::apply()
{
    const auto scheme = preferredScheme();
    // Only a light or dark palette already in place is skipped. None is also what m_applied starts
    // with, so it cannot prove that the desktop's palette was set, and that branch runs each time.
    if (scheme == m_applied && scheme)
        return;
    m_applied = scheme;
    if (scheme == Appearance::dark)
        QApplication::setPalette(appearance::darkPalette());
    else if (scheme == Appearance::light)
        QApplication::setPalette(appearance::lightPalette());
    else
        // A palette without any role set resolves entirely to the style's and the desktop
        // theme's own, and keeps following the desktop from then on.
        QApplication::setPalette(QPalette());
}
