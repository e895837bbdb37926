#pragma once

#include "ports/ImageSource.h"

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace imageio {

// Reads PNG and animated PNG files. A plain PNG is one image; an animated one is the frames
// of its animation, each composed on the canvas as a player shows it. The file is split into
// chunks when the source is created; frames are decoded on demand, in order. The source shares
// the bytes it was created with (as an implicitly shared QByteArray) instead of copying them. The count is the
// number of frames found (acTL's own count is not trusted). A default image without an fcTL
// of its own is not a frame. An fcTL may come before acTL, as long as both precede the image
// data.
//
// Damaged input: any fault in the animation chunks (a CRC mismatch, an fcTL or fdAT out of
// sequence, a frame without data, a malformed or out-of-canvas fcTL, chunks out of order), or
// data that stops before IEND, leaves the default image alone, as a still, as it is when the
// animation has no frame at all. Other ancillary chunks with a CRC mismatch are passed over.
// Without a default image whose data some intact chunk follows, or without a valid signature
// and IHDR, there is no source at all. A frame whose data does not decode has no image, and
// the canvas stays as it was for the next frame.
class ApngImageSource final : public ImageSource {
public:
    static constexpr std::uint32_t kMaxCanvasSide = 4096;
    // Frames beyond this many bytes of composed images (4 bytes per canvas pixel) are left out.
    static constexpr std::int64_t kMaxComposedBytes = std::int64_t(512) << 20;

    static std::unique_ptr<ApngImageSource> create(const QByteArray &data);

    std::size_t getCount() override;
    QImage createImageAtIndex(std::size_t index) override;
    std::optional<QVariantMap> copyPropertiesAtIndex(std::size_t index) override;

    bool isAnimated() const { return m_animated; }
    QSize canvasSize() const { return m_canvasSize; }

    enum DisposeOp : std::uint8_t { DisposeNone = 0, DisposeBackground = 1, DisposePrevious = 2 };
    enum BlendOp : std::uint8_t { BlendSource = 0, BlendOver = 1 };

    struct FrameControl {
        QRect region;
        std::uint16_t delayNum = 0;
        std::uint16_t delayDen = 0;
        DisposeOp dispose = DisposeNone;
        BlendOp blend = BlendSource;
    };

private:
    // The frame's zlib stream: the data of its IDAT or fdAT chunks, as places in the file.
    struct ImageData {
        std::vector<std::pair<qsizetype, qsizetype>> parts; // offset and length
        qsizetype size = 0;
        bool isEmpty() const { return size == 0; }
    };
    struct Frame {
        FrameControl control;
        ImageData imageData;
    };

    ApngImageSource() = default;
    QImage decodeFrame(const Frame &frame) const;
    void composeNext();

    QByteArray m_data;         // the file, shared rather than copied: the frames refer to it
    QByteArray m_header;       // IHDR's 13 data bytes
    QByteArray m_sharedChunks; // whole PLTE and tRNS chunks, copied into every frame
    QSize m_canvasSize;
    bool m_animated = false;
    std::vector<Frame> m_frames;

    QImage m_canvas;
    std::size_t m_nextFrame = 0;
    QImage m_lastOutput;
    QRect m_disposeRegion;
    DisposeOp m_pendingDispose = DisposeNone;
    QImage m_savedRegion;
};

std::uint32_t pngCrc32(const char *data, std::size_t size, std::uint32_t crc = 0);

} // namespace imageio
