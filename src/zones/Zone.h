#pragma once

#include "zones/HotKeyCombo.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// A named, saved set of output devices. Its identity is `id`; equality compares every field.
struct Zone {
    QUuid id;
    QString name;
    QStringList deviceUIDs; // persistent device UIDs, in selection order, duplicates kept
    std::optional<HotKeyCombo> hotKey;

    Zone() = default;
    // A new zone with a fresh random id and no hot key.
    Zone(const QString &zoneName, const QStringList &uids);

    friend bool operator==(const Zone &, const Zone &) = default;
};

size_t qHash(const Zone &zone, size_t seed = 0) noexcept;

// The stored text form: a compact UTF-8 JSON array of zone objects. Decoding is all or
// nothing; any malformed zone makes the whole list fail.
QByteArray encodeZone(const Zone &zone);
std::optional<Zone> decodeZone(const QByteArray &json);
QByteArray encodeZones(const QList<Zone> &zones);
std::optional<QList<Zone>> decodeZones(const QByteArray &json);

Q_DECLARE_METATYPE(Zone)
