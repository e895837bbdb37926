#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Assets bundled with the application ("SplashAnim", "AppLogo"). The platform layer compiles
// them into the program; reading them touches no file.
namespace resources {

// The raw bytes of the asset, or none when the application has no asset of that name.
std::optional<QByteArray> dataAsset(const QString &name);

// The resource path under which an asset can be handed to Qt's own loaders (QIcon, QPixmap,
// QSvgRenderer), or an empty string when there is no such asset.
QString resourcePath(const QString &name);

} // namespace resources
