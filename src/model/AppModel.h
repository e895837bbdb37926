#pragma once

#include "audio/MultiOutputController.h"
#include "zones/ZoneStore.h"

#include <QObject>

#include <memory>

class HotKeyCenter;
class NetworkSpeakerList;
namespace network {
class NetworkSpeakers;
}

// The root of the system's state: the one controller, which keeps each device's delay and
// volume for later runs in the preferences, and the one zone store, with the global hot keys
// kept in step with the zone list.
class AppModel : public QObject {
    Q_OBJECT

public:
    // The ports and the hot-key center must outlive the model.
    AppModel(hal::AudioHardware &hardware, WillTerminate &willTerminate, Preferences &preferences,
             HotKeyCenter &hotKeys, QObject *parent = nullptr);
    ~AppModel() override;

    MultiOutputController &controller() const { return *m_controller; }
    ZoneStore &zones() const { return *m_zones; }
    // The speakers on other machines, once attached; their tunnels go at the controller's
    // shutDown(). The port must outlive the model.
    void attachNetworkSpeakers(network::NetworkSpeakers &port, Preferences &preferences);
    NetworkSpeakerList *networkSpeakers() const { return m_network.get(); }

    // What a zone's hot key does: switches the stored zone with this id on, or off when it is
    // the active one, without waiting for the sound server to build the output. False when no
    // stored zone has the id.
    bool switchZone(const QUuid &id);

private:
    void syncHotKeys(const QList<Zone> &zones);

    HotKeyCenter &m_hotKeys;
    std::shared_ptr<MultiOutputController> m_controller;
    std::shared_ptr<ZoneStore> m_zones;
    std::unique_ptr<NetworkSpeakerList> m_network;
    QMetaObject::Connection m_cancellable;
};
