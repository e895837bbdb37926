#include "platform/hardware/MultiOutputPlan.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace pulse {

namespace {

// The device layer counts extra latency in frames of the members' common rate. The server
// offers each sink only the rate it runs at, so that is their shared rate when they agree
// and the layer's fallback when they do not.
double frameRate(const std::vector<PlanMember> &members)
{
    constexpr double fallback = 44100;
    if (members.empty() || members.front().rate == 0)
        return fallback;
    const std::uint32_t first = members.front().rate;
    return std::all_of(members.begin(), members.end(), [&](const PlanMember &m) { return m.rate == first; })
        ? double(first)
        : fallback;
}

bool hasControl(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar ch) { return ch.category() == QChar::Other_Control; });
}

} // namespace

bool isPlainSinkName(const QString &name)
{
    // Anchored as a whole: "$" alone also matches before a trailing newline.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    return plain.match(name).hasMatch();
}

QString sinkArgument(const PlanMember &member)
{
    // PipeWire reads a bare value as JSON, so "null", "true" and "false" are no names to it,
    // and it takes digits for an object serial; PulseAudio unescapes quotes and backslashes,
    // PipeWire keeps them. A name outside the plain token set has no form both read alike.
    static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    const bool keyword = member.sink == QLatin1String("null") || member.sink == QLatin1String("true")
        || member.sink == QLatin1String("false");
    if (isPlainSinkName(member.sink) && !keyword && !digits.match(member.sink).hasMatch())
        return member.sink;
    return QString::number(member.index);
}

QString quotableDescription(const QString &text)
{
    // The two servers unescape differently, so characters that would need escaping are
    // replaced by look-alikes instead; control characters become spaces.
    QString out;
    out.reserve(text.size());
    for (QChar ch : text) {
        if (ch == QLatin1Char('"'))
            out += QChar(0x201D);
        else if (ch == QLatin1Char('\''))
            out += QChar(0x2019);
        else if (ch == QLatin1Char('\\'))
            out += QChar(0xFF3C);
        else if (ch.category() == QChar::Other_Control)
            out += QLatin1Char(' ');
        else
            out += ch;
    }
    return out;
}

std::optional<Plan> planMultiOutput(const PlanInput &input)
{
    if (!isPlainSinkName(input.uid))
        return std::nullopt;

    const std::vector<PlanMember> &members = input.members;
    if (members.empty()
        || std::any_of(members.begin(), members.end(), [&](const PlanMember &m) { return m.sink == input.uid; }))
        return std::nullopt;

    Plan plan;
    // The master's clock drives the multi-output; its own rate spares it a resampler.
    const PlanMember *master = &members.front();
    for (const PlanMember &m : members)
        if (m.sink == input.masterSink)
            master = &m;
    plan.rate = master->rate > 0 ? master->rate : 44100;

    const double framesPerMs = frameRate(members) / 1000.0;
    double reportedMs = 0;
    double maxExtraMs = 0;
    std::vector<double> extraMs;
    for (const PlanMember &m : members) {
        plan.channels = std::max<int>(plan.channels, m.channels);
        // A sink with a fixed latency (Bluetooth, network) cannot go below it, and a
        // loopback's target includes it, and where the loopback starts with a sink latency
        // queued, that too.
        if (!m.dynamicLatency) {
            const double queuedUs = input.queueStartsWithSinkLatency ? double(m.configuredLatencyUs) : 0.0;
            reportedMs =
                std::max(reportedMs, (double(std::max(m.latencyUs, m.configuredLatencyUs)) + queuedUs) / 1000.0);
        }
        const double extra = std::isfinite(m.extraFrames) ? std::max(0.0, m.extraFrames) : 0.0;
        const double unseen = std::isfinite(m.unseenLatencyMs) ? std::max(0.0, m.unseenLatencyMs) : 0.0;
        extraMs.push_back(std::min(extra / framesPerMs + unseen, longestExtraMs));
        maxExtraMs = std::max(maxExtraMs, extraMs.back());
    }
    plan.channels = std::clamp(plan.channels, 1, 32);
    const double base = std::ceil(reportedMs) + baseLatencyMs;

    QString properties = QStringLiteral("device.description=\"%1\"").arg(quotableDescription(input.description));
    // Inside the double quotes of a property list nested in single quotes: only a name that
    // needs no escaping at all can be kept there.
    if (!input.restoreSink.isEmpty() && input.restoreSink != input.uid && !hasControl(input.restoreSink)
        && !input.restoreSink.contains(QLatin1Char('"')) && !input.restoreSink.contains(QLatin1Char('\''))
        && !input.restoreSink.contains(QLatin1Char('\\')))
        properties += QStringLiteral(" %1=\"%2\"").arg(QLatin1String(restoreSinkProperty), input.restoreSink);
    plan.nullSinkArguments = QStringLiteral("sink_name=%1 rate=%2 channels=%3 norewinds=1 sink_properties='%4'")
                                 .arg(input.uid)
                                 .arg(plan.rate)
                                 .arg(plan.channels)
                                 .arg(properties);

    for (std::size_t i = 0; i < members.size(); ++i) {
        Plan::Loopback loopback;
        loopback.sink = members[i].sink;
        loopback.latencyMs = int(std::llround(base + maxExtraMs - extraMs[i]));
        loopback.arguments = QStringLiteral("source=%1.monitor sink=%2 latency_msec=%3 source_dont_move=true "
                                            "sink_dont_move=true")
                                 .arg(input.uid, sinkArgument(members[i]))
                                 .arg(loopback.latencyMs);
        plan.loopbacks.push_back(std::move(loopback));
    }
    return plan;
}

} // namespace pulse
