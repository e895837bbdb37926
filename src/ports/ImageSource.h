#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <memory>
#include <optional>

// An image source over the bytes of an image file: how many images it holds, each image
// decoded, and each image's properties. For an animated PNG the images are the composed
// frames in file order. The platform layer provides the reader behind
// imageSourceCreateWithData(); tests may supply their own sources.
namespace imageio {

// Keys of the property dictionary of one image. The PNG dictionary is a nested QVariantMap.
inline constexpr const char *kCGImagePropertyPNGDictionary = "{PNG}";
// Frame delay in seconds as stored in the file, without any lower limit.
inline constexpr const char *kCGImagePropertyAPNGUnclampedDelayTime = "UnclampedDelayTime";
// Frame delay in seconds as a player would use it: very short delays are raised.
inline constexpr const char *kCGImagePropertyAPNGDelayTime = "DelayTime";

// Used by one thread at a time; it need not be the thread that created it.
class ImageSource {
public:
    virtual ~ImageSource() = default;

    virtual std::size_t getCount() = 0;
    // A null image when the image at that index cannot be decoded or does not exist.
    virtual QImage createImageAtIndex(std::size_t index) = 0;
    // None when there is no image at that index.
    virtual std::optional<QVariantMap> copyPropertiesAtIndex(std::size_t index) = 0;
};

// None when the bytes cannot be read as an image.
std::unique_ptr<ImageSource> imageSourceCreateWithData(const QByteArray &data);

// Hands memory that decoded images have freed back to the system. The allocator may keep
// freed heap for reuse, so large images, once let go, would otherwise stay resident.
void returnFreedMemory();

} // namespace imageio
