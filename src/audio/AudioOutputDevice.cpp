/*
 * Sorts the hardware's four-character transport codes into kinds, gives a kind its German label
 * and hashes a device from the same fields its comparison uses.
 */
#include "audio/AudioOutputDevice.h"

Transport transportFromCode(hal::FourCharCode code)
{
    using hal::fourCC;
    // Two Bluetooth codes share one kind, and the trailing blank in the USB code is part of it.
    switch (code) {
    case fourCC("blue"):
    case fourCC("blea"):
        return Transport::bluetooth;
    case fourCC("usb "):
        return Transport::usb;
    case fourCC("bltn"):
        return Transport::builtIn;
    case fourCC("hdmi"):
        return Transport::hdmi;
    case fourCC("dprt"):
        return Transport::displayPort;
    case fourCC("airp"):
        return Transport::airPlay;
    case fourCC("thun"):
        return Transport::thunderbolt;
    case fourCC("grup"):
        return Transport::aggregate;
    case fourCC("virt"):
        return Transport::virtual_;
    case fourCC("netw"):
        return Transport::network;
    default:
        return Transport::other;
    }
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// kind added without a label; a value outside the enumeration also ends at the last line.
QString label(Transport transport)
{
    switch (transport) {
    case Transport::bluetooth:
        return QStringLiteral("Bluetooth");
    case Transport::usb:
        return QStringLiteral("USB");
    case Transport::builtIn:
        return QStringLiteral("Eingebaut");
    case Transport::hdmi:
        return QStringLiteral("HDMI");
    case Transport::displayPort:
        return QStringLiteral("DisplayPort");
    case Transport::airPlay:
        return QStringLiteral("AirPlay");
    case Transport::thunderbolt:
        return QStringLiteral("Thunderbolt");
    case Transport::aggregate:
        return QStringLiteral("Aggregat");
    case Transport::virtual_:
        return QStringLiteral("Virtuell");
    case Transport::network:
        return QStringLiteral("Netzwerk");
    case Transport::other:
        break;
    }
    return QStringLiteral("Kabel/Sonstige");
}

// Equal devices must hash equally, so only fields that operator== compares may go in here.
size_t qHash(const AudioOutputDevice &device, size_t seed)
{
    return qHashMulti(seed, device.id, device.uid, device.name, int(device.transport));
}
