/*
 * Builds the controller and the zone store, and rebuilds the hot keys from the zone list at start
 * and after each zonesChanged. A pressed key runs its stored action into switchZone, which looks
 * the zone up again by id and hands it to the controller. Network speakers can join later, and
 * their shutDown is tied to the controller's.
 */
#include "model/AppModel.h"

#include "audio/DeviceMemory.h"
#include "audio/NetworkSpeakerList.h"
#include "hotkeys/HotKeyCenter.h"
#include "model/MainThreadDeleter.h"

#include <QPointer>

AppModel::AppModel(hal::AudioHardware &hardware, WillTerminate &willTerminate, Preferences &preferences,
                   HotKeyCenter &hotKeys, QObject *parent)
    : QObject(parent),
      m_hotKeys(hotKeys),
      m_controller(new MultiOutputController(hardware, willTerminate, std::make_shared<DeviceMemory>(preferences)),
                   MainThreadDeleter{}),
      m_zones(new ZoneStore(preferences), MainThreadDeleter{})
{
    // Later changes arrive by signal; the direct call below covers the zones the store already
    // holds.
    m_cancellable = connect(m_zones.get(), &ZoneStore::zonesChanged, this, &AppModel::syncHotKeys);
    syncHotKeys(m_zones->zones());
}

AppModel::~AppModel()
{
    disconnect(m_cancellable);
    // Cleared only while it still points to this model's list, so another one stays set.
    if (m_network && NetworkSpeakerList::application() == m_network.get())
        NetworkSpeakerList::setApplication(nullptr);
}

void AppModel::attachNetworkSpeakers(network::NetworkSpeakers &port, Preferences &preferences)
{
    if (m_network)
        return;
    m_network = std::make_unique<NetworkSpeakerList>(port, preferences);
    NetworkSpeakerList::setApplication(m_network.get());
    // Members are destroyed in reverse order, so the list goes before m_controller and the hook
    // must check for it.
    QPointer<NetworkSpeakerList> weak(m_network.get());
    m_controller->onShutDown([weak] {
        if (weak)
            weak->shutDown();
    });
}

void AppModel::syncHotKeys(const QList<Zone> &zones)
{
    m_hotKeys.unregisterAll();
    for (const Zone &zone : zones) {
        if (!zone.hotKey)
            continue;
        // The center outlives the model and keeps the action, so a bare this could dangle.
        QPointer<AppModel> weak(this);
        m_hotKeys.registerHotKey(zone.hotKey->keyCode, zone.hotKey->modifiers,
                                 [weak, id = zone.id] {
                                     if (weak)
                                         weak->switchZone(id);
                                 },
                                 {zone.id.toString(QUuid::WithoutBraces), zone.name, zone.hotKey->display});
    }
}

bool AppModel::switchZone(const QUuid &id)
{
    for (const Zone &current : m_zones->zones()) {
        if (current.id == id) {
            // A copy: whatever activation sets off may change the store's list.
            const Zone found = current; // NOLINT(performance-unnecessary-copy-initialization)
            m_controller->beginActivateZone(found);
            return true;
        }
    }
    return false;
}
