#include "ui/splash/SplashAnimation.h"

#include <QFutureWatcher>
#include <QMetaType>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Only a number counts; text that happens to look like one does not.
std::optional<double> numberIn(const QVariantMap &map, const char *key)
{
    const auto it = map.constFind(QLatin1String(key));
    if (it == map.constEnd())
        return std::nullopt;
    switch (it->typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return it->toDouble();
    default:
        return std::nullopt;
    }
}

double frameDuration(const std::optional<QVariantMap> &properties)
{
    if (properties) {
        const auto png = properties->constFind(QLatin1String(imageio::kCGImagePropertyPNGDictionary));
        if (png != properties->constEnd() && png->typeId() == QMetaType::QVariantMap) {
            const QVariantMap dictionary = png->toMap();
            if (const auto d = numberIn(dictionary, imageio::kCGImagePropertyAPNGUnclampedDelayTime))
                return *d;
            if (const auto d = numberIn(dictionary, imageio::kCGImagePropertyAPNGDelayTime))
                return *d;
        }
    }
    return SplashAnimation::kFallbackFrameDuration;
}

} // namespace

SplashAnimation::SplashAnimation(Sources sources, QObject *parent) : QObject(parent)
{
    load(std::move(sources));
}

SplashAnimation::~SplashAnimation() = default;

std::optional<SplashAnimation::Decoded> SplashAnimation::decode(const Sources &sources)
{
    if (!sources.asset || !sources.createImageSource)
        return std::nullopt;
    const std::optional<QByteArray> bytes = sources.asset();
    if (!bytes)
        return std::nullopt;
    const std::unique_ptr<imageio::ImageSource> source = sources.createImageSource(*bytes);
    if (!source)
        return std::nullopt;

    Decoded decoded;
    const std::size_t count = source->getCount();
    for (std::size_t i = 0; i < count; ++i) {
        QImage image = source->createImageAtIndex(i);
        if (image.isNull())
            continue;
        const double duration = frameDuration(source->copyPropertiesAtIndex(i));
        decoded.frames.append(std::move(image));
        decoded.starts.append(decoded.total);
        decoded.total += duration;
    }
    return decoded;
}

void SplashAnimation::load(Sources sources)
{
    // The watcher is a child: when this object goes first, the result is simply dropped.
    auto *watcher = new QFutureWatcher<std::optional<Decoded>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        std::optional<Decoded> result = watcher->result();
        watcher->deleteLater();
        if (result)
            publish(std::move(*result));
        m_loadingEnded = true;
        emit loadingEnded();
    });
    watcher->setFuture(QtConcurrent::run([sources = std::move(sources)]() -> std::optional<Decoded> {
        // An exception would otherwise surface on the main thread when the result is read.
        try {
            return decode(sources);
        } catch (...) {
            return std::nullopt;
        }
    }));
}

void SplashAnimation::publish(Decoded decoded)
{
    // All three are assigned before anyone hears of a change, so every observer sees them together.
    const bool framesDiffer = m_frames.size() != decoded.frames.size() || !decoded.frames.isEmpty();
    const bool startsDiffer = m_starts != decoded.starts;
    const bool totalDiffers = m_total != decoded.total;
    m_frames = std::move(decoded.frames);
    m_starts = std::move(decoded.starts);
    m_total = decoded.total;
    if (framesDiffer)
        emit framesChanged();
    if (startsDiffer)
        emit startsChanged();
    if (totalDiffers)
        emit totalChanged();
}

qsizetype SplashAnimation::frameIndex(double t) const
{
    if (m_starts.isEmpty())
        return 0;
    if (m_total <= t)
        return m_frames.size() - 1;
    qsizetype low = 0;
    qsizetype high = m_starts.size() - 1;
    qsizetype answer = 0;
    while (low <= high) {
        const qsizetype middle = (low + high) / 2;
        if (m_starts[middle] <= t) {
            answer = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return answer;
}
