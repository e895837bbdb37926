#include "platform/hardware/DeviceKind.h"

#include <QRegularExpression>

#include <initializer_list>

namespace pulse {

namespace {

using hal::fourCC;

QString lookup(const std::map<QString, QString> &properties, QLatin1String key)
{
    const auto it = properties.find(key);
    return it == properties.end() ? QString() : it->second.toLower();
}

QString prop(const SinkFacts &s, const char *key)
{
    return lookup(s.properties, QLatin1String(key));
}

// A sink's own property, else its card's: PulseAudio copies the card's bus and form factor
// onto the sink, PipeWire leaves them on the card.
QString deviceFact(const SinkFacts &s, const char *key)
{
    const QString own = prop(s, key);
    return own.isEmpty() ? lookup(s.cardProperties, QLatin1String(key)) : own;
}

QString formFactor(const SinkFacts &s)
{
    const QString f = deviceFact(s, "device.form_factor");
    return f.isEmpty() ? deviceFact(s, "device.form-factor") : f;
}

bool hasKeyStartingWith(const SinkFacts &s, std::initializer_list<const char *> prefixes)
{
    for (const auto &entry : s.properties)
        for (const char *prefix : prefixes)
            if (entry.first.startsWith(QLatin1String(prefix)))
                return true;
    return false;
}

bool isIn(const QString &value, std::initializer_list<const char *> values)
{
    for (const char *v : values)
        if (value == QLatin1String(v))
            return true;
    return false;
}

bool isRaop(const SinkFacts &s)
{
    // PipeWire's RAOP sink carries its receiver only in the module arguments; its stream's
    // media name is fixed by the module.
    return s.driver.contains(QLatin1String("raop"), Qt::CaseInsensitive)
        || s.ownerModuleName.contains(QLatin1String("raop"), Qt::CaseInsensitive)
        || prop(s, "device.api") == QLatin1String("raop") || hasKeyStartingWith(s, {"raop."})
        || prop(s, "media.name") == QLatin1String("raop sink");
}

bool isBluetooth(const SinkFacts &s)
{
    return deviceFact(s, "device.bus") == QLatin1String("bluetooth")
        || isIn(deviceFact(s, "device.api"), {"bluez5", "bluez"})
        || s.driver.contains(QLatin1String("bluez"), Qt::CaseInsensitive)
        || hasKeyStartingWith(s, {"api.bluez5.", "bluez.", "bluetooth."});
}

bool isCombining(const SinkFacts &s)
{
    // PipeWire groups a combine sink with its streams as "combine-sink-<pid>-<n>", whether the
    // pulse module or a configuration made it; a remap sink is grouped too, under its own name.
    return isIn(s.ownerModuleName, {"module-combine-sink", "module-combine"})
        || s.driver.contains(QLatin1String("combine"), Qt::CaseInsensitive)
        || prop(s, "node.group").startsWith(QLatin1String("combine-"));
}

bool isVirtual(const SinkFacts &s)
{
    const QString driver = s.driver.toLower();
    return driver.contains(QLatin1String("null")) || driver.contains(QLatin1String("virtual"))
        || driver.contains(QLatin1String("remap")) || isIn(prop(s, "device.class"), {"abstract", "filter"})
        || prop(s, "factory.name") == QLatin1String("support.null-audio-sink")
        || prop(s, "node.virtual") == QLatin1String("true");
}

// HDMI or DisplayPort from the active port and the names of the card profile and PCM.
// Port and profile descriptions are left out: they are translated, and HDMI ports on HDA
// cards are all described as "HDMI / DisplayPort" anyway.
hal::FourCharCode displayCode(const SinkFacts &s)
{
    static const QRegularExpression displayPortToken(QStringLiteral("(^|[^a-z0-9])dp[0-9]*($|[^a-z0-9])"));
    const QString names[] = {s.activePort.toLower(),   prop(s, "device.profile.name"), prop(s, "alsa.id"),
                             prop(s, "alsa.name"),     prop(s, "api.alsa.pcm.id"),     prop(s, "api.alsa.pcm.name"),
                             prop(s, "api.alsa.path"), prop(s, "device.string")};
    bool namesSayHDMI = false;
    bool namesSayDisplayPort = false;
    for (const QString &n : names) {
        namesSayHDMI |= n.contains(QLatin1String("hdmi"));
        namesSayDisplayPort |= n.contains(QLatin1String("displayport")) || n.contains(displayPortToken);
    }
    if (namesSayDisplayPort && !namesSayHDMI)
        return fourCC("dprt");
    return namesSayHDMI || s.activePortType == portTypeHDMI ? fourCC("hdmi") : 0;
}

} // namespace

bool isNetworkSink(const SinkFacts &s)
{
    return s.network || isRaop(s) || prop(s, "node.network") == QLatin1String("true")
        || s.driver.contains(QLatin1String("tunnel"), Qt::CaseInsensitive)
        || s.ownerModuleName.startsWith(QLatin1String("module-tunnel"))
        || hasKeyStartingWith(s, {"tunnel.", "pulse.server.address"});
}

hal::FourCharCode transportCode(const SinkFacts &s, const QString &ownAggregateUID)
{
    if (!ownAggregateUID.isEmpty() && s.name == ownAggregateUID)
        return fourCC("grup");
    // A sink that plays on another machine: whatever bus it names is the remote device's.
    if (isRaop(s))
        return fourCC("airp");
    if (isNetworkSink(s))
        return fourCC("othr");
    if (isCombining(s))
        return fourCC("grup");
    if (isBluetooth(s))
        return fourCC("blue");
    if (const hal::FourCharCode display = displayCode(s))
        return display;
    const QString bus = deviceFact(s, "device.bus");
    if (bus == QLatin1String("usb") || deviceFact(s, "alsa.driver_name") == QLatin1String("snd_usb_audio"))
        return fourCC("usb ");
    if (bus == QLatin1String("thunderbolt"))
        return fourCC("thun");
    if (isIn(bus, {"pci", "platform", "isa"}) || formFactor(s) == QLatin1String("internal"))
        return fourCC("bltn");
    if (isVirtual(s))
        return fourCC("virt");
    return fourCC("othr");
}

} // namespace pulse
