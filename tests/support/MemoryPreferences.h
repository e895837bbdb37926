#pragma once

#include "ports/Preferences.h"

#include <QHash>
#include <QObject>
#include <QVariant>

// Preferences held in memory. Values keep their type, so a test can plant a value of the wrong
// kind under a key; writes are counted per key, and can be made to fail.
class MemoryPreferences final : public QObject, public Preferences {
    Q_OBJECT

public:
    using QObject::QObject;

    std::optional<QByteArray> data(const QString &key) const override;
    std::optional<QString> string(const QString &key) const override;
    bool setData(const QString &key, const QByteArray &value) override;
    bool setString(const QString &key, const QString &value) override;
    bool isDurable() const override { return durable; }
    QString location() const override { return folder; }
    void observe(QObject *context, std::function<void(const QString &key)> handler) override;

    // Sets a value without counting it as a write and without notifying.
    void plant(const QString &key, const QVariant &value) { values.insert(key, value); }
    QVariant raw(const QString &key) const { return values.value(key); }
    bool contains(const QString &key) const { return values.contains(key); }
    int writes(const QString &key) const { return writeCounts.value(key); }

    // While set, setters report failure; the value is still kept, as a real store keeps it
    // in memory when the disk refuses it, and goes out with the next write that succeeds.
    bool failWrites = false;
    QString folder = QStringLiteral("/home/nutzer/.config/Orvalune");

signals:
    void changed(const QString &key);

private:
    bool write(const QString &key, const QVariant &value);

    QHash<QString, QVariant> values;
    QHash<QString, int> writeCounts;
    bool durable = true;
};
