#pragma once

#include "ports/ImageSource.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

// The animated logo's frames with the time at which each begins, decoded once in the
// background and published together on the main thread.
class SplashAnimation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<QImage> frames READ frames NOTIFY framesChanged)
    Q_PROPERTY(QList<double> starts READ starts NOTIFY startsChanged)
    Q_PROPERTY(double total READ total NOTIFY totalChanged)

public:
    // Where the animation comes from. Both functions run on the background thread, so they
    // must not touch main-thread objects.
    struct Sources {
        std::function<std::optional<QByteArray>()> asset;
        std::function<std::unique_ptr<imageio::ImageSource>(const QByteArray &)> createImageSource;
    };
    static constexpr double kFallbackFrameDuration = 0.083;

    explicit SplashAnimation(Sources sources, QObject *parent = nullptr);
    ~SplashAnimation() override;

    const QList<QImage> &frames() const { return m_frames; }
    const QList<double> &starts() const { return m_starts; }
    double total() const { return m_total; }

    qsizetype frameIndex(double t) const;

    // True once the background decoding has ended, whether or not it published anything.
    bool isLoadingEnded() const { return m_loadingEnded; }

signals:
    void framesChanged();
    void startsChanged();
    void totalChanged();
    void loadingEnded();

private:
    struct Decoded {
        QList<QImage> frames;
        QList<double> starts;
        double total = 0;
    };
    static std::optional<Decoded> decode(const Sources &sources);
    void load(Sources sources);
    void publish(Decoded decoded);

    QList<QImage> m_frames;
    QList<double> m_starts;
    double m_total = 0;
    bool m_loadingEnded = false;
};
