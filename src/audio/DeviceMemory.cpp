/*
 * Holds the choices for the devices as one JSON object, read once at construction and written back
 * whole after a change. The typed getters go through number(), the typed setters through
 * remember(), which ends in persist(). A stored value that could not be parsed is held beside the
 * empty object until persist() has copied it to the second key; the main key is overwritten only
 * after that.
 */
#include "audio/DeviceMemory.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>

#include <charconv>
#include <cmath>

namespace {

Q_LOGGING_CATEGORY(lcMemory, "orvalune.devices", QtInfoMsg)

constexpr QLatin1StringView delayField("delayMs");
constexpr QLatin1StringView volumeField("volume");

// The float as it would be written with its shortest digits, so 0.7 is stored as 0.7 and not
// as the double nearest to the float nearest to 0.7.
double shortest(float value)
{
    // The shortest form of a float fits easily into 32 characters, so the result's error code need
    // not be looked at. 0.7f gives the digits 0.7, where plain widening would give about
    // 0.69999999.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return QByteArray(digits, int(end - digits)).toDouble();
}

} // namespace

DeviceMemory::DeviceMemory(Preferences &preferences) : m_preferences(preferences)
{
    load();
}

void DeviceMemory::load()
{
    const auto stored = m_preferences.data(key);
    if (!stored) {
        m_unreadableText = m_preferences.string(key);
        if (m_unreadableText)
            qCWarning(lcMemory, "the stored device choices cannot be read; they are set aside at the next choice");
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*stored, &error);
    // A JSON array parses without error but has no entries by UID, so it counts as unreadable as
    // well.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcMemory, "the stored device choices cannot be read; they are set aside at the next choice");
        m_unreadableData = stored;
        return;
    }
    m_devices = document.object();
}

// A value of the wrong kind, or one no device could use, counts as none; it stays stored until
// the user chooses anew.
std::optional<double> DeviceMemory::number(const QString &uid, QLatin1StringView field) const
{
    // An unknown device, or an entry that is no object, becomes an empty object here; the field is
    // then undefined and fails the test for a number.
    const QJsonValue value = m_devices.value(uid).toObject().value(field);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0)
        return std::nullopt;
    return number;
}

std::optional<double> DeviceMemory::delayMs(const QString &uid) const
{
    return number(uid, delayField);
}

std::optional<float> DeviceMemory::volume(const QString &uid) const
{
    const auto level = number(uid, volumeField);
    if (!level)
        return std::nullopt;
    return float(*level);
}

void DeviceMemory::rememberDelayMs(const QString &uid, double delayMs)
{
    remember(uid, delayField, delayMs);
}

void DeviceMemory::rememberVolume(const QString &uid, float volume)
{
    remember(uid, volumeField, shortest(volume));
}

void DeviceMemory::remember(const QString &uid, QLatin1StringView field, double value)
{
    // JSON has no NaN or infinity, and devices without a UID would all share one entry.
    if (uid.isEmpty() || !std::isfinite(value))
        return;
    // Starting from the stored entry keeps the device's other fields.
    QJsonObject device = m_devices.value(uid).toObject();
    const QJsonValue next(value);
    if (device.value(field) == next && !m_unsaved)
        return;
    device.insert(field, next);
    m_devices.insert(uid, device);
    persist();
}

void DeviceMemory::persist()
{
    if (m_unreadableData || m_unreadableText) {
        const bool kept = m_unreadableData ? m_preferences.setData(unreadableKey, *m_unreadableData)
                                           : m_preferences.setString(unreadableKey, *m_unreadableText);
        if (!kept) {
            // Replacing it now could lose it for good: the choices wait in memory instead.
            m_unsaved = true;
            qCWarning(lcMemory, "the unreadable device choices could not be set aside; nothing is saved");
            return;
        }
        qCWarning(lcMemory, "the unreadable device choices were set aside under %s", qUtf8Printable(unreadableKey));
        // Dropped once the copy is kept, so that later choices go straight to the main key.
        m_unreadableData.reset();
        m_unreadableText.reset();
    }
    m_unsaved = !m_preferences.setData(key, QJsonDocument(m_devices).toJson(QJsonDocument::Compact));
    if (m_unsaved)
        qCWarning(lcMemory, "the device choices could not be saved");
}
