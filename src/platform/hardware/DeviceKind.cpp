#include "platform/hardware/DeviceKind.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstring>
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

bool looksLikeAddress(const QString &host)
{
    static const QRegularExpression ipv4(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]+")));
    return host.contains(QLatin1Char(':')) || ipv4.match(host).hasMatch();
}

// One value of a module argument string: key=value, the value bare or in quotes.
QString moduleArgument(const QString &arguments, const char *key)
{
    const QString wanted = QLatin1String(key) + QLatin1Char('=');
    qsizetype i = 0;
    while (i < arguments.size()) {
        while (i < arguments.size() && arguments[i].isSpace())
            ++i;
        const bool match = arguments.mid(i, wanted.size()) == wanted;
        while (i < arguments.size() && arguments[i] != QLatin1Char('=') && !arguments[i].isSpace())
            ++i;
        if (i >= arguments.size() || arguments[i] != QLatin1Char('='))
            continue;
        ++i;
        const qsizetype start = i;
        QString value;
        if (i < arguments.size() && (arguments[i] == QLatin1Char('"') || arguments[i] == QLatin1Char('\''))) {
            const QChar quote = arguments[i];
            const qsizetype end = arguments.indexOf(quote, i + 1);
            value = arguments.mid(i + 1, (end < 0 ? arguments.size() : end) - i - 1);
            i = end < 0 ? arguments.size() : end + 1;
        } else {
            while (i < arguments.size() && !arguments[i].isSpace())
                ++i;
            value = arguments.mid(start, i - start);
        }
        if (match)
            return value.trimmed();
    }
    return {};
}

} // namespace

bool isNetworkSink(const SinkFacts &s)
{
    const QString driver = s.driver.toLower();
    return s.network || isRaop(s) || prop(s, "node.network") == QLatin1String("true")
        || driver.contains(QLatin1String("tunnel")) || driver.contains(QLatin1String("module-roc"))
        || driver.contains(QLatin1String("module-rtp")) || s.ownerModuleName.startsWith(QLatin1String("module-tunnel"))
        || s.ownerModuleName.startsWith(QLatin1String("module-roc"))
        || s.ownerModuleName.startsWith(QLatin1String("module-rtp"))
        || isIn(prop(s, "factory.name"), {"rtp-sink", "roc-sink", "pulse-tunnel"})
        || hasKeyStartingWith(s, {"tunnel.", "pulse.server.address", "rtp.", "roc.", "sess."});
}

double pipeWireTunnelLagMs(const QString &ownerModuleName, const QString &ownerModuleArguments)
{
    if (!ownerModuleName.startsWith(QLatin1String("module-tunnel-sink")))
        return 0;
    // PipeWire 0.3.65 keeps half of the latency in its own buffer and gives the remote server
    // the other half; measured to a PulseAudio on loopback TCP, the sound comes out about
    // 34 ms short of the whole (66, 166 and 266 ms for 100, 200 and 300 ms).
    constexpr double defaultMs = 200;
    constexpr double shortOfItMs = 34;
    bool given = false;
    const double asked = moduleArgument(ownerModuleArguments, "latency_msec").toDouble(&given);
    const double latency = given && asked > 0 ? std::min(asked, 10000.0) : defaultMs;
    return std::max(0.0, latency - shortOfItMs);
}

QString serverHost(const QString &address)
{
    QString server = address.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    if (server.startsWith(QLatin1Char('{')))
        server = server.section(QLatin1Char('}'), 1);
    if (server.startsWith(QLatin1String("unix:")) || server.startsWith(QLatin1Char('/')))
        return {};
    for (const char *scheme : {"tcp4:", "tcp6:", "tcp:"})
        if (server.startsWith(QLatin1String(scheme))) {
            server = server.mid(qsizetype(std::strlen(scheme)));
            break;
        }
    if (server.startsWith(QLatin1Char('[')))
        return server.mid(1).section(QLatin1Char(']'), 0, 0);
    // A bare IPv6 address has no port: the native protocol brackets it when it adds one.
    return server.count(QLatin1Char(':')) == 1 ? server.section(QLatin1Char(':'), 0, 0) : server;
}

QString shownName(const SinkFacts &s, const QString &description)
{
    if (!isNetworkSink(s) || isRaop(s))
        return description;
    const auto raw = [&](const char *key) {
        const auto it = s.properties.find(QLatin1String(key));
        return it == s.properties.end() ? QString() : it->second.trimmed();
    };
    const QString module =
        s.ownerModuleName.startsWith(QLatin1String("module-tunnel")) ? s.ownerModuleArguments : QString();
    QString device = raw("tunnel.remote.description");
    if (device.isEmpty())
        device = raw("tunnel.remote.sink");
    if (device.isEmpty())
        device = moduleArgument(module, "sink");
    if (device.isEmpty())
        device = description;

    // The remote machine's own name where the tunnel learnt it, else the address it was given.
    QString host = raw("tunnel.remote.fqdn");
    if (!host.isEmpty() && !looksLikeAddress(host))
        host = host.section(QLatin1Char('.'), 0, 0);
    for (const QString &address :
         {raw("tunnel.remote.server"), raw("pulse.server.address"), moduleArgument(module, "server")})
        if (host.isEmpty())
            host = serverHost(address);
    for (const char *key : {"rtp.destination.ip", "remote.ip", "roc.remote.ip"})
        if (host.isEmpty())
            host = raw(key);
    if (host.isEmpty() || device.contains(QStringLiteral(" · ") + host))
        return device;
    return device + QStringLiteral(" · ") + host;
}

hal::FourCharCode transportCode(const SinkFacts &s, const QString &ownAggregateUID)
{
    if (!ownAggregateUID.isEmpty() && s.name == ownAggregateUID)
        return fourCC("grup");
    // A sink that plays on another machine: whatever bus it names is the remote device's.
    if (isRaop(s))
        return fourCC("airp");
    if (isNetworkSink(s))
        return fourCC("netw");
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
