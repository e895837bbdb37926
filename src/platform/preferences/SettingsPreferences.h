#pragma once

#include "ports/Preferences.h"

#include <QObject>
#include <QSettings>

#include <functional>
#include <memory>

// The user's preferences in QSettings' native format, that is
// $XDG_CONFIG_HOME/Orvalune/Orvalune.conf. Every write goes to disk before the setter returns.
// One that cannot (a folder that is read-only or a file, a full disk) leaves the file as it was
// and keeps the value in memory, to go out with the next write that succeeds.
//
// Values are typed by how QSettings reads them back: a blob is only what it reads as a
// QByteArray (written by setData, or by hand as "@ByteArray(...)", quoted because unquoted
// commas split a value into a list); hand-written plain text reads as a text and so is no
// blob. A text is only what reads as a QString, so a blob or a comma-split list is no text.
class SettingsPreferences final : public QObject, public Preferences {
    Q_OBJECT

public:
    explicit SettingsPreferences(QObject *parent = nullptr);
    // On an explicit file, in the same format; for tests and tools.
    explicit SettingsPreferences(const QString &fileName, QObject *parent = nullptr);

    std::optional<QByteArray> data(const QString &key) const override;
    std::optional<QString> string(const QString &key) const override;
    bool setData(const QString &key, const QByteArray &value) override;
    bool setString(const QString &key, const QString &value) override;
    bool isDurable() const override { return m_durable; }
    // The file's folder, written from "~" when it lies in the home folder.
    QString location() const override;
    void observe(QObject *context, std::function<void(const QString &key)> handler) override;

    QString fileName() const { return settings->fileName(); }

signals:
    void changed(const QString &key);

private:
    bool write(const QString &key, const QVariant &value);

    std::function<std::unique_ptr<QSettings>()> open;
    std::unique_ptr<QSettings> settings;
    bool m_durable = true;
};
