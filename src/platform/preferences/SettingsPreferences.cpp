#include "platform/preferences/SettingsPreferences.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcPreferences, "orvalune.preferences", QtInfoMsg)

// The file is only ever replaced whole, by renaming a complete new one over it: written in
// place, a full disk or a crash halfway would leave it cut short. A folder that takes no new
// file therefore fails the write, even when the file itself could be written.
std::unique_ptr<QSettings> atomic(std::unique_ptr<QSettings> settings)
{
    settings->setAtomicSyncRequired(true);
    return settings;
}
} // namespace

SettingsPreferences::SettingsPreferences(QObject *parent)
    : QObject(parent),
      open([] {
          return atomic(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                    QStringLiteral("Orvalune"), QStringLiteral("Orvalune")));
      }),
      settings(open())
{
}

SettingsPreferences::SettingsPreferences(const QString &fileName, QObject *parent)
    : QObject(parent),
      open([fileName] { return atomic(std::make_unique<QSettings>(fileName, QSettings::NativeFormat)); }),
      settings(open())
{
}

QString SettingsPreferences::location() const
{
    const QString folder = QFileInfo(settings->fileName()).absolutePath();
    const QString home = QDir::homePath() + QLatin1Char('/');
    return folder.startsWith(home) ? QStringLiteral("~/") + folder.mid(home.size()) : folder;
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
    m_durable = settings->status() == QSettings::NoError;
    if (!m_durable)
        qCWarning(lcPreferences, "cannot write %s (%s)", qUtf8Printable(settings->fileName()),
                  settings->status() == QSettings::AccessError ? "no access" : "bad format");
    emit changed(key);
    return m_durable;
}

void SettingsPreferences::observe(QObject *context, std::function<void(const QString &key)> handler)
{
    connect(this, &SettingsPreferences::changed, context, std::move(handler));
}
