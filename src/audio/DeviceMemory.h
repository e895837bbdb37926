#pragma once

#include "ports/Preferences.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The delay and the volume the user last chose for each device, by the device's UID, kept in
// the preferences as one JSON object: {"<uid>": {"delayMs": 120, "volume": 0.7}, ...}. What it
// does not know, beside the devices or inside one, goes back as it was read.
//
// A stored value that cannot be read is treated as the zone list treats one: nothing is
// remembered, nothing is written until the next choice, and that choice first sets the value
// aside under `unreadableKey`; while that fails, the stored value is not replaced.
class DeviceMemory {
public:
    static inline const QString key = QStringLiteral("orvalune.devices.v1");
    static inline const QString unreadableKey = QStringLiteral("orvalune.devices.v1.unreadable");

    // The preferences must outlive the memory.
    explicit DeviceMemory(Preferences &preferences);

    // None when no usable value is kept for the device.
    std::optional<double> delayMs(const QString &uid) const;
    std::optional<float> volume(const QString &uid) const;

    // Keep a choice and write the whole map. A write that fails keeps the choice for this run
    // and is tried again with the next one, as the preferences report through isDurable().
    void rememberDelayMs(const QString &uid, double delayMs);
    void rememberVolume(const QString &uid, float volume);

private:
    std::optional<double> number(const QString &uid, QLatin1StringView field) const;
    void remember(const QString &uid, QLatin1StringView field, double value);
    void load();
    void persist();

    Preferences &m_preferences;
    QJsonObject m_devices;
    // A change the preferences have not yet kept durably, to be written with the next choice
    // even when that choice changes nothing.
    bool m_unsaved = false;
    std::optional<QByteArray> m_unreadableData;
    std::optional<QString> m_unreadableText;
};
