/*
 * Feeds recorded PulseAudio and PipeWire events into a ServerMirror and checks what it holds and
 * reports, with no running server. replay() reads a recording line by line, apply() turns each
 * line into one mirror call, and the returned changes are kept per line and merged per named step,
 * together with a copy of the mirror at the step's end. The parametrised tests compare those
 * copies with the expectations in a Recording. The remaining tests drive a mirror by hand, for
 * cases such as reused indexes, heavy churn, argument matching and revisions.
 */
#include "platform/hardware/ServerMirror.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

// gtest finds this overload by argument-dependent lookup, so it has to stand in the global
// namespace, beside QString itself.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using hal::AudioObjectID;
using pulse::Endpoint;
using pulse::ServerMirror;

namespace {

// The macro must expand to a string literal, since QStringLiteral cannot take a variable.
const QString fixtureDir = QStringLiteral(ORVALUNE_EVENT_FIXTURES);
const QString uid = QStringLiteral("org.orvalune.Orvalune.multioutput");
const QString uidMonitor = uid + QStringLiteral(".monitor");

// Undoes the escapes that let a multi-line module argument fit on one recorded line. Backslash-n
// and backslash-t become newline and tab, and a backslash before any other character yields that
// character.
QString unescaped(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Consuming the second character here is what makes an escaped backslash followed by n
        // come out as a backslash and the letter n, not as a newline.
        const QChar next = text[++i];
        out += next == QLatin1Char('n') ? QChar('\n') : next == QLatin1Char('t') ? QChar('\t') : next;
    }
    return out;
}

// What the mirror held at the end of one step of a recording, and what that step reported.
struct Step {
    QString name;
    // A copy, because replay() goes on changing its one mirror through the later steps.
    ServerMirror mirror;
    // Merged from the step's lines: a flag is set as soon as one line reported it.
    ServerMirror::Changes changes;
};

// Keeps the changes of a single line apart, which the merged flags of a Step can no longer show.
struct Line {
    QString text;
    ServerMirror::Changes changes;
};

struct Replay {
    std::vector<Step> steps;
    std::vector<Line> lines;

    // Returns the first step of that name. An unknown name records a failure but still yields a
    // valid, empty step, so callers that go on must not assume a device is there.
    const Step &at(const QString &name) const
    {
        for (const Step &s : steps)
            if (s.name == name)
                return s;
        ADD_FAILURE() << "no step " << name.toStdString();
        // Static, because the function returns a reference that has to outlive the call.
        static const Step none;
        return none;
    }
};

// One line of a recording, as the backend applies it (see fixtures/events/README.md).
ServerMirror::Changes apply(ServerMirror &mirror, const QString &line)
{
    const QStringList f = line.split(QLatin1Char(' '));
    // Both ends of a connection empty the mirror, so whatever the server lists after "connected"
    // starts from nothing.
    if (f[0] == QLatin1String("connected") || f[0] == QLatin1String("lost"))
        return mirror.clear();
    // Handled before the length check below because a line of two words is valid here: its name
    // comes out empty, meaning no default sink.
    if (f[0] == QLatin1String("server") && f.size() >= 2)
        return mirror.setDefaultSink(line.section(QLatin1Char(' '), 2));
    // What remains needs a kind, an action and an index; without them there is nothing to apply.
    if (f.size() < 3) {
        ADD_FAILURE() << "unreadable line " << line.toStdString();
        return {};
    }
    const std::uint32_t index = f[2].toUInt();
    const bool remove = f[1] == QLatin1String("remove");
    if (f[0] == QLatin1String("module")) {
        if (remove)
            mirror.removeModule(index);
        else
            mirror.putModule(index, {f.value(3), unescaped(line.section(QLatin1Char(' '), 4))});
        // Modules are not devices, so their lines add no change flags to the step.
        return {};
    }
    const bool isSink = f[0] == QLatin1String("sink");
    if (!isSink && f[0] != QLatin1String("source")) {
        ADD_FAILURE() << "unreadable line " << line.toStdString();
        return {};
    }
    if (remove)
        return mirror.remove(isSink, index);
    // The ID is left alone here; the tests read it back from the mirror after put().
    Endpoint e;
    e.isSink = isSink;
    e.index = index;
    e.name = f.value(3);
    // The fields after the name are optional and recognised by prefix, in any order; a field with
    // another prefix is ignored.
    for (const QString &field : f.mid(4)) {
        if (field.startsWith(QLatin1String("monitor=")))
            e.monitorSource = field.mid(8).toUInt();
        else if (field.startsWith(QLatin1String("module=")))
            e.ownerModule = field.mid(7).toUInt();
    }
    return mirror.put(std::move(e));
}

Replay replay(const QString &fileName)
{
    Replay r;
    QFile file(fixtureDir + QLatin1Char('/') + fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ADD_FAILURE() << "cannot read " << file.fileName().toStdString();
        return r;
    }
    ServerMirror mirror;
    // Collects the lines that come before the first "== " heading, so steps.back() is valid from
    // the start.
    r.steps.push_back({QStringLiteral("connect"), {}, {}});
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        // Only the newline goes; trimming would also remove spaces that end an argument string.
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1String("== "))) {
            // A heading closes the step before it: "== load bt" stores the mirror for the previous
            // step and opens one named "load bt".
            r.steps.back().mirror = mirror;
            r.steps.push_back({line.mid(3), {}, {}});
            continue;
        }
        const ServerMirror::Changes c = apply(mirror, line);
        r.steps.back().changes |= c;
        r.lines.push_back({line, c});
    }
    // No heading follows the last step, so its copy is taken here.
    r.steps.back().mirror = mirror;
    return r;
}

// The pointers lead into the given mirror, so they hold only while that mirror exists unchanged.
// They come in the order of deviceIDs(), and there may be several, since PipeWire allows two sinks
// of one name.
std::vector<const Endpoint *> endpoints(const ServerMirror &m, bool isSink, const QString &name)
{
    std::vector<const Endpoint *> out;
    for (AudioObjectID id : m.deviceIDs()) {
        const Endpoint *e = m.endpoint(id);
        if (e && e->isSink == isSink && e->name == name)
            out.push_back(e);
    }
    return out;
}

// The ID of the only endpoint of that name; 0 when there is none or more than one.
AudioObjectID idOf(const ServerMirror &m, bool isSink, const QString &name)
{
    const auto found = endpoints(m, isSink, name);
    return found.size() == 1 ? found.front()->id : hal::kAudioObjectUnknown;
}

// The expectations for one recording. The two servers number modules and sinks differently, so the
// shared tests take such numbers from here instead of writing them out. A step missing from the
// changes map is not checked for its flags.
struct Recording {
    const char *file;
    // Module indexes of the recording, where the two servers number differently.
    std::vector<std::uint32_t> multiOutputLoopbacks; // source=<uid>.monitor
    std::uint32_t loopbackIntoMultiOutput;           // source=bt.monitor sink=<uid>
    std::uint32_t loopbackFromOther;                 // source=other.monitor, loaded after the multi-output went
    std::uint32_t deskIndex;                         // desk's sink and monitor
    // {devices, defaultOutput} reported per step
    std::map<QString, std::pair<bool, bool>> changes;
};

// Names the recording in test output, where gtest would otherwise print the struct's raw bytes.
void PrintTo(const Recording &r, std::ostream *out)
{
    *out << r.file;
}

// The values follow the member order: modules 4 and 5 read from the multi-output's monitor, 6
// plays into the multi-output, 8 is the later loopback from other, and desk sits at index 0.
const Recording pulseAudio{
    "pulseaudio-16.1.events",
    {4, 5},
    6,
    8,
    0,
    {
        {"start", {false, false}},
        {"load desk", {true, true}},
        {"load bt", {true, true}}, // PulseAudio makes the new sink the default
        {"default desk", {false, true}},
        {"load multi-output", {true, false}},
        {"default multi-output", {false, true}},
        {"restore default and unload multi-output", {true, true}},
        {"load other and a loopback", {true, false}},
        {"load a second desk", {true, false}},
        {"default other, then unload it", {true, true}},
        {"restart server", {true, true}},
        {"end", {false, false}},
    },
};

// Index 536870917 appears twice: first as one of the multi-output's loopbacks, later as the
// loopback from other. An index alone therefore does not tell whose module it is.
const Recording pipeWire{
    "pipewire-0.3.65.events",
    {536870916, 536870917},
    536870918,
    536870917,
    51,
    {
        {"start", {false, false}},
        {"load desk", {true, true}}, // the dummy output makes way for it
        {"load bt", {true, false}},
        {"default desk", {false, false}}, // WirePlumber had chosen it already: no event
        {"load multi-output", {true, false}},
        {"default multi-output", {false, true}},
        {"restore default and unload multi-output", {true, true}},
        {"load other and a loopback", {true, false}},
        // "load a second desk" is left out: the default's name then names two sinks. New
        // streams still went to the first one, yet the mirror reports a default change.
        {"default other, then unload it", {true, true}},
        {"restart server", {true, true}},
        {"end", {false, false}},
    },
};

// Replays the parameter's recording afresh before each test, so r is already filled when a test
// body starts.
class RecordedEvents : public testing::TestWithParam<Recording> {
protected:
    void SetUp() override { r = replay(QString::fromLatin1(GetParam().file)); }
    Replay r;
};

INSTANTIATE_TEST_SUITE_P(BothServers, RecordedEvents, testing::Values(pulseAudio, pipeWire),
                         [](const testing::TestParamInfo<Recording> &recording) {
                             // Compares pointers, not text. That works because the parameter is a
                             // copy of the Recording and carries the same file pointer.
                             return std::string(recording.param.file == pulseAudio.file ? "PulseAudio" : "PipeWire");
                         });

// Over the whole recording, restart included: an ID is never 0 or the system's, never shared
// by two endpoints at once, and never names another sink or source than the first it named.
TEST_P(RecordedEvents, AnIdNamesOneSinkOrSourceForever)
{
    // Lives across the steps, so an ID that a restart handed to another name would be caught
    // against its first entry.
    std::map<AudioObjectID, std::pair<bool, QString>> named;
    for (const Step &step : r.steps) {
        SCOPED_TRACE(step.name.toStdString());
        const std::vector<AudioObjectID> ids = step.mirror.deviceIDs();
        // A set drops duplicates, so equal sizes mean that no ID is listed twice.
        EXPECT_EQ(std::set<AudioObjectID>(ids.begin(), ids.end()).size(), ids.size());
        for (AudioObjectID id : ids) {
            EXPECT_GT(id, hal::kAudioObjectSystemObject);
            const Endpoint *e = step.mirror.endpoint(id);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->id, id);
            // Compares addresses: the look-up by index must reach the very same object as the
            // look-up by ID.
            EXPECT_EQ(e->isSink ? step.mirror.sink(e->index) : step.mirror.source(e->index), e);
            // try_emplace leaves an existing entry untouched, so the comparison below is with the
            // first name the ID ever had.
            const auto it = named.try_emplace(id, e->isSink, e->name).first;
            EXPECT_EQ(it->second, std::make_pair(e->isSink, e->name)) << "ID " << id;
        }
    }
    EXPECT_GE(named.size(), 10u); // the recording did make and lose devices
}

// The mirror's look-ups by ID, sink name and owning module give what a walk of everything it
// holds would find: every present ID its own endpoint, no other ID any, and a name or module
// the first of its sinks in the server's order.
void expectLookUpsMatchAWalk(const ServerMirror &m)
{
    // Filled in the order of deviceIDs() with try_emplace, so with two sinks of one name the
    // earlier stays, and that is the one the mirror's look-up must return.
    std::map<QString, const Endpoint *> firstByName;
    std::map<std::uint32_t, const Endpoint *> firstByOwner;
    std::set<AudioObjectID> present;
    for (AudioObjectID id : m.deviceIDs()) {
        present.insert(id);
        const Endpoint *e = m.endpoint(id);
        ASSERT_TRUE(e) << "ID " << id;
        EXPECT_EQ(e->id, id);
        EXPECT_EQ(e->isSink ? m.sink(e->index) : m.source(e->index), e);
        if (e->isSink) {
            firstByName.try_emplace(e->name, e);
            firstByOwner.try_emplace(e->ownerModule, e);
        }
    }
    // The set is sorted, so its last element is the highest ID. An empty mirror uses 2 and is
    // still probed from 0 to 4.
    const AudioObjectID highest = present.empty() ? 2 : *present.rbegin();
    // Walks the gaps as well, since the ID of a removed device must find nothing, and goes two
    // past the highest: with 12 as the highest, up to 14.
    for (AudioObjectID id = 0; id <= highest + 2; ++id) {
        if (!present.count(id)) {
            EXPECT_FALSE(m.endpoint(id)) << "ID " << id;
        }
    }
    for (const auto &[name, e] : firstByName)
        EXPECT_EQ(m.sinkByName(name), e) << name.toStdString();
    for (const auto &[owner, e] : firstByOwner)
        EXPECT_EQ(m.sinkOwnedBy(owner), e) << "module " << owner;
}

TEST_P(RecordedEvents, LookUpsMatchAWalkAtEveryStep)
{
    for (const Step &step : r.steps) {
        SCOPED_TRACE(step.name.toStdString());
        expectLookUpsMatchAWalk(step.mirror);
    }
}

// Hundreds of sinks coming, going, renamed at their index and moved to other modules, with
// the server's restarts in between: the look-ups stay those of a walk, and an ID keeps naming
// the one sink or source it first named.
TEST(ServerMirror, LookUpsFollowChurnOfManyDevices)
{
    ServerMirror m;
    std::map<AudioObjectID, std::pair<bool, QString>> named;
    // A fixed seed makes each run take the same path, so a failing step number can be reproduced.
    std::uint32_t state = 12345;
    auto next = [&state](std::uint32_t bound) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The low
        // eight bits are dropped because they repeat after short cycles in such a generator.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // Splits the steps into bands: 0 and 1 clear the mirror, 2 to 24 remove, and 25 to 99 put
        // an endpoint. With 320 possible indexes, removes also hit indexes that hold nothing.
        const std::uint32_t kind = next(100);
        const std::uint32_t index = next(320);
        if (kind < 2) {
            m.clear();
        } else if (kind < 25) {
            m.remove(kind % 2 == 0, index);
        } else {
            Endpoint e;
            // Only multiples of four become sources: 28 makes a source, 29 to 31 make sinks.
            e.isSink = kind % 4 != 0;
            e.index = index;
            // Mostly the name its index had, sometimes one of another index: renames, and two
            // sinks of one name.
            const std::uint32_t nameOf = next(10) == 0 ? next(320) : index;
            e.name = QStringLiteral("dev%1").arg(nameOf) + (e.isSink ? QString() : QStringLiteral(".monitor"));
            // One in ten has no owner. The others draw from 1000 to 1329 at each put, so a sink
            // reported again usually moves to another module, and two sinks may share one.
            e.ownerModule = next(10) == 0 ? pulse::noIndex : 1000 + next(330);
            m.put(std::move(e));
        }
        // The full walk follows every clear and remove, but among the puts only those at a
        // multiple of 50; the ID check below runs at every step.
        if (step % 50 == 0 || kind < 25) {
            // An ASSERT inside the helper only leaves the helper; this wrapper is what ends the
            // test as well.
            ASSERT_NO_FATAL_FAILURE(expectLookUpsMatchAWalk(m));
        }
        for (AudioObjectID id : m.deviceIDs()) {
            const Endpoint *e = m.endpoint(id);
            const auto it = named.try_emplace(id, e->isSink, e->name).first;
            ASSERT_EQ(it->second, std::make_pair(e->isSink, e->name)) << "ID " << id;
        }
    }
    // Shows that the churn left a well-filled mirror, so the checks did not pass on a nearly empty
    // one.
    EXPECT_GT(m.deviceCount(), 100u);
}

TEST_P(RecordedEvents, ASinkAndItsMonitorAtOneIndexHaveTheirOwnIds)
{
    const ServerMirror &m = r.at(QStringLiteral("load desk")).mirror;
    // Sinks and sources are numbered separately, so one index, 0 or 51 depending on the recording,
    // names a sink and its monitor at once.
    const Endpoint *sink = m.sink(GetParam().deskIndex);
    const Endpoint *monitor = m.source(GetParam().deskIndex);
    ASSERT_TRUE(sink && monitor);
    EXPECT_EQ(sink->name, QStringLiteral("desk"));
    EXPECT_EQ(monitor->name, QStringLiteral("desk.monitor"));
    EXPECT_EQ(sink->monitorSource, monitor->index);
    EXPECT_NE(sink->id, monitor->id);
    EXPECT_EQ(m.endpoint(sink->id), sink);
    EXPECT_EQ(m.endpoint(monitor->id), monitor);
    EXPECT_EQ(m.sinkByName(QStringLiteral("desk")), sink);
}

// The server numbers its objects afresh after a restart; what comes back under a known name
// is the device it was, what does not come back stays unknown.
TEST_P(RecordedEvents, DevicesKeepTheirIdsWhenTheServerComesBack)
{
    const ServerMirror &before = r.at(QStringLiteral("load a second desk")).mirror;
    const ServerMirror &after = r.at(QStringLiteral("restart server")).mirror;
    // desk is left out because PipeWire then has two sinks of that name, for which idOf() gives 0;
    // it is checked separately below.
    for (const QString &name : {QStringLiteral("bt"), QStringLiteral("other")})
        for (bool isSink : {true, false}) {
            const QString n = isSink ? name : name + QStringLiteral(".monitor");
            SCOPED_TRACE(n.toStdString());
            ASSERT_NE(idOf(before, isSink, n), hal::kAudioObjectUnknown);
            EXPECT_EQ(idOf(after, isSink, n), idOf(before, isSink, n));
        }
    // Taken from a step with a single desk, where the name is still unambiguous.
    const AudioObjectID firstDesk = idOf(r.at(QStringLiteral("load bt")).mirror, true, QStringLiteral("desk"));
    const Endpoint *desk = after.sinkByName(QStringLiteral("desk"));
    ASSERT_TRUE(desk);
    std::set<AudioObjectID> deskIDs;
    for (const Endpoint *e : endpoints(before, true, QStringLiteral("desk")))
        deskIDs.insert(e->id);
    // With two desks the returning one may be either of them, so the test asks only that its ID is
    // one of those known before the restart.
    EXPECT_TRUE(deskIDs.count(firstDesk));
    EXPECT_TRUE(deskIDs.count(desk->id)) << "desk came back as a new device";

    const AudioObjectID multiOutput = idOf(r.at(QStringLiteral("load multi-output")).mirror, true, uid);
    ASSERT_NE(multiOutput, hal::kAudioObjectUnknown);
    // The multi-output was unloaded before the restart and did not return, so its old ID must not
    // lead to one of the devices that did.
    EXPECT_FALSE(after.endpoint(multiOutput));
    // desk, bt and other, each as a sink and as its monitor.
    EXPECT_EQ(after.deviceCount(), 6u);
}

TEST_P(RecordedEvents, ReportsDeviceAndDefaultChangesPerStep)
{
    // The map runs in alphabetical order, not in that of the recording. That is harmless, because
    // a step's flags cover its own lines only.
    for (const auto &[step, expected] : GetParam().changes) {
        SCOPED_TRACE(step.toStdString());
        const ServerMirror::Changes c = r.at(step).changes;
        EXPECT_EQ(c.devices, expected.first);
        EXPECT_EQ(c.defaultOutput, expected.second);
    }
}

// Both servers send a change for every sink and source touched by a stream being linked;
// none of them is a change of the device list or of the default.
TEST_P(RecordedEvents, AChangeOfAListedDeviceIsNoDeviceChange)
{
    // The test's own account of what is listed, kept apart from the mirror so that the expected
    // flag does not come from the code under test.
    std::set<std::tuple<bool, std::uint32_t, QString>> present;
    int changesOfPresent = 0;
    for (const Line &line : r.lines) {
        const QStringList f = line.text.split(QLatin1Char(' '));
        if (f[0] == QLatin1String("connected") || f[0] == QLatin1String("lost")) {
            present.clear();
            continue;
        }
        if (f[0] != QLatin1String("sink") && f[0] != QLatin1String("source"))
            continue;
        const bool isSink = f[0] == QLatin1String("sink");
        const std::uint32_t index = f[2].toUInt();
        if (f[1] == QLatin1String("remove")) {
            // Counts what was really listed: removing an index that is not there erases nothing
            // and must report no device change.
            const auto erased = std::erase_if(
                present, [&](const auto &p) { return std::get<0>(p) == isSink && std::get<1>(p) == index; });
            EXPECT_EQ(line.changes.devices, erased > 0) << line.text.toStdString();
            continue;
        }
        // Index and name must both match, so a new name at a known index counts as a new device.
        const bool known = present.count({isSink, index, f[3]}) > 0;
        changesOfPresent += known;
        EXPECT_EQ(line.changes.devices, !known) << line.text.toStdString();
        if (known) {
            EXPECT_FALSE(line.changes.defaultOutput) << line.text.toStdString();
        }
        present.insert({isSink, index, f[3]});
    }
    // Guards against an empty pass: without enough repeated reports in the recording, the checks
    // above would say nothing about them.
    EXPECT_GE(changesOfPresent, 10);
}

TEST_P(RecordedEvents, FindsTheMultiOutputsLoopbacksByTheirWholeSourceArgument)
{
    const Recording &p = GetParam();
    const ServerMirror &loaded = r.at(QStringLiteral("load multi-output")).mirror;
    // Compared as vectors, so the order of the indexes counts too.
    EXPECT_EQ(loaded.loopbacksFrom(uidMonitor), p.multiOutputLoopbacks);
    // Another client's loopback into the multi-output names it, but does not read from it.
    EXPECT_EQ(loaded.loopbacksFrom(QStringLiteral("bt.monitor")),
              std::vector<std::uint32_t>{p.loopbackIntoMultiOutput});
    // The sink's own name is only the beginning of its monitor's name; a match by prefix would
    // wrongly return the loopbacks here.
    EXPECT_TRUE(loaded.loopbacksFrom(uid).empty());
    EXPECT_TRUE(loaded.loopbacksFrom(QStringLiteral("bt")).empty());

    // On PipeWire an index of an unloaded loopback is in use again in these steps, so a result
    // remembered by index would still look valid.
    for (const char *later : {"restore default and unload multi-output", "load other and a loopback",
                              "load a second desk", "restart server"}) {
        SCOPED_TRACE(later);
        EXPECT_TRUE(r.at(QString::fromLatin1(later)).mirror.loopbacksFrom(uidMonitor).empty());
    }
    EXPECT_EQ(r.at(QStringLiteral("load other and a loopback")).mirror.loopbacksFrom(QStringLiteral("other.monitor")),
              std::vector<std::uint32_t>{p.loopbackFromOther});
}

TEST(PipeWireEvents, ModuleIndexesComeBackLastFreedFirst)
{
    const Replay r = replay(QStringLiteral("pipewire-0.3.65.events"));
    const auto &built = r.at(QStringLiteral("load multi-output")).mirror.modules();
    // A fatal check, because at() below throws for a missing key.
    ASSERT_TRUE(built.count(536870915) && built.count(536870916) && built.count(536870917));
    EXPECT_TRUE(built.at(536870915).arguments.startsWith(QStringLiteral("sink_name=") + uid + QLatin1Char(' ')));

    // Unloaded: loopback 536870916, loopback 536870917, the null sink 536870915.
    const auto &gone = r.at(QStringLiteral("restore default and unload multi-output")).mirror.modules();
    EXPECT_FALSE(gone.count(536870915) || gone.count(536870916) || gone.count(536870917));

    // The indexes were freed in the order ...916, ...917, ...915. The next loads take them from
    // the end: other gets ...915, its loopback ...917, and the second desk ...916.
    const ServerMirror &other = r.at(QStringLiteral("load other and a loopback")).mirror;
    EXPECT_EQ(other.modules().at(536870915).name, QStringLiteral("module-null-sink"));
    EXPECT_TRUE(other.modules().at(536870915).arguments.startsWith(QStringLiteral("sink_name=other ")));
    EXPECT_EQ(other.sinkByName(QStringLiteral("other"))->ownerModule, 536870915u);
    EXPECT_EQ(other.modules().at(536870917).name, QStringLiteral("module-loopback"));
    EXPECT_TRUE(other.modules().at(536870917).arguments.startsWith(QStringLiteral("source=other.monitor ")));

    const ServerMirror &second = r.at(QStringLiteral("load a second desk")).mirror;
    EXPECT_TRUE(second.modules().at(536870916).arguments.contains(QStringLiteral("Desk 2")));
    // PipeWire's own modules list their configuration over several lines.
    EXPECT_TRUE(second.modules().at(1).arguments.contains(QLatin1Char('\n')));
}

TEST(PipeWireEvents, TwoSinksOfOneNameHaveTheirOwnIds)
{
    const Replay r = replay(QStringLiteral("pipewire-0.3.65.events"));
    const AudioObjectID first = idOf(r.at(QStringLiteral("load bt")).mirror, true, QStringLiteral("desk"));
    const ServerMirror &m = r.at(QStringLiteral("load a second desk")).mirror;
    const auto sinks = endpoints(m, true, QStringLiteral("desk"));
    const auto monitors = endpoints(m, false, QStringLiteral("desk.monitor"));
    // Fatal, because both elements are indexed below.
    ASSERT_EQ(sinks.size(), 2u);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_NE(sinks[0]->id, sinks[1]->id);
    EXPECT_NE(monitors[0]->id, monitors[1]->id);
    // Either position is accepted, as the test does not depend on the order in which the two are
    // listed.
    EXPECT_TRUE(sinks[0]->id == first || sinks[1]->id == first) << "the first desk lost its ID";
}

TEST(PulseAudioEvents, RenumberedDevicesAfterARestartKeepTheirIds)
{
    const Replay r = replay(QStringLiteral("pulseaudio-16.1.events"));
    const ServerMirror &before = r.at(QStringLiteral("load a second desk")).mirror;
    const ServerMirror &after = r.at(QStringLiteral("restart server")).mirror;
    // The recording shows the renumbering: index 0 was desk, is other now.
    ASSERT_EQ(before.sink(0)->name, QStringLiteral("desk"));
    ASSERT_EQ(after.sink(0)->name, QStringLiteral("other"));
    ASSERT_EQ(after.sink(2)->name, QStringLiteral("desk"));
    // The ID follows the name and not the index: other has its old ID at index 0, and desk takes
    // its own along from 0 to 2.
    EXPECT_EQ(after.sink(0)->id, before.sinkByName(QStringLiteral("other"))->id);
    EXPECT_EQ(after.sink(2)->id, before.sink(0)->id);
    EXPECT_EQ(after.source(2)->id, before.source(0)->id);
    EXPECT_NE(after.sink(0)->id, before.sink(0)->id);
    // PulseAudio renamed the second desk; the name is new, and so is its ID.
    EXPECT_NE(idOf(before, true, QStringLiteral("desk.2")), before.sink(0)->id);
    // Module indexes start over as well: module 1 loaded desk before the restart and other after
    // it.
    EXPECT_EQ(before.modules().at(1).arguments.section(QLatin1Char(' '), 0, 0), QStringLiteral("sink_name=desk"));
    EXPECT_EQ(after.modules().at(1).arguments, QStringLiteral("sink_name=other"));
    EXPECT_EQ(after.defaultSink(), QStringLiteral("other"));
}

// Sets neither isSink nor the ID. The tests look the result up with sink(), so they rely on an
// Endpoint being a sink by default.
Endpoint sinkAt(std::uint32_t index, const QString &name)
{
    Endpoint e;
    e.index = index;
    e.name = name;
    return e;
}

// The backend applies a remove at once and a new object when its description arrives, so an
// index may come back naming another object; a missed remove looks the same.
TEST(ServerMirror, AnIndexThatNamesAnotherObjectGetsAnotherId)
{
    // Both ways must end alike; without the remove, put() itself has to notice that the name at
    // index 5 has changed.
    for (bool removedFirst : {true, false}) {
        SCOPED_TRACE(removedFirst ? "after a remove" : "without a remove");
        ServerMirror m;
        m.put(sinkAt(5, QStringLiteral("a")));
        const AudioObjectID a = m.sink(5)->id;
        if (removedFirst) {
            EXPECT_TRUE(m.remove(true, 5).devices);
        }
        EXPECT_TRUE(m.put(sinkAt(5, QStringLiteral("b"))).devices);
        const AudioObjectID b = m.sink(5)->id;
        EXPECT_NE(b, a);
        // The replaced object's ID must find nothing, not the newcomer at its index.
        EXPECT_FALSE(m.endpoint(a));
        EXPECT_EQ(m.deviceCount(), 1u);
        EXPECT_FALSE(m.sinkByName(QStringLiteral("a")));

        // The old name returns at another index and gets its first ID back, while b keeps its own.
        m.put(sinkAt(6, QStringLiteral("a")));
        EXPECT_EQ(m.sink(6)->id, a);
        EXPECT_EQ(m.sink(5)->id, b);
    }
}

TEST(ServerMirror, DefaultOutputChanges)
{
    ServerMirror m;
    EXPECT_FALSE(m.setDefaultSink(QString()).defaultOutput);
    EXPECT_TRUE(m.setDefaultSink(QStringLiteral("desk")).defaultOutput); // before the sink is known
    EXPECT_FALSE(m.setDefaultSink(QStringLiteral("desk")).defaultOutput);
    // The name was already the default, but until now no sink carried it; its arrival changes
    // where sound goes, so both flags are set.
    const ServerMirror::Changes appeared = m.put(sinkAt(3, QStringLiteral("desk")));
    EXPECT_TRUE(appeared.devices && appeared.defaultOutput);
    EXPECT_FALSE(m.put(sinkAt(4, QStringLiteral("bt"))).defaultOutput);
    EXPECT_FALSE(m.remove(true, 4).defaultOutput);
    // The default's name stays set, yet its sink is gone, which counts as a change of the default
    // output.
    EXPECT_TRUE(m.remove(true, 3).defaultOutput);
    EXPECT_FALSE(m.remove(true, 3).devices); // gone already

    // The default is still "desk" from above, so this sink is the default again, and clear() has
    // both a device and a default to report.
    m.put(sinkAt(7, QStringLiteral("desk")));
    const ServerMirror::Changes lost = m.clear();
    EXPECT_TRUE(lost.devices && lost.defaultOutput);
    EXPECT_TRUE(m.defaultSink().isEmpty());
    EXPECT_EQ(m.deviceCount(), 0u);
    // A mirror that is already empty reports nothing, so a second clear in a row raises no change.
    const ServerMirror::Changes nothing = m.clear();
    EXPECT_FALSE(nothing.devices || nothing.defaultOutput);
}

TEST(ServerMirror, LoopbacksFromMatchOnlyAWholeSourceArgument)
{
    const QString s = uidMonitor;
    struct Case {
        const char *name;
        QString arguments;
        bool matches;
    };
    // The cases move the argument to the front, the end and between double spaces, then lengthen
    // it at either side. The last one has the right argument but another module's name, so the
    // name must match too.
    const Case cases[] = {
        {"module-loopback", "source=" + s + " sink=desk latency_msec=30", true},
        {"module-loopback", "sink=desk source=" + s, true},
        {"module-loopback", "latency_msec=30  source=" + s + "  sink=desk", true},
        {"module-loopback", "source=" + s + ".2 sink=desk", false},
        {"module-loopback", "source=" + s + "x", false},
        {"module-loopback", "xsource=" + s, false},
        {"module-loopback", "source=desk.monitor sink=" + uid, false},
        {"module-loopback", "source=\"" + s + "\"", false}, // ours are bare
        {"module-rtp-send", "source=" + s, false},
    };
    ServerMirror m;
    std::vector<std::uint32_t> expected;
    // The indexes count up from 100 and the first three cases match, so the expected result is
    // 100, 101 and 102, in that order.
    std::uint32_t index = 100;
    for (const Case &c : cases) {
        m.putModule(index, {QString::fromLatin1(c.name), c.arguments});
        if (c.matches)
            expected.push_back(index);
        ++index;
    }
    EXPECT_EQ(m.loopbacksFrom(s), expected);
}

} // namespace

// What is worked out from an endpoint may be kept for as long as its revision stays: every
// report of the endpoint, its card or its owning module must change it, nothing else may.
Endpoint deskAt(std::uint32_t index)
{
    // Card 2 and module 9 are the ones the next test loads first; other numbers would cut the link
    // that it checks.
    Endpoint e = sinkAt(index, QStringLiteral("desk"));
    e.card = 2;
    e.ownerModule = 9;
    return e;
}

TEST(ServerMirror, ARevisionChangesWithTheEndpointItsCardAndItsOwner)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas capture nothing and receive the
        // mirror as an argument.
        void (*change)(ServerMirror &);
        bool changes;
    };
    const Case cases[] = {
        {"the endpoint reported with another property",
         [](ServerMirror &m) {
             Endpoint e = deskAt(4);
             e.properties[QStringLiteral("device.bus")] = QStringLiteral("usb");
             m.put(e);
         },
         true},
        {"the endpoint renamed",
         [](ServerMirror &m) {
             Endpoint e = deskAt(4);
             e.description = QStringLiteral("Schreibtisch");
             m.put(e);
         },
         true},
        {"the endpoint reported with another volume and latency",
         [](ServerMirror &m) {
             // Volume and latency do not count towards the revision, so whatever is kept by
             // revision must not depend on them.
             Endpoint e = deskAt(4);
             e.volume = {0x8000, 0x8000};
             e.latencyUs = 20000;
             m.put(e);
         },
         false},
        {"its card and owner reported alike",
         [](ServerMirror &m) {
             // Repeats exactly what the set-up below reported; a report without a difference keeps
             // the revision.
             m.putCard(2, {});
             m.putModule(9, {QStringLiteral("module-null-sink"), {}});
         },
         false},
        {"its card reported",
         [](ServerMirror &m) {
             m.putCard(2, {{QStringLiteral("device.bus"), QStringLiteral("usb")}});
         },
         true},
        {"its card gone", [](ServerMirror &m) { m.removeCard(2); }, true},
        {"its owner reported",
         [](ServerMirror &m) {
             m.putModule(9, {QStringLiteral("module-x"), {}});
         },
         true},
        {"its owner gone", [](ServerMirror &m) { m.removeModule(9); }, true},
        {"its owner gone and back at its index",
         [](ServerMirror &m) {
             // The module ends up as it was before, yet the revision must differ, so comparing the
             // contents before and after would not be enough.
             m.removeModule(9);
             m.putModule(9, {QStringLiteral("module-null-sink"), {}});
         },
         true},
        {"another sink, card and module",
         [](ServerMirror &m) {
             // Touches neither card 2, module 9 nor sink 4, so sink 4 must keep its revision
             // although much else in the mirror has changed.
             m.put(sinkAt(5, QStringLiteral("other")));
             m.putCard(3, {});
             m.putModule(10, {QStringLiteral("module-null-sink"), {}});
             m.removeModule(10);
             m.remove(true, 5);
         },
         false},
        {"the default sink", [](ServerMirror &m) { m.setDefaultSink(QStringLiteral("desk")); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerMirror m;
        // Card and module come before the sink and before the first revision is read, so that only
        // the case's own change can make a difference.
        m.putCard(2, {});
        m.putModule(9, {QStringLiteral("module-null-sink"), {}});
        m.put(deskAt(4));
        const ServerMirror::Revision before = m.revisionOf(*m.sink(4));
        c.change(m);
        // Looks the sink up again, because the change may have replaced the endpoint held at index
        // 4.
        EXPECT_EQ(m.revisionOf(*m.sink(4)) != before, c.changes);
    }
    // A server that comes back reports everything anew.
    ServerMirror m;
    m.put(deskAt(4));
    const ServerMirror::Revision before = m.revisionOf(*m.sink(4));
    // The same endpoint follows at the same index, so the revision must not begin again at its
    // earlier value once the mirror has been emptied.
    m.clear();
    m.put(deskAt(4));
    EXPECT_NE(m.revisionOf(*m.sink(4)), before);
}
