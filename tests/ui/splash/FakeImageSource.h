#pragma once

#include "ports/ApplicationResources.h"
#include "ports/ImageSource.h"
#include "ui/splash/SplashAnimation.h"

#include <QColor>

#include <optional>
#include <utility>
#include <vector>

// An image source whose frames and properties are given outright, to reach property shapes
// and undecodable frames that a real file does not produce on demand.
class FakeImageSource : public imageio::ImageSource {
public:
    struct Frame {
        QImage image; // null: this frame cannot be decoded
        std::optional<QVariantMap> properties;
    };
    explicit FakeImageSource(std::vector<Frame> frames) : m_frames(std::move(frames)) {}

    std::size_t getCount() override { return m_frames.size(); }
    QImage createImageAtIndex(std::size_t i) override { return i < m_frames.size() ? m_frames[i].image : QImage(); }
    std::optional<QVariantMap> copyPropertiesAtIndex(std::size_t i) override
    {
        return i < m_frames.size() ? m_frames[i].properties : std::nullopt;
    }

    static QImage solid(const QColor &colour, QSize size = QSize(46, 30))
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(colour);
        return image;
    }
    static QVariantMap pngDelays(const QVariant &unclamped, const QVariant &clamped = {})
    {
        QVariantMap png;
        if (unclamped.isValid())
            png.insert(imageio::kCGImagePropertyAPNGUnclampedDelayTime, unclamped);
        if (clamped.isValid())
            png.insert(imageio::kCGImagePropertyAPNGDelayTime, clamped);
        return {{imageio::kCGImagePropertyPNGDictionary, png}};
    }
    // Frames in the given colours with the given unclamped delays.
    static std::vector<Frame> timed(const std::vector<double> &delays,
                                    const std::vector<QColor> &colours = {Qt::red, Qt::green, Qt::blue})
    {
        std::vector<Frame> frames;
        for (std::size_t i = 0; i < delays.size(); ++i)
            frames.push_back({solid(colours[i % colours.size()]), pngDelays(delays[i])});
        return frames;
    }
    // Sources that hand these frames to a splash animation.
    static SplashAnimation::Sources sources(std::vector<Frame> frames)
    {
        return {[] { return std::optional<QByteArray>(QByteArray("fake")); },
                [frames = std::move(frames)](const QByteArray &) -> std::unique_ptr<imageio::ImageSource> {
                    return std::make_unique<FakeImageSource>(frames);
                },
                {}};
    }

private:
    std::vector<Frame> m_frames;
};

// The bundled launch animation through the real image reader, bound as the application binds it.
inline SplashAnimation::Sources bundledSplashSources()
{
    return {[] { return resources::dataAsset(QStringLiteral("SplashAnim")); },
            [](const QByteArray &bytes) { return imageio::imageSourceCreateWithData(bytes); },
            imageio::returnFreedMemory};
}
