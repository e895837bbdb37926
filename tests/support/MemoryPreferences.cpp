/*
 * Both setters end in write(), which stores, counts and announces the value even when failWrites
 * makes it report failure.
 */
#include "MemoryPreferences.h"

std::optional<QByteArray> MemoryPreferences::data(const QString &key) const
{
    // A missing key gives an invalid QVariant, whose type matches neither getter, so absent and
    // wrongly typed values both come back as nullopt.
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QString> MemoryPreferences::string(const QString &key) const
{
    const QVariant value = values.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

bool MemoryPreferences::setData(const QString &key, const QByteArray &value)
{
    return write(key, value);
}

bool MemoryPreferences::setString(const QString &key, const QString &value)
{
    return write(key, value);
}

bool MemoryPreferences::write(const QString &key, const QVariant &value)
{
    values.insert(key, value);
    ++writeCounts[key];
    // Set before the signal, so a handler that calls isDurable() sees the outcome of this write.
    durable = !failWrites;
    emit changed(key);
    return durable;
}

void MemoryPreferences::observe(QObject *context, std::function<void(const QString &key)> handler)
{
    connect(this, &MemoryPreferences::changed, context, std::move(handler));
}
