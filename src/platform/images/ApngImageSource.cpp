#include "platform/images/ApngImageSource.h"

#include <QList>
#include <QPainter>

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace imageio {

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

constexpr char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
constexpr std::uint32_t kMaxChunkLength = 0x7fffffffu;

constexpr std::uint32_t tag(const char (&t)[5])
{
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16)
        | (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}

std::uint32_t be32(const char *p)
{
    return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16)
        | (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

std::uint16_t be16(const char *p)
{
    return std::uint16_t((std::uint16_t(std::uint8_t(p[0])) << 8) | std::uint8_t(p[1]));
}

void putBe32(QByteArray &out, std::uint32_t v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

void appendChunk(QByteArray &out, const char (&type)[5], const char *data, qsizetype size)
{
    putBe32(out, std::uint32_t(size));
    const qsizetype typeAt = out.size();
    out.append(type, 4);
    out.append(data, size);
    putBe32(out, pngCrc32(out.constData() + typeAt, std::size_t(size) + 4));
}

struct Chunk {
    std::uint32_t type = 0;
    const char *data = nullptr;
    std::uint32_t length = 0;
    const char *whole = nullptr; // length field through CRC
    qsizetype wholeSize = 0;
    bool intact = false; // its CRC matches
};

// Reads the chunk at pos; none when it runs past the end.
std::optional<Chunk> readChunk(const QByteArray &bytes, qsizetype &pos)
{
    const qsizetype left = bytes.size() - pos;
    if (left < 12)
        return std::nullopt;
    const char *p = bytes.constData() + pos;
    const std::uint32_t length = be32(p);
    if (length > kMaxChunkLength || qsizetype(length) > left - 12)
        return std::nullopt;
    Chunk c;
    c.type = be32(p + 4);
    c.data = p + 8;
    c.length = length;
    c.whole = p;
    c.wholeSize = qsizetype(length) + 12;
    c.intact = pngCrc32(p + 4, std::size_t(length) + 4) == be32(p + 8 + length);
    pos += c.wholeSize;
    return c;
}

bool validHeader(const char *h, QSize &size)
{
    const std::uint32_t width = be32(h);
    const std::uint32_t height = be32(h + 4);
    const int depth = std::uint8_t(h[8]);
    const int colour = std::uint8_t(h[9]);
    if (width == 0 || height == 0 || width > ApngImageSource::kMaxCanvasSide
        || height > ApngImageSource::kMaxCanvasSide)
        return false;
    if (h[10] != 0 || h[11] != 0 || std::uint8_t(h[12]) > 1)
        return false;
    bool depthOk = false;
    switch (colour) {
    case 0:
        depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case 3:
        depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case 2:
    case 4:
    case 6:
        depthOk = depth == 8 || depth == 16;
        break;
    default:
        break;
    }
    if (!depthOk)
        return false;
    size = QSize(int(width), int(height));
    return true;
}

// Only the palette and its transparency change the pixels a frame decodes to (the composed
// canvas carries no colour space). Anything else would be copied into every frame's decoding,
// so one large chunk would cost its size once per frame.
bool sharedWithFrames(const Chunk &chunk)
{
    return (chunk.type == tag("PLTE") && chunk.length <= 3 * 256) || (chunk.type == tag("tRNS") && chunk.length <= 256);
}

} // namespace

std::uint32_t pngCrc32(const char *data, std::size_t size, std::uint32_t crc)
{
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = kCrcTable[(crc ^ std::uint8_t(data[i])) & 0xffu] ^ (crc >> 8);
    return ~crc;
}

std::unique_ptr<ApngImageSource> ApngImageSource::create(const QByteArray &data)
{
    if (data.size() < 8 || std::memcmp(data.constData(), kSignature, 8) != 0)
        return nullptr;
    qsizetype pos = 8;
    const auto header = readChunk(data, pos);
    if (!header || !header->intact || header->type != tag("IHDR") || header->length != 13)
        return nullptr;

    std::unique_ptr<ApngImageSource> source(new ApngImageSource);
    if (!validHeader(header->data, source->m_canvasSize))
        return nullptr;
    source->m_data = data;
    const auto append = [&data](ImageData &to, const char *from, qsizetype size) {
        if (size == 0)
            return;
        to.parts.emplace_back(from - data.constData(), size);
        to.size += size;
    };
    source->m_header = QByteArray(header->data, 13);
    const QRect canvas(QPoint(0, 0), source->m_canvasSize);
    const std::int64_t frameBytes = std::int64_t(canvas.width()) * canvas.height() * 4;
    const std::size_t maxFrames = std::size_t(std::max<std::int64_t>(1, kMaxComposedBytes / frameBytes));

    // What the frame being collected is built from.
    enum class Pending { None, DefaultImage, FrameData };
    Pending pending = Pending::None;
    Frame frame;
    ImageData defaultImage;      // every IDAT's data, shown alone when there is no animation to play
    bool sawImageData = false;   // an IDAT has been read
    bool imageDataEnded = false; // and a chunk other than IDAT followed it
    // The animation chunks are damaged or out of order, or the data stops before IEND.
    bool broken = false;
    std::uint32_t nextSequence = 0;
    QList<std::uint32_t> sharedTypes; // each kept once: repeats would add up again

    // False for a frame without data.
    auto finishFrame = [&] {
        if (pending != Pending::None) {
            if (frame.imageData.isEmpty())
                return false;
            source->m_frames.push_back(std::move(frame));
        }
        frame = Frame{};
        pending = Pending::None;
        return true;
    };

    while (true) {
        const auto chunk = readChunk(data, pos);
        if (!chunk) {
            broken = true;
            break;
        }
        const std::uint32_t type = chunk->type;
        if (sawImageData && type != tag("IDAT"))
            imageDataEnded = true;
        // Once the animation is lost, only the default image is still of interest.
        if (broken && imageDataEnded)
            break;
        if (!chunk->intact) {
            // Ancillary chunks (the animation's among them) can be passed over; anything else
            // may hide how the rest of the data is to be read.
            const bool ancillary = (type >> 24) & 0x20;
            if (!ancillary || type == tag("acTL") || type == tag("fcTL") || type == tag("fdAT"))
                broken = true;
            if (!ancillary)
                break;
            continue;
        }

        if (type == tag("IEND")) {
            if (!finishFrame())
                broken = true;
            break;
        }
        if (type == tag("IHDR")) {
            broken = true;
            break;
        }
        if (type == tag("acTL")) {
            // A late or repeated acTL, or one promising no frames, does not make the file animated.
            if (!sawImageData && !source->m_animated && chunk->length == 8 && be32(chunk->data) > 0)
                source->m_animated = true;
            continue;
        }
        if (type == tag("fcTL")) {
            // One before acTL counts if acTL still comes before the image data.
            if (broken || (sawImageData && !source->m_animated))
                continue;
            // Two fcTL in a row: the frame before has no data.
            if (!finishFrame()) {
                broken = true;
                continue;
            }
            if (source->m_frames.size() >= maxFrames)
                break;
            if (chunk->length != 26 || be32(chunk->data) != nextSequence) {
                broken = true;
                continue;
            }
            ++nextSequence;
            const char *d = chunk->data + 4;
            const std::uint32_t w = be32(d), h = be32(d + 4), x = be32(d + 8), y = be32(d + 12);
            const std::uint8_t dispose = std::uint8_t(d[20]), blend = std::uint8_t(d[21]);
            if (w == 0 || h == 0 || dispose > DisposePrevious || blend > BlendOver
                || std::uint64_t(x) + w > std::uint64_t(canvas.width())
                || std::uint64_t(y) + h > std::uint64_t(canvas.height())) {
                broken = true;
                continue;
            }
            frame.control.region = QRect(int(x), int(y), int(w), int(h));
            frame.control.delayNum = be16(d + 16);
            frame.control.delayDen = be16(d + 18);
            frame.control.dispose = DisposeOp(dispose);
            frame.control.blend = BlendOp(blend);
            if (!sawImageData && frame.control.region != canvas) {
                broken = true;
                continue;
            }
            pending = sawImageData ? Pending::FrameData : Pending::DefaultImage;
            continue;
        }
        if (type == tag("IDAT")) {
            if (imageDataEnded) {
                broken = true;
                break;
            }
            sawImageData = true;
            append(defaultImage, chunk->data, chunk->length);
            // With acTL but no fcTL before it, the default image is not part of the animation.
            if (pending == Pending::DefaultImage && source->m_animated && !broken)
                append(frame.imageData, chunk->data, chunk->length);
            continue;
        }
        if (type == tag("fdAT")) {
            if (!source->m_animated || broken)
                continue;
            if (!sawImageData || chunk->length < 4 || be32(chunk->data) != nextSequence
                || pending != Pending::FrameData) {
                broken = true;
                continue;
            }
            ++nextSequence;
            append(frame.imageData, chunk->data + 4, chunk->length - 4);
            continue;
        }
        if (!sawImageData && sharedWithFrames(*chunk) && !sharedTypes.contains(type)) {
            sharedTypes.append(type);
            source->m_sharedChunks.append(chunk->whole, chunk->wholeSize);
        }
    }
    if (source->m_animated && !broken && !source->m_frames.empty())
        return source;
    // A plain PNG, or an animation that cannot be played as written: as an APNG decoder does
    // on any error in the animation chunks, only the default image is shown, and as a still.
    if (!imageDataEnded || defaultImage.isEmpty())
        return nullptr;
    source->m_animated = false;
    source->m_frames.clear();
    Frame still;
    still.control.region = canvas;
    still.imageData = std::move(defaultImage);
    source->m_frames.push_back(std::move(still));
    return source;
}

std::size_t ApngImageSource::getCount()
{
    return m_frames.size();
}

QImage ApngImageSource::decodeFrame(const Frame &f) const
{
    QByteArray png(kSignature, 8);
    QByteArray header = m_header;
    header[0] = char(f.control.region.width() >> 24);
    header[1] = char(f.control.region.width() >> 16);
    header[2] = char(f.control.region.width() >> 8);
    header[3] = char(f.control.region.width());
    header[4] = char(f.control.region.height() >> 24);
    header[5] = char(f.control.region.height() >> 16);
    header[6] = char(f.control.region.height() >> 8);
    header[7] = char(f.control.region.height());
    appendChunk(png, "IHDR", header.constData(), header.size());
    png.append(m_sharedChunks);
    png.reserve(png.size() + f.imageData.size + 24);
    putBe32(png, std::uint32_t(f.imageData.size));
    const qsizetype typeAt = png.size();
    png.append("IDAT", 4);
    for (const auto &[offset, length] : f.imageData.parts)
        png.append(m_data.constData() + offset, length);
    putBe32(png, pngCrc32(png.constData() + typeAt, std::size_t(f.imageData.size) + 4));
    appendChunk(png, "IEND", nullptr, 0);

    QImage image;
    if (!image.loadFromData(png, "PNG") || image.size() != f.control.region.size())
        return {};
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    return image;
}

void ApngImageSource::composeNext()
{
    // Painting on a canvas that a frame handed out still shares would copy it through malloc.
    m_lastOutput = QImage();
    if (m_nextFrame == 0) {
        m_canvas = QImage(m_canvasSize, QImage::Format_ARGB32_Premultiplied);
        m_canvas.fill(Qt::transparent);
        m_pendingDispose = DisposeNone;
    }
    if (m_pendingDispose != DisposeNone) {
        QPainter painter(&m_canvas);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        if (m_pendingDispose == DisposeBackground)
            painter.fillRect(m_disposeRegion, Qt::transparent);
        else
            painter.drawImage(m_disposeRegion.topLeft(), m_savedRegion);
    }

    const Frame &f = m_frames[m_nextFrame];
    DisposeOp dispose = f.control.dispose;
    if (m_nextFrame == 0 && dispose == DisposePrevious)
        dispose = DisposeBackground;
    m_savedRegion = dispose == DisposePrevious ? m_canvas.copy(f.control.region) : QImage();
    m_disposeRegion = f.control.region;
    m_pendingDispose = dispose;

    // A frame that cannot be decoded has no image of its own and leaves the canvas as it was.
    const QImage image = decodeFrame(f);
    if (!image.isNull()) {
        QPainter painter(&m_canvas);
        painter.setCompositionMode(f.control.blend == BlendSource ? QPainter::CompositionMode_Source
                                                                  : QPainter::CompositionMode_SourceOver);
        painter.drawImage(f.control.region.topLeft(), image);
        painter.end();
        m_lastOutput = m_canvas;
    } else {
        // Nothing of it was drawn, so there is nothing of it to dispose of either.
        m_pendingDispose = DisposeNone;
        m_lastOutput = QImage();
    }
    ++m_nextFrame;
}

QImage ApngImageSource::createImageAtIndex(std::size_t index)
{
    if (index >= m_frames.size())
        return {};
    if (index + 1 < m_nextFrame || m_nextFrame == 0) {
        m_nextFrame = 0;
        m_lastOutput = QImage();
    }
    while (m_nextFrame <= index)
        composeNext();
    return m_lastOutput;
}

std::optional<QVariantMap> ApngImageSource::copyPropertiesAtIndex(std::size_t index)
{
    if (index >= m_frames.size())
        return std::nullopt;
    QVariantMap png;
    if (m_animated) {
        const FrameControl &c = m_frames[index].control;
        const double unclamped = double(c.delayNum) / double(c.delayDen == 0 ? 100 : c.delayDen);
        png.insert(kCGImagePropertyAPNGUnclampedDelayTime, unclamped);
        // Players raise delays this short, which writers use to mean "as fast as possible".
        png.insert(kCGImagePropertyAPNGDelayTime, unclamped <= 0.01 ? 0.1 : unclamped);
    }
    return QVariantMap{{kCGImagePropertyPNGDictionary, png}};
}

std::unique_ptr<ImageSource> imageSourceCreateWithData(const QByteArray &data)
{
#if defined(__GLIBC__)
    // Once a block as large as a frame has been freed, glibc raises its threshold for mapping
    // blocks of their own above that size and its threshold for trimming the heap to twice it:
    // from then on frames come from the heap of the decoding thread, whose top stays resident
    // (malloc_trim trims only the main heap's top). Fixing the threshold at glibc's initial
    // value keeps every frame in pages of its own, given back when the frame is let go.
    static std::once_flag fixed;
    std::call_once(fixed, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
    return ApngImageSource::create(data);
}

void returnFreedMemory()
{
#if defined(__GLIBC__)
    // Frames decoded on a worker thread live in that thread's arena, which glibc trims only
    // from its top; this also gives back the free pages in the middle of every arena.
    malloc_trim(0);
#endif
}

} // namespace imageio
