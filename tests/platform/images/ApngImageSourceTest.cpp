/*
 * Feeds PNG bytes to the image reader and checks what comes back: the number of frames, each
 * frame's composed picture and its delay. Bytes go through imageSourceCreateWithData, which gives
 * a null source for data it refuses; otherwise images and property maps are asked for by frame
 * index. The expected results stand in one table, followed by separate tests for a frame that
 * cannot be decoded and for the bundled artwork. The last test damages the same fixtures at
 * random, using helpers that walk the PNG chunk layout. A PNG added to the fixture folder
 * therefore becomes a fuzzing seed as well.
 */
#include "platform/images/ApngImageSource.h"
#include "ports/ApplicationResources.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

using imageio::ApngImageSource;

namespace {

// A file that cannot be opened is recorded as a failure but the test goes on with empty bytes.
// Without that record, a case that expects no source could pass merely because its fixture is
// absent.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(ORVALUNE_IMAGE_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name.toStdString();
    return file.readAll();
}

// One expected pixel. The frame number indexes the decoded images directly, so it must stay below
// the count of its case.
struct Pixel {
    int frame;
    int x, y;
    QColor colour; // with alpha 0, only the alpha is compared
};

struct Case {
    const char *file;
    int count; // -1: no source at all
    // Unclamped seconds, one entry per frame. An empty list means that the PNG dictionary must be
    // present but hold nothing.
    std::vector<double> delays;
    std::vector<Pixel> pixels;
};

const QColor red(255, 0, 0), green(0, 255, 0), blue(0, 0, 255), yellow(255, 255, 0);
const QColor clear(0, 0, 0, 0);

// In compose.png a frame's pixels depend on how the frames before it were drawn and disposed of.
// White at alpha 128 over opaque blue gives 255 * 128 / 255 = 128 for red and green, hence (128,
// 128, 255) at (0, 1). Over the cleared pixel at (1, 1) the same white keeps its own colour and
// alpha.
const Case kCases[] = {
    {"delays.png", 3, {0.125, 0.25, 0.5}, {{0, 0, 0, red}, {1, 3, 3, green}, {2, 2, 1, blue}}},
    {"zero_delay.png", 3, {0.125, 0.0, 0.125}, {{1, 0, 0, green}}},
    {"tenths.png", 3, {0.1, 0.2, 0.1}, {}},
    {"den_zero.png", 2, {0.25, 0.07}, {}},
    {"single.png", 1, {0.4}, {{0, 3, 0, yellow}}},
    {"plain.png", 1, {}, {{0, 1, 2, green}}},
    {"compose.png",
     5,
     {0.1, 0.1, 0.1, 0.1, 0.1},
     {{0, 0, 0, blue},
      {0, 3, 3, blue},
      // a 2x2 red sub-frame at (1, 1), cleared to transparent afterwards
      {1, 1, 1, red},
      {1, 2, 2, red},
      {1, 0, 0, blue},
      {1, 3, 2, blue},
      // a 1x1 green sub-frame at (0, 0), undone afterwards
      {2, 0, 0, green},
      {2, 1, 1, clear},
      {2, 2, 2, clear},
      {2, 3, 3, blue},
      // a half-transparent white row over row 1
      {3, 0, 0, blue},
      {3, 0, 1, QColor(128, 128, 255)},
      {3, 1, 1, QColor(255, 255, 255, 128)},
      {3, 2, 2, clear},
      // half-transparent red replacing, not blending with, the blue at (3, 3)
      {4, 3, 3, QColor(255, 0, 0, 128)},
      {4, 0, 1, QColor(128, 128, 255)}}},
    {"hidden_default.png", 2, {0.1, 0.1}, {{0, 0, 0, red}, {1, 0, 0, red}, {1, 3, 3, green}}},
    {"unusable_frames.png", 1, {}, {{0, 0, 0, yellow}}},
    {"palette.png", 3, {0.1, 0.1, 0.1}, {{0, 0, 0, red}, {1, 0, 0, blue}, {1, 3, 3, red}, {2, 0, 0, clear}}},
    {"faults_intact.png", 3, {0.125, 0.25, 0.5}, {{2, 0, 0, blue}}},
    {"fctl_before_actl.png", 3, {0.125, 0.25, 0.5}, {{0, 0, 0, red}, {1, 3, 3, green}, {2, 0, 0, blue}}},
    {"damaged_text.png", 3, {0.125, 0.25, 0.5}, {{2, 0, 0, blue}}},
    // A fault in the animation chunks, or data cut short, leaves the default image as a still.
    {"truncated.png", 1, {}, {{0, 0, 0, red}}},
    {"truncated_between_chunks.png", 1, {}, {{0, 0, 0, red}}},
    {"truncated_after_frame.png", 1, {}, {{0, 0, 0, red}}},
    {"bad_crc.png", 1, {}, {{0, 0, 0, red}}},
    {"bad_fctl_crc.png", 1, {}, {{0, 3, 3, red}}},
    {"bad_sequence.png", 1, {}, {{0, 0, 0, red}}},
    {"bad_fctl_sequence.png", 1, {}, {{0, 0, 0, red}}},
    {"missing_fdat.png", 1, {}, {{0, 0, 0, red}}},
    {"outside_canvas.png", 1, {}, {{0, 0, 0, red}}},
    {"bad_header_crc.png", -1, {}, {}},
    {"signature_only.png", -1, {}, {}},
    {"empty.png", -1, {}, {}},
    {"not_png.png", -1, {}, {}},
    {"huge_canvas.png", -1, {}, {}},
};

// The expected colour must be the second argument, because only its alpha decides whether the
// colour channels are ignored.
bool near(const QColor &a, const QColor &b)
{
    if (b.alpha() == 0)
        return a.alpha() == 0;
    // Blending rounds each channel, so an expected 128 accepts 126 to 130.
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2
        && std::abs(a.blue() - b.blue()) <= 2 && std::abs(a.alpha() - b.alpha()) <= 2;
}

QString describe(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

} // namespace

TEST(ApngImageSource, FramesDelaysAndComposedPixels)
{
    for (const Case &c : kCases) {
        // Adds the file name to failures in this round, as the checks below are shared by the
        // whole table.
        SCOPED_TRACE(c.file);
        const auto source = imageio::imageSourceCreateWithData(fixture(QString::fromLatin1(c.file)));
        // Has to come before the casts to size_t, which would turn -1 into a huge number.
        if (c.count < 0) {
            EXPECT_EQ(source, nullptr);
            continue;
        }
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(source->getCount(), std::size_t(c.count));

        std::vector<QImage> images;
        for (int i = 0; i < c.count; ++i) {
            // Kept for the pixel checks and for the backward pass, which compares against these
            // in-order results.
            images.push_back(source->createImageAtIndex(std::size_t(i)));
            ASSERT_FALSE(images.back().isNull()) << "frame " << i;
            // A frame comes back at full canvas size even when it stores a smaller region, such as
            // the 2x2 one in compose.png.
            EXPECT_EQ(images.back().size(), images.front().size());

            const auto properties = source->copyPropertiesAtIndex(std::size_t(i));
            ASSERT_TRUE(properties.has_value());
            const QVariantMap png = properties->value(imageio::kCGImagePropertyPNGDictionary).toMap();
            // A missing key also converts to an empty map, so only this check tells an empty
            // dictionary from an absent one.
            ASSERT_TRUE(properties->contains(imageio::kCGImagePropertyPNGDictionary));
            if (c.delays.empty()) {
                EXPECT_TRUE(png.isEmpty());
                continue;
            }
            const QVariant unclamped = png.value(imageio::kCGImagePropertyAPNGUnclampedDelayTime);
            ASSERT_EQ(unclamped.typeId(), QMetaType::Double);
            // Exact equality is intended: in double, 1.0 / 10 rounds to the same value as the
            // literal 0.1, while a delay passed through float would differ.
            EXPECT_EQ(unclamped.toDouble(), c.delays[std::size_t(i)]) << "frame " << i;
            const double clamped = png.value(imageio::kCGImagePropertyAPNGDelayTime).toDouble();
            // Delays up to 0.01 s are reported as 0.1 s. In zero_delay.png frame 1 has 0.0
            // unclamped and 0.1 clamped; the 0.07 in den_zero.png stays as it is.
            EXPECT_EQ(clamped, c.delays[std::size_t(i)] <= 0.01 ? 0.1 : c.delays[std::size_t(i)]);
        }
        // The count is the first index past the end: it must give a null image and no properties.
        EXPECT_TRUE(source->createImageAtIndex(std::size_t(c.count)).isNull());
        EXPECT_FALSE(source->copyPropertiesAtIndex(std::size_t(c.count)).has_value());

        for (const Pixel &p : c.pixels) {
            const QColor got = images[std::size_t(p.frame)].pixelColor(p.x, p.y);
            EXPECT_TRUE(near(got, p.colour))
                << "frame " << p.frame << " at " << p.x << "," << p.y << ": " << describe(got).toStdString()
                << " instead of " << describe(p.colour).toStdString();
        }
        // Asking out of order composes from the start again and gives the same frames.
        for (int i = c.count - 1; i >= 0; --i)
            EXPECT_EQ(source->createImageAtIndex(std::size_t(i)), images[std::size_t(i)]) << "frame " << i;
    }
}

TEST(ApngImageSource, AFrameThatDoesNotDecodeLeavesTheCanvasAsItWas)
{
    // Its region is to be cleared afterwards, but it never reached the canvas.
    const auto source = imageio::imageSourceCreateWithData(fixture(QStringLiteral("undecodable_frame.png")));
    ASSERT_NE(source, nullptr);
    // The broken frame still counts, so later frames keep their index and only index 1 has no
    // image.
    ASSERT_EQ(source->getCount(), 3u);
    EXPECT_TRUE(source->createImageAtIndex(1).isNull());
    const QImage next = source->createImageAtIndex(2);
    ASSERT_FALSE(next.isNull());
    EXPECT_EQ(next.pixelColor(0, 0), QColor(green));
    // Had the failed frame's clearing been carried out, points in its region would be transparent
    // instead of blue.
    for (const QPoint p : {QPoint(1, 1), QPoint(2, 2), QPoint(3, 3)})
        EXPECT_EQ(next.pixelColor(p), QColor(blue)) << p.x() << "," << p.y();
}

TEST(ApngImageSource, BundledArtworkIsAnAnimationOfAboutOnePointSixSeconds)
{
    for (const char *name : {"SplashAnim", "AppLogo"})
        EXPECT_FALSE(resources::resourcePath(QString::fromLatin1(name)).isEmpty()) << name;
    EXPECT_FALSE(resources::dataAsset(QStringLiteral("NoSuchAsset")).has_value());
    // A name that climbs out of the folder is refused like an unknown one, although SplashAnim
    // itself exists.
    EXPECT_FALSE(resources::dataAsset(QStringLiteral("../SplashAnim")).has_value());

    const auto bytes = resources::dataAsset(QStringLiteral("SplashAnim"));
    ASSERT_TRUE(bytes.has_value());
    const auto source = imageio::imageSourceCreateWithData(*bytes);
    ASSERT_NE(source, nullptr);
    ASSERT_GT(source->getCount(), std::size_t(10));
    double total = 0;
    for (std::size_t i = 0; i < source->getCount(); ++i) {
        ASSERT_FALSE(source->createImageAtIndex(i).isNull()) << i;
        // Unclamped delays are summed, so a frame stored with 0 adds nothing; its clamped value
        // would add 0.1.
        total += source->copyPropertiesAtIndex(i)
                     ->value(imageio::kCGImagePropertyPNGDictionary)
                     .toMap()
                     .value(imageio::kCGImagePropertyAPNGUnclampedDelayTime)
                     .toDouble();
    }
    EXPECT_NEAR(total, 1.6, 0.05);
    // The animation comes to rest on an opaque logo in the middle of a transparent canvas.
    const QImage last = source->createImageAtIndex(source->getCount() - 1);
    EXPECT_EQ(last.pixelColor(last.width() / 2, last.height() / 2).alpha(), 255);
    EXPECT_EQ(last.pixelColor(0, 0).alpha(), 0);
}

namespace {

// Offsets of every chunk that lies wholly inside the data.
std::vector<qsizetype> chunkOffsets(const QByteArray &png)
{
    std::vector<qsizetype> offsets;
    // The first chunk follows the eight-byte PNG signature. A 13-byte IHDR there takes 12 + 13
    // bytes, so the next chunk starts at 33.
    qsizetype pos = 8;
    // Even an empty chunk needs 12 bytes: length, type and CRC, four each.
    while (pos + 12 <= png.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(png.constData() + pos);
        // The length is big-endian. The top byte is widened first, because 0x80 or more shifted by
        // 24 does not fit an int.
        const qint64 length = (qint64(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (pos + 12 + length > png.size())
            break;
        offsets.push_back(pos);
        pos += 12 + length;
    }
    return offsets;
}

// Rewrites the checksum of the chunk at the given offset, and leaves the data alone if the length
// it claims runs past the end.
void fixCrc(QByteArray &png, qsizetype chunk)
{
    const auto *p = reinterpret_cast<const unsigned char *>(png.constData() + chunk);
    const qint64 length = (qint64(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (chunk + 12 + length > png.size())
        return;
    // The CRC covers the type and the data but not the length field, hence the start at +4 and the
    // four extra bytes.
    const std::uint32_t crc = imageio::pngCrc32(png.constData() + chunk + 4, std::size_t(length) + 4);
    for (int k = 0; k < 4; ++k)
        png[chunk + 8 + length + k] = char(crc >> (24 - 8 * k));
}

} // namespace

// Mutated fixtures must never crash the reader or make it allocate without bound; the
// sanitizer build is where this test earns its keep.
TEST(ApngImageSource, SurvivesMutatedInput)
{
    const QStringList names = QDir(QStringLiteral(ORVALUNE_IMAGE_FIXTURES)).entryList({"*.png"}, QDir::Files);
    std::vector<QByteArray> seeds;
    // Seeds must be longer than the signature, so that the fallback chunk offset 8 lies inside the
    // data.
    for (const QString &name : names)
        if (const QByteArray bytes = fixture(name); bytes.size() > 8)
            seeds.push_back(bytes);
    ASSERT_FALSE(seeds.empty());

    // Qt reports every damaged frame it is asked to decode; here that is thousands of lines.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // A fixed seed repeats the same inputs from run to run, as long as the fixtures and the
    // standard library stay the same.
    std::mt19937 random(20261218);
    // Gives 0 to n - 1, so n must be at least 1; below(2) is a coin toss.
    auto below = [&](qsizetype n) { return qsizetype(std::uniform_int_distribution<qint64>(0, n - 1)(random)); };
    QElapsedTimer clock;
    clock.start();
    int inputs = 0, readable = 0;
    // The remainder by 5 picks the kind of damage, which gives each kind 2000 inputs.
    for (; inputs < 10000; ++inputs) {
        // The copy shares its bytes with the seed until the first write detaches it, so seeds stay
        // unchanged.
        QByteArray data = seeds[std::size_t(below(qsizetype(seeds.size())))];
        const auto chunks = chunkOffsets(data);
        // With no complete chunk in the data, the place where the first one would begin is used.
        const qsizetype chunk = chunks.empty() ? 8 : chunks[std::size_t(below(qsizetype(chunks.size())))];
        switch (inputs % 5) {
        case 0: // bit flips anywhere
            for (int n = 0, flips = 1 + int(below(4)); n < flips; ++n) {
                const char bit = char(1 << below(8));
                char &byte = data[below(data.size())];
                byte = char(byte ^ bit);
            }
            break;
        case 1: // truncation
            // The new size is at most one less than the old one, and may be 0.
            data.truncate(below(data.size()));
            break;
        case 2: { // a chunk claims another length
            // Half of the lengths are any 32-bit value, the others 0 to 63, so that both absurd
            // and believable claims occur.
            const std::uint32_t length = below(2) ? std::uint32_t(random()) : std::uint32_t(below(64));
            for (int k = 0; k < 4; ++k)
                data[chunk + k] = char(length >> (24 - 8 * k));
            break;
        }
        case 3: // bytes inside a chunk changed with its CRC made right again, so the fields are read
            for (int n = 0, edits = 1 + int(below(3)); n < edits && chunk + 12 < data.size(); ++n) {
                // Skips the length and type of the chunk and the last four bytes of the data. With
                // the chunk at 8 and 60 bytes in all, positions 16 to 55 can be hit, which may lie
                // in a later chunk.
                const qsizetype at = chunk + 8 + below(std::max<qsizetype>(1, data.size() - chunk - 12));
                data[std::min(at, data.size() - 1)] = char(below(2) ? random() : (below(2) ? 0 : 0xff));
            }
            fixCrc(data, chunk);
            break;
        default: // a chunk removed or repeated
            if (chunk + 12 <= data.size()) {
                const auto *p = reinterpret_cast<const unsigned char *>(data.constData() + chunk);
                const qsizetype length = (qsizetype(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
                // mid() stops at the end of the data, so for the fallback offset the piece can be
                // shorter than 12 + length; the removal below uses its real size.
                const QByteArray whole = data.mid(chunk, 12 + length);
                if (below(2))
                    data.remove(chunk, whole.size());
                else
                    data.insert(chunk, whole);
            }
            break;
        }
        const auto source = imageio::imageSourceCreateWithData(data);
        // Refusing a damaged input is a valid outcome.
        if (!source)
            continue;
        ++readable;
        for (std::size_t i = 0; i < source->getCount(); ++i) {
            const QImage image = source->createImageAtIndex(i);
            // A null image has width and height 0 and passes; only an oversized one fails.
            EXPECT_LE(image.width(), int(ApngImageSource::kMaxCanvasSide));
            EXPECT_LE(image.height(), int(ApngImageSource::kMaxCanvasSide));
            source->copyPropertiesAtIndex(i);
        }
    }
    // The loop uses EXPECT and not ASSERT, which would return early and leave Qt's messages
    // silenced for later tests.
    qInstallMessageHandler(previous);
    std::printf("fuzzed %d inputs (%d readable) in %lld ms\n", inputs, readable, qint64(clock.elapsed()));
    // A reader that refused every input would otherwise pass without decoding a single frame.
    EXPECT_GT(readable, 0);
}
