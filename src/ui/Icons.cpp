#include "ui/Icons.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <memory>
#include <optional>

namespace ui {
namespace {

QString symbolPath(const QString &name)
{
    return QStringLiteral(":/icons/symbols/") + name + QStringLiteral(".svg");
}

// Standard freedesktop names for the symbols that have a clear counterpart.
QString freedesktopName(const QString &symbol)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start")},
        {QStringLiteral("stop.fill"), QStringLiteral("media-playback-stop")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("speaker.slash"), QStringLiteral("audio-volume-muted")},
        {QStringLiteral("speaker.fill"), QStringLiteral("audio-volume-low")},
        {QStringLiteral("speaker.wave.2.fill"), QStringLiteral("audio-volume-high")},
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("power"), QStringLiteral("system-shutdown")},
        {QStringLiteral("laptopcomputer"), QStringLiteral("computer-laptop")},
        {QStringLiteral("display"), QStringLiteral("video-display")},
        {QStringLiteral("hifispeaker"), QStringLiteral("audio-speakers")},
    };
    return names.value(symbol);
}

QSvgRenderer *renderer(const QString &name)
{
    // Parsed once per symbol; the views draw the same few dozen symbols over and over.
    static QHash<QString, std::shared_ptr<QSvgRenderer>> renderers;
    auto it = renderers.find(name);
    if (it == renderers.end()) {
        auto svg = std::make_shared<QSvgRenderer>(symbolPath(name));
        if (!svg->isValid())
            svg.reset();
        it = renderers.insert(name, svg);
    }
    return it->get();
}

QImage render(const QString &name, const QSize &devicePixels, const QColor &color)
{
    QSvgRenderer *svg = renderer(name);
    if (!svg || devicePixels.isEmpty())
        return {};
    QImage image(devicePixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = qMin(devicePixels.width(), devicePixels.height());
    const QRect square((devicePixels.width() - side) / 2, (devicePixels.height() - side) / 2, side, side);
    svg->render(&painter, square);
    // The drawings are black shapes; their coverage becomes the colour asked for.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

// What tells one rendering of a symbol from another. The pixmap keeps the ratio it is drawn
// at, so handing it out never makes a copy of its pixels.
struct PixmapKey {
    QString name;
    QSize devicePixels;
    QRgb color;
    qreal devicePixelRatio;
    friend bool operator==(const PixmapKey &, const PixmapKey &) = default;
};

size_t qHash(const PixmapKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.name, key.devicePixels.width(), key.devicePixels.height(), key.color,
                      key.devicePixelRatio);
}

// Every row of a long device list shows the same few symbols in the same few colours: each is
// rendered once and the one pixmap is shared by all who show it. The views use a few dozen
// symbols in a handful of sizes and colours per appearance, so the cache stays small and is kept
// for the whole run.
QPixmap cachedPixmap(const QString &name, const QSize &devicePixels, QColor color, QIcon::Mode mode,
                     qreal devicePixelRatio)
{
    if (mode == QIcon::Disabled)
        color.setAlphaF(color.alphaF() * 0.4f);
    static QHash<PixmapKey, QPixmap> cache;
    const PixmapKey key{name, devicePixels, color.rgba(), devicePixelRatio};
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;
    QPixmap pixmap = QPixmap::fromImage(render(name, devicePixels, color));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    if (!pixmap.isNull())
        cache.insert(key, pixmap);
    return pixmap;
}

class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, std::optional<QColor> color, QIcon theme = {},
                     std::optional<QColor> selectedColor = std::nullopt)
        : m_name(std::move(name)),
          m_color(color),
          m_selectedColor(selectedColor),
          m_theme(std::move(theme))
    {
    }

    QIconEngine *clone() const override { return new SymbolIconEngine(m_name, m_color, m_theme, m_selectedColor); }
    QString iconName() override { return m_name; }
    QString key() const override { return QStringLiteral("OrvaluneSymbol"); }
    bool isNull() override { return !renderer(m_name) && m_theme.isNull(); }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        if (!m_theme.isNull())
            return m_theme.pixmap(size, mode, state);
        return cachedPixmap(m_name, size, color(mode), mode, 1.0);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        if (!m_theme.isNull()) {
            m_theme.paint(painter, rect, Qt::AlignCenter, mode, state);
            return;
        }
        painter->drawPixmap(rect, cachedPixmap(m_name, rect.size() * dpr, color(mode), mode, dpr));
    }

private:
    QColor color(QIcon::Mode mode) const
    {
        if (m_selectedColor && (mode == QIcon::Active || mode == QIcon::Selected))
            return *m_selectedColor;
        return m_color.value_or(QGuiApplication::palette().color(QPalette::WindowText));
    }

    QString m_name;
    std::optional<QColor> m_color;
    std::optional<QColor> m_selectedColor;
    QIcon m_theme;
};

} // namespace

bool hasSymbol(const QString &name)
{
    // Asked for every symbol that is drawn; the resources do not change while the program runs.
    static QHash<QString, bool> known;
    if (const auto found = known.constFind(name); found != known.cend())
        return *found;
    const bool exists = !name.isEmpty() && !name.contains(u'/') && QFile::exists(symbolPath(name));
    known.insert(name, exists);
    return exists;
}

QStringList symbolNames()
{
    QStringList names;
    for (const QString &file : QDir(QStringLiteral(":/icons/symbols")).entryList({QStringLiteral("*.svg")}))
        names << file.chopped(4);
    return names;
}

QIcon symbolIcon(const QString &name, const QColor &color)
{
    if (!hasSymbol(name))
        return {};
    return QIcon(new SymbolIconEngine(name, color));
}

QIcon symbolIcon(const QString &name, const QColor &color, const QColor &selectedColor)
{
    if (!hasSymbol(name))
        return {};
    return QIcon(new SymbolIconEngine(name, color, {}, selectedColor));
}

QIcon symbolIcon(const QString &name)
{
    if (!hasSymbol(name))
        return {};
    QIcon theme;
    const QString standard = freedesktopName(name);
    if (!standard.isEmpty() && !QIcon::themeName().isEmpty() && QIcon::hasThemeIcon(standard))
        theme = QIcon::fromTheme(standard);
    return QIcon(new SymbolIconEngine(name, std::nullopt, theme));
}

QPixmap symbolPixmap(const QString &name, int pixelSize, const QColor &color, qreal devicePixelRatio)
{
    if (!hasSymbol(name) || pixelSize <= 0)
        return {};
    const int device = qRound(pixelSize * devicePixelRatio);
    return cachedPixmap(name, QSize(device, device), color, QIcon::Normal, devicePixelRatio);
}

} // namespace ui
