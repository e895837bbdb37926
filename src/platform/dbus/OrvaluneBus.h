#pragma once

#include <QString>

// Where the running application is found on the session bus, and what it answers there. The
// interface itself is org.orvalune.Orvalune.xml beside this file.
namespace orvalunebus {

inline const QString service = QStringLiteral("org.orvalune.Orvalune");
inline const QString path = QStringLiteral("/org/orvalune/Orvalune");
inline const QString interface = QStringLiteral("org.orvalune.Orvalune");
// Raised with every addition to the interface; the interface's name stays.
constexpr uint interfaceVersion = 3;

namespace error {
inline const QString noSuchZone = QStringLiteral("org.orvalune.Orvalune.Error.NoSuchZone");
inline const QString ambiguousZone = QStringLiteral("org.orvalune.Orvalune.Error.AmbiguousZone");
inline const QString zoneNotAvailable = QStringLiteral("org.orvalune.Orvalune.Error.ZoneNotAvailable");
inline const QString switchFailed = QStringLiteral("org.orvalune.Orvalune.Error.SwitchFailed");
inline const QString starting = QStringLiteral("org.orvalune.Orvalune.Error.Starting");
inline const QString calibrationFailed = QStringLiteral("org.orvalune.Orvalune.Error.CalibrationFailed");
inline const QString invalidAddress = QStringLiteral("org.orvalune.Orvalune.Error.InvalidAddress");
inline const QString noSuchNetworkSpeaker = QStringLiteral("org.orvalune.Orvalune.Error.NoSuchNetworkSpeaker");
inline const QString networkSpeakerFailed = QStringLiteral("org.orvalune.Orvalune.Error.NetworkSpeakerFailed");
} // namespace error

} // namespace orvalunebus
