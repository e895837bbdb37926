/*
 * Carries out the command-line actions by sending one request to the running Orvalune over the
 * session bus and printing the answer. The arguments are parsed twice: a first pass without an
 * application object decides whether they ask for anything here, and if not, the caller gets no
 * value and can go on. Otherwise a second pass reports errors, prints help or version, or checks
 * the combination of options before a single action is dispatched. Answers go to stdout as
 * tab-separated lines, complaints to stderr, and the outcome becomes the exit status.
 */
#include "app/CommandLine.h"

#include "audio/NetworkAddress.h"
#include "platform/dbus/RemoteOrvalune.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QHash>
#include <QStringList>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

namespace cli {

namespace {

// These values are the process's exit status and are promised in the help text, so scripts may
// depend on them. The enum is unscoped so that they convert to int without a cast.
enum Status { ok = 0, failed = 1, misused = 2 };

// Built separately for each of the two parses in run(), so both know exactly the same options.
struct Options {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Zeigt diese Hilfe.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Zeigt die Versionsnummer.")};
    QCommandLineOption toggleZone{QStringLiteral("toggle-zone"),
                                  QStringLiteral("Schaltet die Zone NAME ein, oder aus, wenn sie gerade spielt – wie "
                                                 "ihr Tastenkürzel."),
                                  QStringLiteral("NAME")};
    QCommandLineOption zoneOn{QStringLiteral("zone-on"),
                              QStringLiteral("Schaltet die Zone NAME ein; spielt sie schon, bleibt es dabei."),
                              QStringLiteral("NAME")};
    QCommandLineOption zoneOff{QStringLiteral("zone-off"), QStringLiteral("Schaltet die Ausgabe aus.")};
    QCommandLineOption listZones{QStringLiteral("list-zones"),
                                 QStringLiteral("Schreibt je Zone eine Zeile: Name, Zustand („aktiv“, „verfügbar“ "
                                                "oder „nicht verfügbar“) und ID, durch Tabulatoren getrennt.")};
    QCommandLineOption status{QStringLiteral("status"),
                              QStringLiteral("Schreibt „aktiv“ oder „aus“, und wenn eine Zone spielt, durch "
                                             "Tabulatoren getrennt ihren Namen und ihre ID.")};

    QCommandLineOption calibrateZone{
        QStringLiteral("calibrate-zone"),
        QStringLiteral("Misst die Verzögerungen der angeschlossenen Geräte der Zone NAME mit einem Mikrofon, "
                       "übernimmt und behält sie und schreibt je Gerät eine Zeile: Name und Verzögerung in ms, "
                       "durch einen Tabulator getrennt."),
        QStringLiteral("NAME")};
    QCommandLineOption microphone{QStringLiteral("microphone"),
                                  QStringLiteral("Das Mikrofon (der Name einer Quelle des Soundservers) für "
                                                 "--calibrate-zone; ohne die Option das voreingestellte."),
                                  QStringLiteral("QUELLE")};

    QCommandLineOption addNetworkSpeaker{
        QStringLiteral("add-network-speaker"),
        QStringLiteral("Fügt ein Ausgabegerät des Soundservers auf dem Rechner HOST (Name oder IP-Adresse, "
                       "optional mit :PORT, sonst 4713) als Netzwerk-Lautsprecher hinzu: das Gerät GERÄT, das "
                       "als weiteres Argument folgen kann, sonst die Standardausgabe dort. Schreibt den Namen "
                       "des neuen Geräts."),
        QStringLiteral("HOST[:PORT]")};
    QCommandLineOption removeNetworkSpeaker{
        QStringLiteral("remove-network-speaker"),
        QStringLiteral("Entfernt den Netzwerk-Lautsprecher GERÄT von HOST[:PORT]; ohne GERÄT alle von dort."),
        QStringLiteral("HOST[:PORT]")};
    QCommandLineOption listNetworkSpeakers{
        QStringLiteral("list-network-speakers"),
        QStringLiteral("Schreibt je hinzugefügtem Netzwerk-Lautsprecher eine Zeile: Adresse, Gerät dort, "
                       "Beschreibung, Name des Geräts hier und „verbunden“ oder „getrennt“, durch Tabulatoren "
                       "getrennt.")};

    // The options that each ask for one request; run() allows only one of them at a time.
    // --microphone is absent because it only modifies --calibrate-zone. The pointers refer to
    // members of this object and must not outlive it. A new action belongs here, in setUp() and in
    // carryOut(), where one without a branch would end up as a status query.
    QList<const QCommandLineOption *> actions() const
    {
        return {&toggleZone,
                &zoneOn,
                &zoneOff,
                &listZones,
                &status,
                &calibrateZone,
                &addNetworkSpeaker,
                &removeNetworkSpeaker,
                &listNetworkSpeakers};
    }
};

void setUp(QCommandLineParser &parser, const Options &options)
{
    // "-stylesheet" and "-reverse" are the toolkit's, not a bundle of -s, -t, -h ... or -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Orvalune spielt den Ton des Computers auf mehreren Ausgaben zugleich.\n"
        "\n"
        "Ohne Option öffnet Orvalune sein Fenster, oder holt das Fenster des laufenden Orvalune nach vorn. "
        "Die Optionen steuern das laufende Orvalune über den D-Bus-Sitzungsbus (org.orvalune.Orvalune), "
        "etwa aus einem Tastenkürzel der Arbeitsumgebung; sie brauchen keine Anzeige. NAME ist der Name "
        "einer Zone – zuerst genau so geschrieben, sonst ohne Rücksicht auf Groß- und Kleinschreibung – "
        "oder ihre ID.\n"
        "\n"
        "Exit-Status: 0, wenn es gelungen ist; 1, wenn nicht (Orvalune läuft nicht, die Zone gibt es nicht "
        "oder keines ihrer Geräte ist angeschlossen, der andere Rechner eines Netzwerk-Lautsprechers antwortet "
        "nicht); 2 bei einem falschen Aufruf."));
    parser.addOption(options.toggleZone);
    parser.addOption(options.zoneOn);
    parser.addOption(options.zoneOff);
    parser.addOption(options.listZones);
    parser.addOption(options.status);
    parser.addOption(options.calibrateZone);
    parser.addOption(options.microphone);
    parser.addOption(options.addNetworkSpeaker);
    parser.addOption(options.removeNetworkSpeaker);
    parser.addOption(options.listNetworkSpeakers);
    // This only feeds the help text. The parser accepts positional arguments in any number and
    // with any option, so run() does the counting.
    parser.addPositionalArgument(QStringLiteral("GERÄT"),
                                 QStringLiteral("Nur mit --add-network-speaker und --remove-network-speaker: der "
                                                "Name eines Ausgabegeräts auf dem anderen Rechner."),
                                 QStringLiteral("[GERÄT]"));
    // Help and version are ordinary options here: parse() merely records them, and run() prints
    // them itself and chooses the exit status.
    parser.addOption(options.help);
    parser.addOption(options.version);
}

// The parser's own words, in the language of the rest of the program.
class GermanParserTexts : public QTranslator {
public:
    // No catalogue is ever loaded, so the base class would report this translator as empty
    // although it has the table below.
    bool isEmpty() const override { return false; }
    // Looks the source text up in a fixed table. A text that isn't there yields a null string,
    // which makes Qt fall back to the English source text.
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        // The keys must match Qt's source strings byte for byte, or the lookup misses. The %1 has
        // to stay in the German text, because the parser puts the option or program name there
        // afterwards.
        static const QHash<QByteArray, QString> texts{
            {"Usage: %1", QStringLiteral("Aufruf: %1")},
            {"[options]", QStringLiteral("[Optionen]")},
            {"Options:", QStringLiteral("Optionen:")},
            {"Arguments:", QStringLiteral("Argumente:")},
            {"Unknown option '%1'.", QStringLiteral("Unbekannte Option „%1“.")},
            {"Unknown options: %1.", QStringLiteral("Unbekannte Optionen: %1.")},
            {"Missing value after '%1'.", QStringLiteral("Nach „%1“ fehlt der Wert.")},
            {"Unexpected value after '%1'.", QStringLiteral("Unerwarteter Wert nach „%1“.")},
        };
        // Other classes may use the same source text with another meaning, so only the parser's
        // own context is answered.
        if (qstrcmp(context, "QCommandLineParser") != 0)
            return {};
        return texts.value(QByteArray(sourceText));
    }
};

// Writes UTF-8 whatever the locale and ends the text with a line break, so callers pass lines
// without one.
void print(FILE *stream, const QString &text)
{
    std::fputs(text.toUtf8().constData(), stream);
    std::fputc('\n', stream);
}

// Hands the status back so that a caller can report and return in one statement. Without a second
// argument it is 1, the status for a request that did not succeed.
int failure(const QString &message, int status = failed)
{
    print(stderr, message);
    return status;
}

int misuse(const QString &message)
{
    return failure(message + QStringLiteral("\n„orvalune --help“ zeigt, wie es geht."), misused);
}

// One field of a tab-separated line: a name with a tab or a line break would split it.
QString field(QString text)
{
    // Each such character becomes one space, so the length stays the same: "Bad<tab>Oben" turns
    // into "Bad Oben". Working on a copy leaves the caller's name untouched.
    for (QChar &c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    return text;
}

int listZones(const RemoteOrvalune &remote)
{
    // The pattern for all queries here: the call fills its reference argument and returns a
    // problem text only if it failed. The list is read only once there is no problem.
    RemoteZoneList zones;
    if (const auto problem = remote.listZones(zones))
        return failure(*problem);
    for (const RemoteZone &zone : std::as_const(zones)) {
        // Active is tested first, so a playing zone is shown as "aktiv" whatever its availability
        // says.
        const QString state = zone.active ? QStringLiteral("aktiv")
            : zone.available              ? QStringLiteral("verfügbar")
                                          : QStringLiteral("nicht verfügbar");
        print(stdout, field(zone.name) + QLatin1Char('\t') + state + QLatin1Char('\t') + zone.id);
    }
    return ok;
}

// Prints one field or three: "aus" or "aktiv" alone, or "aktiv", name and ID. A script can thus go
// by the first field in every case.
int status(const RemoteOrvalune &remote)
{
    RemoteOrvalune::Status now;
    if (const auto problem = remote.status(now))
        return failure(*problem);
    if (!now.active) {
        print(stdout, QStringLiteral("aus"));
        return ok;
    }
    // Output can be active without a zone ID being reported; then there is no zone to name and the
    // line ends after the state.
    if (now.zoneID.isEmpty()) {
        print(stdout, QStringLiteral("aktiv"));
        return ok;
    }
    QString name;
    RemoteZoneList zones;
    // The status carries only the ID, so the name takes a second request. The negation means
    // success, as a returned value is a problem. If that request fails, or the zone is gone by
    // then, the name stays empty and the line still has its three fields, with the ID in the
    // third.
    if (!remote.listZones(zones))
        for (const RemoteZone &zone : std::as_const(zones))
            if (zone.id == now.zoneID)
                name = zone.name;
    print(stdout, QStringLiteral("aktiv\t") + field(name) + QLatin1Char('\t') + now.zoneID);
    return ok;
}

// For requests that have nothing to print: silent with status 0 on success, the problem on stderr
// and status 1 otherwise.
int done(const RemoteOrvalune::Failure &problem)
{
    return problem ? failure(*problem) : ok;
}

// The microphone is an empty string when --microphone was not given, and is passed on like that.
int calibrateZone(const RemoteOrvalune &remote, const QString &zone, const QString &microphone)
{
    RemoteDelayList delays;
    if (const auto problem = remote.calibrateZone(zone, microphone, delays))
        return failure(*problem);
    // Format 'f' with 0 decimals rounds to whole milliseconds without an exponent, so 12.6 is
    // printed as 13.
    for (const RemoteDelay &delay : std::as_const(delays))
        print(stdout, field(delay.device) + QLatin1Char('\t') + QString::number(delay.delayMs, 'f', 0));
    return ok;
}

// The sink is empty when no device was named on the command line. The printed name is the one the
// remote call returned for the new device.
int addNetworkSpeaker(const RemoteOrvalune &remote, const QString &address, const QString &sink)
{
    QString device;
    if (const auto problem = remote.addNetworkSpeaker(address, sink, device))
        return failure(*problem);
    print(stdout, device);
    return ok;
}

// Prints five fields per speaker, in the order the help text promises. The texts all pass through
// field(), so their content cannot shift the columns.
int listNetworkSpeakers(const RemoteOrvalune &remote)
{
    RemoteNetworkSpeakerList speakers;
    if (const auto problem = remote.listNetworkSpeakers(speakers))
        return failure(*problem);
    for (const RemoteNetworkSpeaker &speaker : std::as_const(speakers))
        print(stdout,
              field(speaker.address) + QLatin1Char('\t') + field(speaker.sink) + QLatin1Char('\t')
                  + field(speaker.description) + QLatin1Char('\t') + field(speaker.device) + QLatin1Char('\t')
                  + (speaker.present ? QStringLiteral("verbunden") : QStringLiteral("getrennt")));
    return ok;
}

// Relies on run() having made sure that exactly one action is set; with that, the order of the
// tests makes no difference. Each branch returns the exit status of its request.
int carryOut(const QCommandLineParser &parser, const Options &options, const RemoteOrvalune &remote)
{
    // value(0) gives an empty string when there is no positional argument, where at(0) would be
    // out of range.
    const QString sink = parser.positionalArguments().value(0);
    if (parser.isSet(options.addNetworkSpeaker))
        return addNetworkSpeaker(remote, parser.value(options.addNetworkSpeaker), sink);
    if (parser.isSet(options.removeNetworkSpeaker))
        return done(remote.removeNetworkSpeaker(parser.value(options.removeNetworkSpeaker), sink));
    if (parser.isSet(options.listNetworkSpeakers))
        return listNetworkSpeakers(remote);
    if (parser.isSet(options.calibrateZone))
        return calibrateZone(remote, parser.value(options.calibrateZone), parser.value(options.microphone));
    if (parser.isSet(options.toggleZone))
        return done(remote.toggleZone(parser.value(options.toggleZone)));
    if (parser.isSet(options.zoneOn))
        return done(remote.zoneOn(parser.value(options.zoneOn)));
    if (parser.isSet(options.zoneOff))
        return done(remote.switchOff());
    if (parser.isSet(options.listZones))
        return listZones(remote);
    // The other eight actions are ruled out by now, which leaves --status.
    return status(remote);
}

} // namespace

// Returns no value if the arguments hold nothing for this code, and an exit status for help,
// version and misuse. Once a request has been sent it does not return at all but ends the process,
// so a caller must not count on running anything after it.
std::optional<int> run(int argc, char **argv)
{
    QStringList arguments;
    // There is no application object yet whose arguments() could be asked, so the raw arguments
    // are decoded here, in the locale's encoding.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    {
        Options options;
        QCommandLineParser parser;
        setUp(parser, options);
        // The result is ignored on purpose: an option unknown here, such as the toolkit's
        // -stylesheet, must not stop a normal start. If one of our options is present as well, the
        // second parse reports the error.
        parser.parse(arguments);
        // --microphone counts although it is no action, so that giving it alone leads to the
        // message further down instead of being silently passed over.
        bool asked = parser.isSet(options.help) || parser.isSet(options.version) || parser.isSet(options.microphone);
        for (const QCommandLineOption *action : options.actions())
            asked = asked || parser.isSet(*action);
        if (!asked)
            return std::nullopt;
    }

    // Created only after the early return above. A process can have just one application object at
    // a time, so a caller that gets no value is still free to create its own.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Orvalune"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVALUNE_VERSION));
    // Installed before any help or error text is requested, as those are translated at that
    // moment. Being declared after the application, it is also destroyed before it.
    GermanParserTexts german;
    QCoreApplication::installTranslator(&german);

    Options options;
    QCommandLineParser parser;
    setUp(parser, options);
    // Unlike in the first pass, any error counts now, even next to --help: an unknown option
    // beside it gives status 2 and no help.
    if (!parser.parse(QCoreApplication::arguments()))
        return misuse(parser.errorText());
    // Help wins over version, and both over any action. They come before the checks below, so
    // "--help --status" prints the help and sends nothing.
    if (parser.isSet(options.help)) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return ok;
    }
    if (parser.isSet(options.version)) {
        print(stdout, QStringLiteral("Orvalune ") + QCoreApplication::applicationVersion());
        return ok;
    }
    const bool takesDevice = parser.isSet(options.addNetworkSpeaker) || parser.isSet(options.removeNetworkSpeaker);
    const QStringList positional = parser.positionalArguments();
    // One positional argument is allowed with the two speaker options and none otherwise:
    // "--status foo" has 1 > 0 and is rejected naming foo. With several too many, the last is
    // named.
    if (positional.size() > (takesDevice ? 1 : 0))
        return misuse(QStringLiteral("Unerwartetes Argument „%1“.").arg(positional.constLast()));
    QStringList chosen;
    // Collected in the order of actions(), not as typed. An option given twice counts once here,
    // and value() later returns its last value.
    for (const QCommandLineOption *action : options.actions())
        if (parser.isSet(*action))
            chosen << QStringLiteral("--") + action->names().constLast();
    if (chosen.size() > 1)
        return misuse(
            QStringLiteral("Nur eine Aktion auf einmal, nicht %1.").arg(chosen.join(QStringLiteral(" und "))));
    // The reverse is allowed: --calibrate-zone without a microphone leaves the choice to the
    // default one.
    if (parser.isSet(options.microphone) && !parser.isSet(options.calibrateZone))
        return misuse(QStringLiteral("--microphone gilt nur zusammen mit --calibrate-zone."));
    // Checked here already, so that nothing unchecked even goes on the bus.
    for (const QCommandLineOption *speakerOption : {&options.addNetworkSpeaker, &options.removeNetworkSpeaker}) {
        if (!parser.isSet(*speakerOption))
            continue;
        // A result without an address carries the reason in its problem text, which is shown to
        // the user as it is.
        const network::ParsedAddress parsed = network::parseAddress(parser.value(*speakerOption));
        if (!parsed.address)
            return misuse(parsed.problem);
        // The device name is optional, so it is checked only if present. The count above
        // guarantees that front() is then the only one.
        if (!positional.isEmpty() && !network::isPlainName(positional.front()))
            return misuse(QStringLiteral("„%1“ ist kein gültiger Name eines Ausgabegeräts.").arg(positional.front()));
    }

    const int result = carryOut(parser, options, RemoteOrvalune(QDBusConnection::sessionBus()));
    // The request is answered and said. Ending here skips the teardown of Qt's D-Bus thread,
    // which now and then still handles a message while the process's statics go and then warns
    // of invalid types on stderr, where the command's own messages are read.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not write out stdio buffers. Without the
    // two flushes before it, output going to a pipe or a file could be lost.
    std::_Exit(result);
}

} // namespace cli
