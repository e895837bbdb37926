#include "ui/splash/SplashAnimation.h"

#include <QFutureWatcher>
#include <QMetaType>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>

#include <map>
#include <mutex>
#include <vector>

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

// What the background work and the object share. It outlives the object while a background
// task still runs, so that the task never touches a destroyed object.
struct SplashAnimation::Decoder {
    explicit Decoder(Sources s) : sources(std::move(s)) {}
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder()
    {
        held.clear();
        source.reset();
        bytes.reset();
        if (sources.releaseMemory)
            sources.releaseMemory();
    }

    const Sources sources;
    // Set by loading before the frame times are published. The source is used by one task at
    // a time: by loading, then by decodeAhead, of which at most one runs.
    std::optional<QByteArray> bytes;
    std::unique_ptr<imageio::ImageSource> source;
    std::vector<std::size_t> sourceIndex; // the source's index of each frame that decodes

    std::mutex mutex; // guards what follows
    std::map<qsizetype, QImage> held;
    qsizetype wanted = 0; // the frame last asked for
    qsizetype next = 0;   // the frame to decode next
    bool decoding = false;
    bool stopped = false;
};

SplashAnimation::SplashAnimation(Sources sources, QObject *parent)
    : QObject(parent),
      m_decoder(std::make_shared<Decoder>(std::move(sources)))
{
    startLoading();
}

SplashAnimation::~SplashAnimation()
{
    std::lock_guard lock(m_decoder->mutex);
    m_decoder->stopped = true;
}

std::optional<SplashAnimation::Loaded> SplashAnimation::load(const std::shared_ptr<Decoder> &decoder)
{
    const Sources &sources = decoder->sources;
    if (!sources.asset || !sources.createImageSource)
        return std::nullopt;
    std::optional<QByteArray> bytes = sources.asset();
    if (!bytes)
        return std::nullopt;
    std::unique_ptr<imageio::ImageSource> source = sources.createImageSource(*bytes);
    if (!source)
        return std::nullopt;

    // Every frame is decoded once here: only a frame that decodes has a time of its own.
    Loaded loaded;
    std::vector<std::size_t> sourceIndex;
    std::map<qsizetype, QImage> first;
    const std::size_t count = source->getCount();
    for (std::size_t i = 0; i < count; ++i) {
        QImage image = source->createImageAtIndex(i);
        if (image.isNull())
            continue;
        const double duration = frameDuration(source->copyPropertiesAtIndex(i));
        if (sourceIndex.empty())
            first.emplace(0, std::move(image));
        sourceIndex.push_back(i);
        loaded.starts.append(loaded.total);
        loaded.total += duration;
    }
    std::lock_guard lock(decoder->mutex);
    decoder->bytes = std::move(bytes);
    decoder->source = std::move(source);
    decoder->sourceIndex = std::move(sourceIndex);
    decoder->held = std::move(first);
    decoder->next = qsizetype(decoder->held.size());
    return loaded;
}

void SplashAnimation::decodeAhead(const std::shared_ptr<Decoder> &decoder)
{
    std::unique_lock lock(decoder->mutex);
    const auto count = qsizetype(decoder->sourceIndex.size());
    while (!decoder->stopped && decoder->next < count && decoder->next <= decoder->wanted + kFramesAhead) {
        const qsizetype index = decoder->next;
        lock.unlock();
        QImage image;
        try {
            image = decoder->source->createImageAtIndex(decoder->sourceIndex[std::size_t(index)]);
        } catch (...) {
            image = QImage();
        }
        lock.lock();
        // Asked for an earlier frame meanwhile: decoding goes on from there instead.
        if (decoder->next != index)
            continue;
        ++decoder->next;
        if (index >= decoder->wanted && !image.isNull())
            decoder->held.insert_or_assign(index, std::move(image));
    }
    decoder->decoding = false;
}

void SplashAnimation::startLoading()
{
    // The watcher is a child: when this object goes first, the result is simply dropped.
    auto *watcher = new QFutureWatcher<std::optional<Loaded>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        std::optional<Loaded> result = watcher->result();
        watcher->deleteLater();
        if (result) {
            const auto count = qsizetype(result->starts.size());
            publish(std::move(*result), count);
        }
        m_loadingEnded = true;
        emit loadingEnded();
    });
    watcher->setFuture(QtConcurrent::run([decoder = m_decoder]() -> std::optional<Loaded> {
        // An exception would otherwise surface on the main thread when the result is read.
        try {
            return load(decoder);
        } catch (...) {
            return std::nullopt;
        }
    }));
}

void SplashAnimation::publish(Loaded loaded, qsizetype frameCount)
{
    // All three are assigned before anyone hears of a change, so every observer sees them together.
    const bool countDiffers = m_frameCount != frameCount;
    const bool startsDiffer = m_starts != loaded.starts;
    const bool totalDiffers = m_total != loaded.total;
    m_frameCount = frameCount;
    m_starts = std::move(loaded.starts);
    m_total = loaded.total;
    if (countDiffers)
        emit frameCountChanged();
    if (startsDiffer)
        emit startsChanged();
    if (totalDiffers)
        emit totalChanged();
}

QImage SplashAnimation::frame(qsizetype i)
{
    if (i < 0 || i >= m_frameCount)
        return {};
    std::vector<QImage> released; // freed after the lock is let go
    QImage image;
    {
        std::lock_guard lock(m_decoder->mutex);
        Decoder &d = *m_decoder;
        d.wanted = i;
        const bool decoded = d.held.find(i) != d.held.end();
        for (auto it = d.held.begin(); it != d.held.end() && it->first <= i;)
            released.push_back(std::move(d.held.extract(it++).mapped()));
        if (decoded)
            image = std::move(released.back());
        else if (d.next > i)
            d.next = i; // handed over or let go already: decoded again
        if (!d.decoding && !d.stopped && d.next < m_frameCount && d.next <= i + kFramesAhead) {
            d.decoding = true;
            QThreadPool::globalInstance()->start([decoder = m_decoder] { decodeAhead(decoder); });
        }
    }
    return image;
}

qsizetype SplashAnimation::heldFrames() const
{
    std::lock_guard lock(m_decoder->mutex);
    return qsizetype(m_decoder->held.size());
}

qsizetype SplashAnimation::frameIndex(double t) const
{
    if (m_starts.isEmpty())
        return 0;
    if (m_total <= t)
        return m_frameCount - 1;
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
