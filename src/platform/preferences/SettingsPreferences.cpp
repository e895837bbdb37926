#include "platform/preferences/SettingsPreferences.h"

#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcPreferences, "orvalune.preferences", QtInfoMsg)
} // namespace

SettingsPreferences::SettingsPreferences(QObject *parent)
    : QObject(parent),
      open([] {
          return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Orvalune"),
                                             QStringLiteral("Orvalune"));
      }),
      settings(open())
{
}

SettingsPreferences::SettingsPreferences(const QString &fileName, QObject *parent)
    : QObject(parent),
      open([fileName] { return std::make_unique<QSettings>(fileName, QSettings::NativeFormat); }),
      settings(open())
{
}

std::optional<QByteArray> SettingsPreferences::data(const QString &key) const
{
    const QVariant value = settings->value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QString> SettingsPreferences::string(const QString &key) const
{
    const QVariant value = settings->value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

bool SettingsPreferences::setData(const QString &key, const QByteArray &value)
{
    return write(key, value);
}

bool SettingsPreferences::setString(const QString &key, const QString &value)
{
    return write(key, value);
}

bool SettingsPreferences::write(const QString &key, const QVariant &value)
{
    // QSettings keeps the first error it meets for good, so after a failure a fresh object is
    // needed for an honest status. Values not yet written survive that: they belong to the file,
    // which QSettings shares between its objects in the process, and go out with the next sync.
    if (settings->status() != QSettings::NoError)
        settings = open();
    settings->setValue(key, value);
    // Written now rather than at QSettings' own leisure, so that a crash right after an edit
    // loses nothing.
    settings->sync();
    const bool kept = settings->status() == QSettings::NoError;
    if (!kept)
        qCWarning(lcPreferences, "cannot write %s (%s)", qUtf8Printable(settings->fileName()),
                  settings->status() == QSettings::AccessError ? "no access" : "bad format");
    emit changed(key);
    return kept;
}

void SettingsPreferences::observe(QObject *context, std::function<void(const QString &key)> handler)
{
    connect(this, &SettingsPreferences::changed, context, std::move(handler));
}
