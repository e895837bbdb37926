/*
 * Describes one audio output as a plain value that can be compared, hashed and carried in a
 * QVariant.
 */
#pragma once

#include "ports/AudioHardware.h"

#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>

class AudioOutputDevice {
public:
    enum class Transport {
        bluetooth,
        usb,
        builtIn,
        hdmi,
        displayPort,
        airPlay,
        thunderbolt,
        aggregate,
        virtual_,
        network,
        other
    };

    // The controller keys selection, delays and volumes by id, but zone members and remembered
    // choices by uid.
    hal::AudioObjectID id = 0;
    QString uid;
    QString name;
    Transport transport = Transport::other;

    // The name counts too: a renamed device makes refresh() report a changed list.
    friend bool operator==(const AudioOutputDevice &, const AudioOutputDevice &) = default;
};

using Transport = AudioOutputDevice::Transport;

// Every 32-bit code maps to a kind; unknown codes are `other`.
Transport transportFromCode(hal::FourCharCode code);
QString label(Transport transport);

size_t qHash(const AudioOutputDevice &device, size_t seed = 0);

Q_DECLARE_METATYPE(AudioOutputDevice)
