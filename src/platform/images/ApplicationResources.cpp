/*
 * Finds files in the program's Qt resources by bare name and reads them whole.
 */
#include "ports/ApplicationResources.h"

#include <QFile>
#include <QStringList>

namespace resources {

QString resourcePath(const QString &name)
{
    if (name.isEmpty() || name.contains(u'/'))
        return {};
    // The name as given comes first, so "logo" gives :/logo before :/logo.png, and that before
    // :/logo.svg.
    for (const char *suffix : {"", ".png", ".svg"}) {
        QString path = QStringLiteral(":/") + name + QLatin1String(suffix);
        if (QFile::exists(path))
            return path;
    }
    return {};
}

std::optional<QByteArray> dataAsset(const QString &name)
{
    const QString path = resourcePath(name);
    if (path.isEmpty())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace resources
