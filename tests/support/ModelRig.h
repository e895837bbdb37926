#pragma once

#include "audio/MultiOutputController.h"
#include "zones/Zone.h"
#include "zones/ZoneStore.h"

#include "DirectTermination.h"
#include "MemoryPreferences.h"
#include "SimulatedHardware.h"

#include <QList>

#include <initializer_list>
#include <memory>

// The model under most UI and application tests: simulated hardware with a USB speaker, a TV
// and the built-in output (the default), preferences in memory, and, once started, the
// controller and the zone store over them. Header-only, so only tests that link the audio and
// zones libraries pull it in.
struct ModelRig {
    static constexpr hal::AudioObjectID usbID = 10, tvID = 11, builtinID = 12;

    SimulatedHardware hw;
    DirectTermination termination;
    MemoryPreferences preferences;
    std::unique_ptr<MultiOutputController> controller;
    std::unique_ptr<ZoneStore> store;

    // Lists the given ones of the three outputs; the built-in one is the default when listed.
    explicit ModelRig(std::initializer_list<hal::AudioObjectID> outputs = {usbID, tvID, builtinID})
    {
        for (hal::AudioObjectID id : outputs)
            plugIn(id);
    }

    // The controller and the store go before the hardware and preferences they hold on to.
    ~ModelRig()
    {
        store.reset();
        controller.reset();
    }

    ModelRig(const ModelRig &) = delete;
    ModelRig &operator=(const ModelRig &) = delete;

    void plugIn(hal::AudioObjectID id)
    {
        if (id == usbID) {
            hw.addOutput(usbID, QStringLiteral("usb"), QStringLiteral("USB"), hal::fourCC("usb "));
        } else if (id == tvID) {
            hw.addOutput(tvID, QStringLiteral("hdmi"), QStringLiteral("TV"), hal::fourCC("hdmi"));
        } else {
            hw.addOutput(builtinID, QStringLiteral("builtin"), QStringLiteral("Eingebaut"));
            hw.defaultOutput = builtinID;
        }
    }

    // Zones as an earlier run saved them; takes effect for a store made afterwards.
    void saveZones(const QList<Zone> &zones)
    {
        preferences.plant(QStringLiteral("orvalune.zones.v1"), encodeZones(zones));
    }

    void start()
    {
        controller = std::make_unique<MultiOutputController>(hw, termination);
        store = std::make_unique<ZoneStore>(preferences);
    }
};
