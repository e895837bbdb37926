#pragma once

#include "ports/ImageSource.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

// The animated logo's frame times, worked out once in the background and published together
// on the main thread, and its frames, decoded in the background shortly before they are due.
//
// Loading decodes every frame once, to learn which ones decode (a frame that does not is left
// out with its time), but keeps only the first. Later frames are decoded again, in order, just
// ahead of the one last asked for, and a frame is handed over when it is asked for: the object
// keeps no frame that has been shown. So the memory held is a frame or two, not the whole
// animation, and it is all released with the object.
class SplashAnimation : public QObject {
    Q_OBJECT
    Q_PROPERTY(qsizetype frameCount READ frameCount NOTIFY frameCountChanged)
    Q_PROPERTY(QList<double> starts READ starts NOTIFY startsChanged)
    Q_PROPERTY(double total READ total NOTIFY totalChanged)

public:
    // Where the animation comes from. `asset` and `createImageSource` run on a background
    // thread, so they must not touch main-thread objects. `releaseMemory`, when given, runs once
    // after the frames, the image source and the asset's bytes have all been released, on
    // whichever thread released the last of them.
    struct Sources {
        std::function<std::optional<QByteArray>()> asset;
        std::function<std::unique_ptr<imageio::ImageSource>(const QByteArray &)> createImageSource;
        std::function<void()> releaseMemory;
    };
    static constexpr double kFallbackFrameDuration = 0.083;
    // Frames decoded beyond the one last asked for.
    static constexpr qsizetype kFramesAhead = 1;

    explicit SplashAnimation(Sources sources, QObject *parent = nullptr);
    ~SplashAnimation() override;

    qsizetype frameCount() const { return m_frameCount; }
    const QList<double> &starts() const { return m_starts; }
    double total() const { return m_total; }

    qsizetype frameIndex(double t) const;

    // Frame i, when it has been decoded; null while it is still being decoded or when there is
    // no such frame. Frame i is handed over: the object lets go of it and of the frames before
    // it, and has the frames up to kFramesAhead after it decoded in the background. Asking for
    // a frame again, or for an earlier one, decodes from there again.
    QImage frame(qsizetype i);
    // How many decoded frames are held at this moment.
    qsizetype heldFrames() const;

    // True once the background loading has ended, whether or not it published anything.
    bool isLoadingEnded() const { return m_loadingEnded; }

signals:
    void frameCountChanged();
    void startsChanged();
    void totalChanged();
    void loadingEnded();

private:
    struct Decoder;
    struct Loaded {
        QList<double> starts;
        double total = 0;
    };
    static std::optional<Loaded> load(const std::shared_ptr<Decoder> &decoder);
    static void decodeAhead(const std::shared_ptr<Decoder> &decoder);
    void startLoading();
    void publish(Loaded loaded, qsizetype frameCount);

    std::shared_ptr<Decoder> m_decoder;
    qsizetype m_frameCount = 0;
    QList<double> m_starts;
    double m_total = 0;
    bool m_loadingEnded = false;
};
