#include "zones/Zone.h"

#include "hotkeys/KeyNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

Zone::Zone(const QString &zoneName, const QStringList &uids) : id(QUuid::createUuid()), name(zoneName), deviceUIDs(uids)
{
}

QString HotKeyCombo::displayText() const
{
    return hotKeyText(keyCode, modifiers, display);
}

size_t qHash(const HotKeyCombo &combo, size_t seed) noexcept
{
    QtPrivate::QHashCombine hash;
    seed = hash(seed, combo.keyCode);
    seed = hash(seed, combo.modifiers);
    return hash(seed, combo.display);
}

size_t qHash(const Zone &zone, size_t seed) noexcept
{
    QtPrivate::QHashCombine hash;
    seed = hash(seed, zone.id);
    seed = hash(seed, zone.name);
    seed = hash(seed, zone.deviceUIDs.size());
    for (const QString &uid : zone.deviceUIDs)
        seed = hash(seed, uid);
    if (!zone.hotKey)
        return hash(seed, 0);
    seed = hash(seed, 1);
    return hash(seed, *zone.hotKey);
}

namespace {

const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kDeviceUIDs = QStringLiteral("deviceUIDs");
const QString kHotKey = QStringLiteral("hotKey");
const QString kKeyCode = QStringLiteral("keyCode");
const QString kModifiers = QStringLiteral("modifiers");
const QString kDisplay = QStringLiteral("display");

// QUuid::fromString also takes braces, ignores anything after the 36th digit and cannot tell
// the nil UUID from a failure, so the canonical text form is checked here first.
std::optional<QUuid> parseUuid(const QString &text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (hyphenPlace ? c != u'-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

// JSON does not tell integers from other numbers, so any number whose value is a whole number
// in range counts: 1000, 1e3 and 1000.0 alike; 1.5, -1 and 4294967296 do not. Qt's parser hands
// whole numbers that fit 64 bits over as exact integers, whatever their notation, so the range
// check never meets a rounded double; the double branch stays exact should that change.
std::optional<quint32> parseUInt32(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    constexpr qint64 max = std::numeric_limits<quint32>::max();
    if (value.toVariant().typeId() == QMetaType::LongLong) {
        const qint64 n = value.toInteger();
        if (n < 0 || n > max)
            return std::nullopt;
        return quint32(n);
    }
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > double(max))
        return std::nullopt;
    return quint32(d);
}

std::optional<HotKeyCombo> decodeHotKey(const QJsonObject &object)
{
    const auto keyCode = parseUInt32(object.value(kKeyCode));
    const auto modifiers = parseUInt32(object.value(kModifiers));
    const QJsonValue display = object.value(kDisplay);
    if (!keyCode || !modifiers || !display.isString())
        return std::nullopt;
    // Texts stored in an earlier form are brought to the current one as they are read.
    HotKeyCombo combo{*keyCode, *modifiers, display.toString()};
    combo.display = combo.displayText();
    return combo;
}

QJsonObject toJson(const Zone &zone)
{
    QJsonObject object{
        {kId, zone.id.toString(QUuid::WithoutBraces).toUpper()},
        {kName, zone.name},
        {kDeviceUIDs, QJsonArray::fromStringList(zone.deviceUIDs)},
    };
    if (zone.hotKey) {
        object.insert(kHotKey,
                      QJsonObject{
                          {kKeyCode, qint64(zone.hotKey->keyCode)},
                          {kModifiers, qint64(zone.hotKey->modifiers)},
                          {kDisplay, zone.hotKey->displayText()},
                      });
    }
    return object;
}

std::optional<Zone> fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();

    const QJsonValue idValue = object.value(kId);
    const QJsonValue nameValue = object.value(kName);
    const QJsonValue uidsValue = object.value(kDeviceUIDs);
    if (!idValue.isString() || !nameValue.isString() || !uidsValue.isArray())
        return std::nullopt;

    Zone zone;
    const auto id = parseUuid(idValue.toString());
    if (!id)
        return std::nullopt;
    zone.id = *id;
    zone.name = nameValue.toString();

    const QJsonArray uids = uidsValue.toArray();
    zone.deviceUIDs.reserve(uids.size());
    for (const auto &uid : uids) {
        if (!uid.isString())
            return std::nullopt;
        zone.deviceUIDs.append(uid.toString());
    }

    const QJsonValue hotKeyValue = object.value(kHotKey);
    if (hotKeyValue.isObject()) {
        zone.hotKey = decodeHotKey(hotKeyValue.toObject());
        if (!zone.hotKey)
            return std::nullopt;
    } else if (!hotKeyValue.isNull() && !hotKeyValue.isUndefined()) {
        return std::nullopt;
    }
    return zone;
}

// Refuses anything that is not exactly one JSON document: invalid UTF-8, trailing bytes and
// syntax errors all come back as parse errors.
std::optional<QJsonDocument> parseDocument(const QByteArray &json)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

} // namespace

QByteArray encodeZone(const Zone &zone)
{
    return QJsonDocument(toJson(zone)).toJson(QJsonDocument::Compact);
}

std::optional<Zone> decodeZone(const QByteArray &json)
{
    const auto document = parseDocument(json);
    if (!document || !document->isObject())
        return std::nullopt;
    return fromJson(document->object());
}

QByteArray encodeZones(const QList<Zone> &zones)
{
    QJsonArray array;
    for (const Zone &zone : zones)
        array.append(toJson(zone));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<Zone>> decodeZones(const QByteArray &json)
{
    const auto document = parseDocument(json);
    if (!document || !document->isArray())
        return std::nullopt;
    const QJsonArray array = document->array();
    QList<Zone> zones;
    zones.reserve(array.size());
    for (const auto &value : array) {
        auto zone = fromJson(value);
        if (!zone)
            return std::nullopt;
        zones.append(std::move(*zone));
    }
    return zones;
}
