/*
 * Checks host and port text, turns it into an address and builds the texts and names made from it.
 * parseAddress splits the input into host and port and hands the parts to the same checks that
 * isAcceptable runs on a ready-made address, so typed and stored addresses meet one set of rules.
 * addressText writes an address back in a form that parseAddress can read, and problemText puts
 * that form into its messages. localSinkName derives a sink name from host, port and remote sink
 * alone. No function here keeps state between calls beyond constant patterns.
 */
#include "audio/NetworkAddress.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace network {

namespace {

bool isIPv4(const QString &host)
{
    // Dotted quad only: resolvers read shorthands such as "127.1" as addresses too, and a name
    // made of digits would then be one.
    static const QRegularExpression quad(
        QRegularExpression::anchoredPattern(QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
                                                           "(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")));
    return quad.match(host).hasMatch();
}

bool isIPv6(const QString &host)
{
    // No zone index ("%eth0"): its text would go on to the server unchecked.
    static const QRegularExpression chars(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f:.]+")));
    // The colon is required first because QHostAddress would also take an IPv4 address; the
    // character check refuses a zone index before the parser sees it.
    if (!host.contains(QLatin1Char(':')) || !chars.match(host).hasMatch())
        return false;
    QHostAddress parsed;
    return parsed.setAddress(host) && parsed.protocol() == QAbstractSocket::IPv6Protocol;
}

bool isHostName(const QString &host)
{
    // A label has 1 to 63 characters, one at each end plus up to 61 between them, and neither
    // begins nor ends with a hyphen.
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?")));
    static const QRegularExpression numeric(QRegularExpression::anchoredPattern(QStringLiteral("[0-9.]+")));
    QString name = host;
    // One closing dot marks a fully qualified name and does not count. A second one stays, so
    // "pi.." becomes "pi.", whose empty last label then fails.
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > 253 || numeric.match(name).hasMatch())
        return false;
    const QStringList labels = name.split(QLatin1Char('.'));
    return std::all_of(labels.begin(), labels.end(), [](const QString &part) { return label.match(part).hasMatch(); });
}

std::optional<int> portNumber(const QString &text)
{
    // The pattern keeps out signs and blanks, which toInt would accept, and five digits at most
    // cannot overflow an int: "99999" converts and then fails the range check.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    const int port = text.toInt();
    if (!isAcceptablePort(port))
        return std::nullopt;
    return port;
}

QString token(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        const bool plain = (ch >= QLatin1Char('a') && ch <= QLatin1Char('z'))
            || (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')) || (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
            || ch == QLatin1Char('.') || ch == QLatin1Char('_') || ch == QLatin1Char('-');
        // One underscore stands in for each replaced QChar, so the length stays the same: a
        // precomposed "Küche" becomes "K_che". Different texts can therefore end up equal, which
        // localSinkName has to allow for.
        out += plain ? ch : QLatin1Char('_');
    }
    return out;
}

} // namespace

bool isAcceptableHost(const QString &host)
{
    return isIPv4(host) || isIPv6(host) || isHostName(host);
}

bool isAcceptablePort(int port)
{
    return port >= 1 && port <= 65535;
}

bool isAcceptable(const Address &address)
{
    return isAcceptableHost(address.host) && isAcceptablePort(address.port);
}

ParsedAddress parseAddress(const QString &text)
{
    const QString input = text.trimmed();
    if (input.isEmpty())
        return {std::nullopt, QStringLiteral("Kein Rechner angegeben.")};
    QString host = input;
    QString port;
    if (input.startsWith(QLatin1Char('['))) {
        const qsizetype close = input.indexOf(QLatin1Char(']'));
        if (close < 0)
            return {std::nullopt, QStringLiteral("„%1“ ist keine gültige Adresse.").arg(input)};
        // For "[::1]:4713" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and the rest is ":4713".
        host = input.mid(1, close - 1);
        const QString rest = input.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return {std::nullopt, QStringLiteral("„%1“ ist keine gültige Adresse.").arg(input)};
            port = rest.mid(1);
            if (port.isEmpty())
                return {std::nullopt, QStringLiteral("Nach dem Doppelpunkt fehlt der Port.")};
        }
        // Brackets are for IPv6 only: "[pi.local]:4713" is refused here although its host would
        // pass isAcceptableHost.
        if (!isIPv6(host))
            return {std::nullopt, QStringLiteral("„%1“ ist keine gültige IPv6-Adresse.").arg(host)};
    } else if (input.count(QLatin1Char(':')) == 1) {
        // Exactly one colon separates host and port. An IPv6 address has at least two, so a bare
        // "::1" skips this branch, stays whole as the host and gets the default port.
        host = input.section(QLatin1Char(':'), 0, 0);
        port = input.section(QLatin1Char(':'), 1);
        if (port.isEmpty())
            return {std::nullopt, QStringLiteral("Nach dem Doppelpunkt fehlt der Port.")};
    }
    if (!isAcceptableHost(host))
        return {std::nullopt, QStringLiteral("„%1“ ist kein gültiger Rechnername und keine IP-Adresse.").arg(host)};
    // The host has been checked by now, so when both parts are wrong the user hears about the host
    // first. An empty port can only mean that none was typed, as a bare colon was answered above.
    Address address{host, defaultPort};
    if (!port.isEmpty()) {
        const auto number = portNumber(port);
        if (!number)
            return {std::nullopt,
                    QStringLiteral("Der Port muss eine Zahl von 1 bis 65535 sein, nicht „%1“.").arg(port)};
        address.port = *number;
    }
    return {address, {}};
}

QString addressText(const Address &address)
{
    // A colon is enough to tell IPv6, since an accepted host name or IPv4 address contains none.
    // Without the brackets, parseAddress could not tell the port from the address.
    const bool v6 = address.host.contains(QLatin1Char(':'));
    if (address.port == defaultPort)
        return v6 ? QStringLiteral("[%1]").arg(address.host) : address.host;
    return (v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(address.host).arg(address.port);
}

bool isPlainName(const QString &name)
{
    // As the multi-output's own names: both servers read such a token alike, but PipeWire reads
    // "null", "true", "false" and digits as something other than a name.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,600}")));
    // The plain pattern lets digits through, so they need a test of their own: "42" is refused,
    // "42.a" is not.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    return plain.match(name).hasMatch() && !digits.match(name).hasMatch() && name != QLatin1String("null")
        && name != QLatin1String("true") && name != QLatin1String("false");
}

QString localSinkName(const Address &address, const QString &remoteSink)
{
    // Host names are case-insensitive; the remote sink's name is not.
    const QString host = address.host.toLower();
    // "Pi.local", port 4713 and "usb_out" give "orvalune_net.pi.local_4713.usb_out". Tokens
    // contain no percent sign, so a later arg call finds no place marker in text already put in.
    // Changing this format renames the sinks of speakers already stored.
    QString name =
        localSinkPrefix + QStringLiteral("%1_%2.%3").arg(token(host)).arg(address.port).arg(token(remoteSink));
    // Two speakers whose names differ only in characters the token replaces must not share a
    // sink: a short digest of the exact text tells them apart.
    if (token(host) != host || token(remoteSink) != remoteSink) {
        // The line feed marks where the host ends, so that moving characters between host and sink
        // changes the digest. The port is left out because it already stands unaltered in the
        // name.
        const QByteArray exact = (host + QLatin1Char('\n') + remoteSink).toUtf8();
        name += QLatin1Char('.')
            + QString::fromLatin1(QCryptographicHash::hash(exact, QCryptographicHash::Sha1).toHex().left(8));
    }
    return name;
}

QString problemText(const Failure &failure, const Address &address)
{
    const QString where = addressText(address);
    switch (failure.problem) {
    case Problem::refused:
        return QStringLiteral("%1 nimmt keine Verbindung an: Dort läuft kein Soundserver, der Netzwerk-Clients "
                              "zulässt, oder der Port stimmt nicht.")
            .arg(where);
    case Problem::authentication:
        return QStringLiteral("Der Soundserver auf %1 verlangt eine Anmeldung, die hier nicht eingerichtet ist "
                              "(Cookie oder anonymer Zugang).")
            .arg(where);
    case Problem::timeout:
        return QStringLiteral("%1 antwortet nicht rechtzeitig.").arg(where);
    case Problem::goneAway:
        return QStringLiteral("Die Verbindung zu %1 ist abgebrochen.").arg(where);
    case Problem::unknownHost:
        return QStringLiteral("Der Rechner %1 ist nicht bekannt.").arg(where);
    case Problem::noSuchOutput:
        // Both texts go in with a single arg call, so a "%1" or "%2" inside the remote's output
        // name is shown as it is and not filled in.
        return QStringLiteral("%1 hat kein Ausgabegerät „%2“.").arg(where, failure.detail);
    case Problem::unsafeName:
        return QStringLiteral("Das Ausgabegerät „%1“ auf %2 hat einen Namen, der sich nicht sicher weitergeben "
                              "lässt.")
            .arg(failure.detail, where);
    case Problem::localServer:
        // Leaves the switch for the general message below, which names the local server and not
        // the address.
        break;
    }
    return QStringLiteral("Der eigene Soundserver hat den Netzwerk-Lautsprecher nicht angelegt (%1).")
        .arg(failure.detail.isEmpty() ? QStringLiteral("keine Antwort") : failure.detail);
}

} // namespace network
