/*
 * Feeds hand-built member lists to pulse::planMultiOutput() and compares the plan that comes back:
 * a latency for each loopback, the null sink's format and the module argument strings. member()
 * makes a plain sink, small wrappers alter a copy of it, and input() gathers the members into a
 * PlanInput that a test may still adjust. The expected latencies follow one sum: a 30 ms base,
 * raised for all members alike by fixed sink latency, plus the member's gap to the most delayed
 * one. An empty optional means the input was refused. The spelling helpers for sink names, sink
 * arguments and descriptions are also called directly.
 */
#include "platform/hardware/MultiOutputPlan.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <vector>

// GoogleTest finds this by argument-dependent lookup, so it stands in the global namespace beside
// QString and not in the unnamed one below. With it a failed comparison prints the text itself.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

using pulse::Plan;
using pulse::PlanInput;
using pulse::PlanMember;

namespace {

const QString uid = QStringLiteral("org.orvalune.Orvalune.multioutput");
// Both names consist of ASCII letters, digits, '_', '.' and '-' only, so a loopback can name these
// sinks directly; the tests use names such as "Living Room" where the index has to take over.
const QString desk = QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo");
const QString bluetooth = QStringLiteral("bluez_output.AA_BB_CC_DD_EE_FF.1");
// Neither value can be turned into a latency; the plan is expected to treat both as a delay of
// zero.
constexpr double nanFrames = std::numeric_limits<double>::quiet_NaN();
constexpr double infiniteFrames = std::numeric_limits<double>::infinity();

// The defaults describe a stereo 48 kHz sink without delay, where 48 frames are one millisecond.
// The index shows up in the arguments only for a sink that cannot be named, as "sink=7".
PlanMember member(const QString &sink, double extraFrames = 0, std::uint32_t rate = 48000, std::uint8_t channels = 2,
                  std::uint32_t index = 7)
{
    PlanMember m;
    m.sink = sink;
    m.index = index;
    m.extraFrames = extraFrames;
    m.rate = rate;
    m.channels = channels;
    return m;
}

// A sink whose latency does not follow its clients, as Bluetooth and network sinks report.
PlanMember fixedLatency(PlanMember m, std::uint64_t latencyUs, std::uint64_t configuredUs = 0)
{
    // This flag is what lets the two latencies count: the same kind of numbers on a dynamic sink
    // leave the base at 30 ms.
    m.dynamicLatency = false;
    m.latencyUs = latencyUs;
    m.configuredLatencyUs = configuredUs;
    return m;
}

// The counterpart to fixedLatency(): it leaves dynamicLatency as member() made it, so even 500 ms
// must not raise the base.
PlanMember reporting(PlanMember m, std::uint64_t latencyUs)
{
    m.latencyUs = m.configuredLatencyUs = latencyUs;
    return m;
}

// A latency in milliseconds that the loopback cannot take into account. It adds to this member's
// own delay, so it lengthens the wait of the others and not the common base.
PlanMember unseen(PlanMember m, double ms)
{
    m.unseenLatencyMs = ms;
    return m;
}

// Without a master the first member sets the rate, and without a restore sink the null sink
// carries no restore property. The queue flag keeps its default here; the test that needs it sets
// it afterwards.
PlanInput input(std::vector<PlanMember> members, const QString &master = {}, const QString &restore = {})
{
    PlanInput in;
    in.uid = uid;
    in.description = QStringLiteral("Orvalune Multi-Output");
    in.masterSink = master;
    in.restoreSink = restore;
    in.members = std::move(members);
    return in;
}

// Keeps the order of the loopbacks, which the tests expect to be the order of the members.
// Comparing whole vectors therefore also catches a missing or surplus loopback.
std::vector<int> latencies(const Plan &plan)
{
    std::vector<int> out;
    for (const Plan::Loopback &l : plan.loopbacks)
        out.push_back(l.latencyMs);
    return out;
}

// No loopback may fall below the base, so unusable delays become zero before the latest member is
// found: taken literally, -4800 frames would make the desk wait 130 ms instead of 30. Infinity is
// dropped and not capped, so its member waits 130 ms for the other, whereas the finite 1e12 makes
// the other wait 5030.
TEST(MultiOutputPlan, HoldsEveryMemberBackByWhatTheLatestLagsBehindIt)
{
    struct Case {
        const char *what;
        std::vector<PlanMember> members;
        std::vector<int> expectedMs; // per loopback, in member order
    };
    // 9600 frames at 48000 Hz are 200 ms, so the bluetooth sink gets 30 and the desk 30 + 200 =
    // 230. Gaps round to the nearest millisecond (24 frames are 0.5 ms, giving 31), but the base
    // rounds up: 30 + 120.2 becomes 151. An unseen latency joins the delay: 4800 frames and 66 ms
    // make 166, so the other member gets 196.
    const Case cases[] = {
        {"one member: the base alone", {member(desk)}, {30}},
        {"the lagging member plays first, the other waits for it",
         {member(desk, 0), member(bluetooth, 9600)},
         {230, 30}},
        {"each by its own difference to the latest", // frames of 44100 Hz
         {member("a", 4410, 44100), member("b", 0, 44100), member("c", 2205, 44100)},
         {30, 130, 80}},
        {"members at different rates count frames at 44100 Hz", // 4410 frames at 48 kHz would be 92 ms
         {member(desk, 0, 48000), member(bluetooth, 4410, 44100)},
         {130, 30}},
        {"equal delays change nothing", {member(desk, 4800), member(bluetooth, 4800)}, {30, 30}},
        {"sub-millisecond differences round to the nearest", {member(desk, 24), member(bluetooth, 0)}, {30, 31}},
        {"a fixed latency raises the base for every member",
         {fixedLatency(member(bluetooth), 150000), member(desk)},
         {180, 180}},
        {"the larger of reported and configured latency, rounded up",
         {fixedLatency(member(bluetooth), 20000, 120200), member(desk)},
         {151, 151}},
        {"the largest fixed latency of all members",
         {fixedLatency(member("net"), 40000), fixedLatency(member(bluetooth), 90000)},
         {120, 120}},
        {"a dynamic latency is the server's to lower", {reporting(member(desk), 500000), member(bluetooth)}, {30, 30}},
        {"fixed latency and delays together",
         {fixedLatency(member(bluetooth, 9600), 150000), member(desk, 0)},
         {180, 380}},
        {"NaN counts as no delay", {member(desk, nanFrames), member(bluetooth, 4800)}, {130, 30}},
        {"so does infinity", {member(desk, infiniteFrames), member(bluetooth, 4800)}, {130, 30}},
        {"a negative delay counts as none", {member(desk, -4800), member(bluetooth, 0)}, {30, 30}},
        {"a wild delay is capped at five seconds", {member(desk, 1e12), member(bluetooth, 0)}, {30, 5030}},
        {"a latency the loopback cannot see is held back against like a delay",
         {unseen(member("net", 4800), 66), member(desk)},
         {30, 196}},
        {"an unseen latency that is no number counts as none",
         {unseen(member("net"), nanFrames), member(desk)},
         {30, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Plan> plan = pulse::planMultiOutput(input(c.members));
        // A fatal assertion, because the next line dereferences the optional. It ends the whole
        // test, so the remaining cases do not run after a refusal.
        ASSERT_TRUE(plan);
        EXPECT_EQ(latencies(*plan), c.expectedMs);
    }
}

// PulseAudio's loopback starts with one requested latency of a fixed-latency sink queued: with
// a tunnel's 100 ms and a base of 130 ms it played 45 ms late and took ten seconds to catch up.
TEST(MultiOutputPlan, LeavesRoomForTheSinkLatencyALoopbackStartsWithQueued)
{
    struct Case {
        const char *what;
        std::vector<PlanMember> members;
        std::vector<int> expectedMs;
    };
    // The base takes the larger of the two latencies and then the configured one once more: 30 +
    // 100 + 100 = 230 for the first case, and 30 + 120.3 + 100 = 250.3, rounded up to 251, for the
    // second. The 1920 frames are 40 ms and hold back only the desk, because "net" is the later
    // member.
    const Case cases[] = {
        {"a tunnel: what it reports and what it was configured with, both",
         {fixedLatency(member("net"), 92000, 100000), member(desk)},
         {230, 230}},
        {"a reported latency above the configured one",
         {fixedLatency(member("net"), 120300, 100000), member(desk)},
         {251, 251}},
        {"with a delay on top", {fixedLatency(member("net", 1920), 92000, 100000), member(desk)}, {230, 270}},
        {"a dynamic latency stays the server's to lower", {reporting(member(desk), 500000)}, {30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PlanInput in = input(c.members);
        // Without this flag the configured latency counts once: the 20 and 120.2 ms pair in the
        // test above gives 151, where it would give 271 here.
        in.queueStartsWithSinkLatency = true;
        const std::optional<Plan> plan = pulse::planMultiOutput(in);
        ASSERT_TRUE(plan);
        EXPECT_EQ(latencies(*plan), c.expectedMs);
    }
}

TEST(MultiOutputPlan, RunsAtTheMastersRateWithTheMostChannelsOfAnyMember)
{
    struct Case {
        const char *what;
        std::vector<PlanMember> members;
        QString master;
        std::uint32_t rate;
        int channels;
    };
    // The master is matched by its sink name, even where the arguments would use its index, as for
    // "x\y". A name that matches no member falls back to the first one. Rate and channels are
    // chosen separately, so a six-channel member widens the output without changing its rate. A
    // member reporting zero for both yields 44100 Hz and one channel.
    const Case cases[] = {
        {"the master's rate when the members differ",
         {member(desk, 0, 48000), member(bluetooth, 0, 44100)},
         bluetooth,
         44100,
         2},
        {"the first member's without a master", {member(desk, 0, 44100), member(bluetooth, 0, 48000)}, {}, 44100, 2},
        {"the first member's when the master is no member",
         {member(desk, 0, 44100), member(bluetooth, 0, 48000)},
         "gone",
         44100,
         2},
        {"a master named by index like any other",
         {member("x\\y", 0, 96000), member(desk, 0, 44100), member(bluetooth, 0, 48000)},
         "x\\y",
         96000,
         2},
        {"channels: the most any member has",
         {member(desk, 0, 48000, 2), member("surround", 0, 48000, 6), member("mono", 0, 48000, 1)},
         {},
         48000,
         6},
        {"a member that reports no format", {member(desk, 0, 0, 0)}, {}, 44100, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Plan> plan = pulse::planMultiOutput(input(c.members, c.master));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->rate, c.rate);
        EXPECT_EQ(plan->channels, c.channels);
        // The spaces on both sides make the match exact: "channels=2 " is not found in
        // "channels=24 ".
        EXPECT_TRUE(
            plan->nullSinkArguments.contains(QStringLiteral(" rate=%1 channels=%2 ").arg(c.rate).arg(c.channels)))
            << plan->nullSinkArguments.toStdString();
    }
}

// Loaded as they are on PulseAudio 16 and pipewire-pulse 0.3.65, the null sink came out named,
// described and with the restore property as given, and each loopback played into its member
// (on PulseAudio only the plain one: no sink there has a space in its name).
TEST(MultiOutputPlan, ArgumentsForBothServers)
{
    // The second member is 4800 frames, or 100 ms, late, so the desk gets 130 and "Living Room"
    // the bare 30. The same name is passed as the sink to restore, which shows its two spellings:
    // quoted as a property, replaced by the index as a loopback's sink.
    const std::optional<Plan> plan = pulse::planMultiOutput(
        input({member(desk), member(QStringLiteral("Living Room"), 4800)}, {}, QStringLiteral("Living Room")));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->nullSinkArguments,
              QStringLiteral("sink_name=org.orvalune.Orvalune.multioutput rate=48000 channels=2 norewinds=1 "
                             "sink_properties='device.description=\"Orvalune Multi-Output\" "
                             "orvalune.restore_sink=\"Living Room\"'"));
    ASSERT_EQ(plan->loopbacks.size(), 2u);
    EXPECT_EQ(plan->loopbacks[0].sink, desk);
    EXPECT_EQ(plan->loopbacks[0].arguments,
              QStringLiteral("source=org.orvalune.Orvalune.multioutput.monitor "
                             "sink=alsa_output.pci-0000_00_1f.3.analog-stereo latency_msec=130 "
                             "source_dont_move=true sink_dont_move=true"));
    EXPECT_EQ(plan->loopbacks[1].sink, QStringLiteral("Living Room"));
    EXPECT_EQ(plan->loopbacks[1].arguments,
              QStringLiteral("source=org.orvalune.Orvalune.multioutput.monitor sink=7 latency_msec=30 "
                             "source_dont_move=true sink_dont_move=true"));
}

TEST(MultiOutputPlan, RefusesMembersThatAreNoneOrItself)
{
    // Its own monitor would feed itself.
    EXPECT_FALSE(pulse::planMultiOutput(input({member(desk), member(uid)})));
    // With no members there is no first one to take a rate from and nothing to play into, so the
    // result is empty, not a null sink without loopbacks.
    EXPECT_FALSE(pulse::planMultiOutput(input({})));
}

TEST(MultiOutputPlan, KeepsTheOutputToRestoreOnlyWhenItsNameNeedsNoEscaping)
{
    struct Case {
        QString restore;
        bool kept;
    };
    const Case cases[] = {
        {desk, true},
        {QStringLiteral("Living Room"), true},
        {QStringLiteral("Küche"), true},
        {QStringLiteral("a=b c=d"), true}, // inside the quotes: no property of its own
        {QString(), false},
        {QStringLiteral("Bob's Speaker"), false},
        {QStringLiteral("Studio \"A\""), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("tab\tx"), false},
        {uid, false}, // restoring the multi-output itself would keep it the default
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.restore.toStdString());
        const std::optional<Plan> plan = pulse::planMultiOutput(input({member(desk)}, {}, c.restore));
        ASSERT_TRUE(plan);
        // Either ending includes the quote that closes sink_properties. For a name that is
        // dropped, the string must stop right after the description, so a leftover or half-written
        // restore property fails as well.
        const QString end = c.kept ? QStringLiteral(" orvalune.restore_sink=\"%1\"'").arg(c.restore)
                                   : QStringLiteral("device.description=\"Orvalune Multi-Output\"'");
        EXPECT_TRUE(plan->nullSinkArguments.endsWith(end)) << plan->nullSinkArguments.toStdString();
    }
}

TEST(MultiOutputPlan, RefusesAUidThatIsNoPlainSinkName)
{
    const QString refused[] = {
        QString(),
        QStringLiteral("Orvalune Multi-Output"),
        QStringLiteral("multioutput\n"), // a trailing newline slips past an unanchored "$"
        QStringLiteral("multi/output"),
        QStringLiteral("multi\"output"),
        QStringLiteral("mültioutput"),
    };
    // The single member is valid throughout, so a refusal can only come from the uid. Both
    // functions are asked, which keeps the plan's check and the helper's in agreement.
    for (const QString &name : refused) {
        SCOPED_TRACE(name.toStdString());
        PlanInput in = input({member(desk)});
        in.uid = name;
        EXPECT_FALSE(pulse::planMultiOutput(in));
        EXPECT_FALSE(pulse::isPlainSinkName(name));
    }
    // Covers each accepted kind of character at once: both letter cases, a digit, '-', '_' and
    // '.'.
    EXPECT_TRUE(pulse::isPlainSinkName(QStringLiteral("Multi-Output_2.a")));
}

// Node names of real PipeWire desktops; PulseAudio itself only makes names of [A-Za-z0-9_.-]
// (it replaces every other byte by '_'). Tried as sink= of a loopback on both servers: PipeWire
// reads a bare value as JSON ("null" is no name, digits are an object serial) and keeps
// backslashes and quotes that PulseAudio removes; both find a sink by its index.
TEST(MultiOutputPlan, MembersAreNamedWhereBothServersReadTheNameAndByIndexElsewhere)
{
    struct Case {
        QString name;
        QString argument;
    };
    // None of the names contains 42, so that result proves the index was used. Being plain is not
    // enough for a name: "null", "true" and "53" pass as characters but still go by index, while
    // "5.1" keeps its name.
    const Case cases[] = {
        {desk, desk},
        {bluetooth, bluetooth},
        {QStringLiteral("a-b_c.d"), QStringLiteral("a-b_c.d")},
        {QStringLiteral("Küche"), QStringLiteral("42")},
        {QStringLiteral("Living Room"), QStringLiteral("42")},
        {QStringLiteral("Bob's Speaker"), QStringLiteral("42")},
        {QStringLiteral("\"quoted\""), QStringLiteral("42")},
        {QStringLiteral("x\\y"), QStringLiteral("42")},
        {QStringLiteral("line\nx"), QStringLiteral("42")},
        {QStringLiteral("a=b"), QStringLiteral("42")},
        {QStringLiteral("null"), QStringLiteral("42")},
        {QStringLiteral("true"), QStringLiteral("42")},
        {QStringLiteral("53"), QStringLiteral("42")},
        {QStringLiteral("5.1"), QStringLiteral("5.1")},
        {QString(), QStringLiteral("42")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(pulse::sinkArgument(member(c.name, 0, 48000, 2, 42)), c.argument);
    }
}

TEST(MultiOutputPlan, DescriptionsCarryNoCharacterEitherServerWouldUnescape)
{
    struct Case {
        QString text;
        QString quotable;
    };
    // Quotes and the backslash become look-alikes that neither parser treats as syntax, and a tab
    // or newline becomes one space each. In the third case the text would otherwise close its own
    // quotes and add a device.bus property.
    const Case cases[] = {
        {QStringLiteral("Orvalune Multi-Output"), QStringLiteral("Orvalune Multi-Output")},
        {QStringLiteral("Küche"), QStringLiteral("Küche")},
        {QStringLiteral("x\" device.bus=\"usb"), QStringLiteral("x\u201D device.bus=\u201Dusb")},
        {QStringLiteral("Bob's Box"), QStringLiteral("Bob\u2019s Box")},
        {QStringLiteral("a\\b"), QStringLiteral("a\uFF3Cb")},
        {QStringLiteral("tab\tline\nend"), QStringLiteral("tab line end")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(pulse::quotableDescription(c.text), c.quotable);
        PlanInput in = input({member(desk)});
        in.description = c.text;
        // Matching up to the closing quote shows that the description stayed a single property,
        // with nothing after it.
        EXPECT_TRUE(pulse::planMultiOutput(in)->nullSinkArguments.endsWith(
            QStringLiteral("sink_properties='device.description=\"%1\"'").arg(c.quotable)));
    }
}

} // namespace
