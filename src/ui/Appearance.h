#pragma once

#include <QList>
#include <QObject>
#include <QPalette>
#include <QString>

#include <optional>

class Preferences;

// The user's choice of light or dark look. Its raw value is what the preference "appearance"
// stores.
enum class Appearance { system, light, dark };

namespace appearance {

inline const QString kPreferenceKey = QStringLiteral("appearance");

// In menu order.
QList<Appearance> allCases();
QString rawValue(Appearance appearance);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<Appearance> fromRawValue(const QString &raw);
QString label(Appearance appearance);
// The symbol name (ui/Icons.h).
QString icon(Appearance appearance);

// The palettes "light" and "dark" put on the whole application.
QPalette lightPalette();
QPalette darkPalette();

} // namespace appearance

size_t qHash(Appearance appearance, size_t seed = 0);

// Applies the preference "appearance" to the whole application and follows it live: "light"
// and "dark" put a light or dark palette on the application, "system" and every value that
// names no case give the desktop's own palette back.
class AppearanceController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appearanceRaw READ appearanceRaw WRITE setAppearanceRaw NOTIFY appearanceRawChanged)

public:
    // The preferences must outlive the controller.
    explicit AppearanceController(Preferences &preferences, QObject *parent = nullptr);
    ~AppearanceController() override;

    // The stored value, "system" when none is stored.
    QString appearanceRaw() const;
    void setAppearanceRaw(const QString &raw);

    // light or dark; none means the desktop's own look.
    std::optional<Appearance> preferredScheme() const;

signals:
    void appearanceRawChanged(const QString &raw);

private:
    void apply();

    Preferences &m_preferences;
    std::optional<Appearance> m_applied;
};
