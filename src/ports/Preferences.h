#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The user's preferences: data blobs and texts by key, kept across runs.
class Preferences {
public:
    virtual ~Preferences() = default;

    // None when the key is absent or holds something other than a data blob.
    virtual std::optional<QByteArray> data(const QString &key) const = 0;
    // None when the key is absent or holds something other than a text.
    virtual std::optional<QString> string(const QString &key) const = 0;

    // Replace the value under `key`. True once the value is kept durably; false when it could
    // not be written (the new value may still be readable for the rest of the run).
    virtual bool setData(const QString &key, const QByteArray &value) = 0;
    virtual bool setString(const QString &key, const QString &value) = 0;

    // False from a set that could not be kept durably until one that could: every value set
    // is then kept, also the ones that failed before it. True before the first set.
    virtual bool isDurable() const = 0;
    // Where the values are kept, as the user would look for it (a folder, for files).
    virtual QString location() const = 0;

    // After every set, the handler runs on the main thread with the key, for as long as
    // `context` lives; isDurable() already tells how that set went.
    virtual void observe(QObject *context, std::function<void(const QString &key)> handler) = 0;
};
