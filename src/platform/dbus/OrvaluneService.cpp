#include "platform/dbus/OrvaluneService.h"

#include "OrvaluneAdaptor.h"
#include "calibration/ApplyDelays.h"
#include "calibration/Calibration.h"
#include "model/AppModel.h"
#include "zones/Zone.h"

#include <QDBusMessage>
#include <QLoggingCategory>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace {

Q_LOGGING_CATEGORY(lcBus, "orvalune.dbus", QtInfoMsg)

// As the zone list stores it.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

bool plays(const MultiOutputController &controller, const Zone &zone)
{
    return controller.isActive() && controller.activeZoneID() == zone.id;
}

} // namespace

OrvaluneService::OrvaluneService(QObject *parent) : QObject(parent)
{
    orvalunebus::registerTypes();
    new OrvaluneAdaptor(this);
}

OrvaluneService::~OrvaluneService()
{
    if (m_bus)
        m_bus->unregisterObject(orvalunebus::path);
}

bool OrvaluneService::publish(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return false;
    QDBusConnection connection = bus;
    if (!connection.registerObject(orvalunebus::path, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcBus, "cannot register %s on the session bus", qPrintable(orvalunebus::path));
        return false;
    }
    m_bus = connection;
    return true;
}

void OrvaluneService::attach(AppModel &model)
{
    m_model = &model;
    MultiOutputController &controller = model.controller();
    // A switch changes both properties, one after the other and sometimes through the off
    // state; listeners hear of the result once.
    connect(&controller, &MultiOutputController::isActiveChanged, this, &OrvaluneService::queueChanges);
    connect(&controller, &MultiOutputController::activeZoneIDChanged, this, &OrvaluneService::queueChanges);
    m_announcedActive = active();
    m_announcedZone = activeZone();
}

bool OrvaluneService::active() const
{
    return m_model && m_model->controller().isActive();
}

QString OrvaluneService::activeZone() const
{
    if (!m_model || !m_model->controller().isActive() || !m_model->controller().activeZoneID())
        return {};
    return idText(*m_model->controller().activeZoneID());
}

RemoteZoneList OrvaluneService::ListZones()
{
    RemoteZoneList list;
    if (!ready())
        return list;
    const MultiOutputController &controller = m_model->controller();
    const QList<Zone> &zones = m_model->zones().zones();
    list.reserve(zones.size());
    for (const Zone &zone : zones)
        list.append({idText(zone.id), zone.name, controller.zoneIsAvailable(zone), plays(controller, zone)});
    return list;
}

void OrvaluneService::ToggleZone(const QString &zone)
{
    switchZone(zone, Switch::toggle);
}

void OrvaluneService::ZoneOn(const QString &zone)
{
    switchZone(zone, Switch::on);
}

void OrvaluneService::ZoneOff(const QString &zone)
{
    switchZone(zone, Switch::off);
}

void OrvaluneService::SwitchOff()
{
    if (ready() && m_model->controller().isActive())
        m_model->controller().deactivate();
}

void OrvaluneService::ShowWindow()
{
    // Before the model is attached the window is on its way anyway.
    Q_EMIT showWindowRequested();
}

RemoteDelayList OrvaluneService::CalibrateZone(const QString &zoneText, const QString &microphone)
{
    if (!ready())
        return {};
    const std::optional<Zone> zone = find(zoneText);
    if (!zone)
        return {};
    auto refuse = [this](const QString &message) {
        fail(orvalunebus::error::calibrationFailed, message);
        return RemoteDelayList{};
    };
    if (m_calibration && m_calibration->isRunning())
        return refuse(QStringLiteral("Es wird gerade schon eingemessen."));
    QList<calibration::Member> members;
    for (const AudioOutputDevice &device : m_model->controller().devices())
        if (zone->deviceUIDs.contains(device.uid))
            members.append({device.id, device.uid, device.name});
    if (members.size() < 2)
        return refuse(QStringLiteral("Zum Einmessen braucht die Zone „%1“ mindestens zwei angeschlossene Geräte.")
                          .arg(zone->name));
    if (!m_measurement)
        m_measurement = calibration::makeMeasurement();
    if (!m_measurement)
        return refuse(QStringLiteral("Einmessen ist hier nicht möglich."));
    QString source = microphone;
    if (source.isEmpty())
        source = m_measurement->defaultMicrophone();
    bool known = false;
    for (const measurement::Microphone &m : m_measurement->microphones())
        known = known || m.name == source;
    if (!known)
        return refuse(source.isEmpty() ? QStringLiteral("Kein Mikrofon gefunden.")
                                       : QStringLiteral("Kein Mikrofon mit dem Namen „%1“.").arg(source));

    m_calibration = std::make_unique<calibration::CalibrationRun>(*m_measurement);
    setDelayedReply(true);
    const QDBusMessage request = message();
    const QDBusConnection bus = connection();
    calibration::CalibrationRun *run = m_calibration.get();
    connect(run, &calibration::CalibrationRun::succeeded, this,
            [this, request, bus](const QList<calibration::Measured> &measured) {
                if (m_model)
                    calibration::applyDelays(m_model->controller(), measured);
                RemoteDelayList delays;
                for (const calibration::Measured &m : measured)
                    delays.append({m.name, m.delayMs});
                bus.send(request.createReply(QVariant::fromValue(delays)));
            });
    connect(run, &calibration::CalibrationRun::failed, this, [request, bus](const QString &why) {
        bus.send(request.createErrorReply(orvalunebus::error::calibrationFailed, why));
    });
    run->start(members, source);
    return {};
}

bool OrvaluneService::ready()
{
    if (m_model)
        return true;
    fail(orvalunebus::error::starting, QStringLiteral("Orvalune startet gerade noch."));
    return false;
}

void OrvaluneService::switchZone(const QString &name, Switch how)
{
    if (!ready())
        return;
    const std::optional<Zone> zone = find(name);
    if (!zone)
        return;
    const MultiOutputController &controller = m_model->controller();
    const bool wasPlaying = plays(controller, *zone);
    if ((how == Switch::on && wasPlaying) || (how == Switch::off && !wasPlaying))
        return;
    m_model->switchZone(zone->id);
    if (plays(controller, *zone) != wasPlaying)
        return;
    if (wasPlaying)
        fail(orvalunebus::error::switchFailed,
             QStringLiteral("Die Zone „%1“ ließ sich nicht ausschalten.").arg(zone->name));
    else if (!controller.zoneIsAvailable(*zone))
        fail(orvalunebus::error::zoneNotAvailable,
             QStringLiteral("Die Zone „%1“ ist gerade nicht verfügbar: keines ihrer Geräte ist angeschlossen.")
                 .arg(zone->name));
    else
        // The controller says why, as the window shows it.
        fail(orvalunebus::error::switchFailed,
             controller.statusMessage().value_or(
                 QStringLiteral("Die Zone „%1“ ließ sich nicht einschalten.").arg(zone->name)));
}

std::optional<Zone> OrvaluneService::find(const QString &text)
{
    const QList<Zone> &zones = m_model->zones().zones();
    QString id = text.trimmed();
    if (id.startsWith(QLatin1Char('{')) && id.endsWith(QLatin1Char('}')))
        id = id.mid(1, id.size() - 2);
    for (const Zone &zone : zones)
        if (idText(zone.id).compare(id, Qt::CaseInsensitive) == 0)
            return zone;

    for (const Qt::CaseSensitivity sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
        QList<Zone> matches;
        for (const Zone &zone : zones)
            if (zone.name.compare(text, sensitivity) == 0)
                matches.append(zone);
        if (matches.size() == 1)
            return matches.front();
        if (matches.size() > 1) {
            QStringList which;
            for (const Zone &zone : std::as_const(matches))
                which << QStringLiteral("„%1“ (ID %2)").arg(zone.name, idText(zone.id));
            fail(orvalunebus::error::ambiguousZone,
                 QStringLiteral("Der Name „%1“ passt auf mehrere Zonen: %2.")
                     .arg(text, which.join(QStringLiteral(", "))));
            return std::nullopt;
        }
    }
    fail(orvalunebus::error::noSuchZone, QStringLiteral("Keine Zone mit dem Namen „%1“.").arg(text));
    return std::nullopt;
}

void OrvaluneService::fail(const QString &name, const QString &message)
{
    if (calledFromDBus())
        sendErrorReply(name, message);
}

void OrvaluneService::queueChanges()
{
    if (m_changesQueued)
        return;
    m_changesQueued = true;
    QTimer::singleShot(0, this, &OrvaluneService::announceChanges);
}

void OrvaluneService::announceChanges()
{
    m_changesQueued = false;
    QVariantMap changed;
    if (const bool now = active(); now != m_announcedActive) {
        m_announcedActive = now;
        changed.insert(QStringLiteral("Active"), now);
    }
    if (const QString now = activeZone(); now != m_announcedZone) {
        m_announcedZone = now;
        changed.insert(QStringLiteral("ActiveZone"), now);
    }
    if (changed.isEmpty() || !m_bus)
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        orvalunebus::path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    signal << orvalunebus::interface << changed << QStringList();
    m_bus->send(signal);
}
