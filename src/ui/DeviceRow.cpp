#include "ui/DeviceRow.h"

#include "ui/Icons.h"
#include "ui/LevelMeter.h"
#include "ui/Styles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kMeterFadeMs = 180;

// The row's sliders. A wheel turned over a slider the user has not picked scrolls the device
// list instead of changing a volume or delay by accident. The slider also says when the user is
// done with it: at the mouse release that ends a press, at the release of a key that moved it,
// and after each wheel step that moved it.
class RowSlider : public QSlider {
    Q_OBJECT
public:
    explicit RowSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) { setFocusPolicy(Qt::StrongFocus); }

signals:
    void interactionEnded();

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        QSlider::mousePressEvent(event);
        m_mouseDown = true;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QSlider::mouseReleaseEvent(event);
        if (m_mouseDown && event->buttons() == Qt::NoButton) {
            m_mouseDown = false;
            emit interactionEnded();
        }
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        const int before = value();
        QSlider::keyPressEvent(event);
        m_keyMoved = m_keyMoved || value() != before;
    }
    void keyReleaseEvent(QKeyEvent *event) override
    {
        QSlider::keyReleaseEvent(event);
        if (!event->isAutoRepeat() && m_keyMoved) {
            m_keyMoved = false;
            emit interactionEnded();
        }
    }
    void wheelEvent(QWheelEvent *event) override
    {
        if (!hasFocus()) {
            event->ignore();
            return;
        }
        const int before = value();
        QSlider::wheelEvent(event);
        if (value() != before && !m_mouseDown)
            emit interactionEnded();
    }

private:
    bool m_mouseDown = false;
    bool m_keyMoved = false;
};

// The first line of the row: a check box whose state the window decides. A click, Space or
// Return asks the window to tick or untick; the button never changes its own state.
class RowToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit RowToggle(QWidget *parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        // Reached with Tab; a click ticks the row without leaving the focus on it.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent *) override {} // the row draws the background and the ring
    void nextCheckState() override {}
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
};

// A label that can be painted fainter without an offscreen pass: the text or pixmap is drawn as
// QLabel draws plain text and pixmaps, at the opacity given.
class FadingLabel : public QLabel {
public:
    using QLabel::QLabel;

    void setOpacity(qreal opacity)
    {
        if (opacity == m_opacity)
            return;
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (m_opacity >= 1.0) {
            QLabel::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setOpacity(m_opacity);
        const int align = int(QStyle::visualAlignment(layoutDirection(), alignment()));
        if (const QPixmap shown = pixmap(); !shown.isNull())
            style()->drawItemPixmap(&painter, contentsRect(), align, shown);
        else
            style()->drawItemText(&painter, contentsRect(), align, palette(), isEnabled(), text(), foregroundRole());
    }

private:
    qreal m_opacity = 1.0;
};

QLabel *iconLabel(QWidget *parent, int frameWidth)
{
    auto *label = new FadingLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    if (frameWidth > 0)
        label->setFixedWidth(frameWidth);
    return label;
}

void setSymbol(QLabel *label, const QString &name, int pixelSize, const QColor &color)
{
    // The pixmap is shared with every row that shows the same symbol; the same one again is no
    // change, and setting it anyway would ask the row's layout to measure it again.
    const QPixmap pixmap = ui::symbolPixmap(name, pixelSize, color, label->devicePixelRatioF());
    if (label->pixmap().cacheKey() != pixmap.cacheKey())
        label->setPixmap(pixmap);
    if (label->property("symbol").toString() != name)
        label->setProperty("symbol", name);
}

// A locked row that is not part of the output is drawn at this opacity: each part of its first
// line paints itself that much fainter. The parts do not overlap, so this looks the same as
// fading the whole line, and it costs no offscreen pass.
constexpr qreal kDimmedOpacity = 0.4;

} // namespace

DeviceRow::DeviceRow(const AudioOutputDevice &device, Bindings bindings, QWidget *parent)
    : QWidget(parent),
      m_device(device),
      m_bindings(std::move(bindings)),
      m_firstLine(new RowToggle(this)),
      m_transportIcon(iconLabel(m_firstLine, 22)),
      m_name(new ui::ElidedLabel(m_firstLine)),
      m_transportLabel(new FadingLabel(m_firstLine)),
      m_meterSlot(new QWidget(m_firstLine)),
      m_selectionMark(iconLabel(m_firstLine, 0))
{
    setObjectName(QStringLiteral("deviceRow"));
    // Always as tall as its content: a list that is being laid out anew moves its rows rather
    // than squeezing and stretching each of them on the way.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_firstLine->setObjectName(QStringLiteral("firstLine"));
    m_transportIcon->setObjectName(QStringLiteral("transportIcon"));
    m_name->setObjectName(QStringLiteral("deviceName"));
    m_transportLabel->setObjectName(QStringLiteral("transportLabel"));
    m_selectionMark->setObjectName(QStringLiteral("selectionMark"));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 9, 12, 9);
    column->setSpacing(8);
    column->addWidget(m_firstLine);

    auto *line = new QHBoxLayout(m_firstLine);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(m_transportIcon);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    names->setContentsMargins(0, 0, 0, 0);
    names->addWidget(m_name);
    names->addWidget(m_transportLabel);
    line->addLayout(names);
    line->addStretch(1);
    auto *meterLayout = new QHBoxLayout(m_meterSlot);
    meterLayout->setContentsMargins(0, 0, 4, 0);
    meterLayout->setSpacing(0);
    line->addWidget(m_meterSlot);
    m_meterSlot->hide();
    line->addWidget(m_selectionMark);

    m_name->setFont(ui::systemFont(14));
    // The name is the server's description, which the device's owner or anyone announcing a
    // network receiver chooses: plain text (ElidedLabel), cut to a sane length.
    m_transportLabel->setFont(ui::captionFont());
    ui::setTextColor(m_transportLabel, &ui::secondaryColor);
    m_firstLine->setCursor(Qt::PointingHandCursor);
    connect(m_firstLine, &QAbstractButton::clicked, this, [this] {
        if (!m_state.isLocked && m_bindings.onToggle)
            m_bindings.onToggle();
    });
    // A screen reader's toggle action sets the check state without a click; the window decides
    // it, so the state goes back and the window is asked as for a click.
    connect(m_firstLine, &QAbstractButton::toggled, this, [this](bool checked) {
        if (checked == m_state.isSelected)
            return;
        m_firstLine->setChecked(m_state.isSelected);
        if (!m_state.isLocked && m_bindings.onToggle)
            m_bindings.onToggle();
    });
    // The ring around the row, or around a slider, follows the focus.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        if ((old && isAncestorOf(old)) || (now && isAncestorOf(now)))
            update();
    });

    setDevice(device);
}

void DeviceRow::setDevice(const AudioOutputDevice &device)
{
    m_device = device;
    m_name->setName(device.name);
    m_transportLabel->setText(label(device.transport));
    updateAccessibleTexts();
    restyle();
}

void DeviceRow::updateAccessibleTexts()
{
    // Each change is told to a running screen reader; a slider's drag must not repeat its name.
    const auto name = [](QWidget *widget, const QString &text) {
        if (widget->accessibleName() != text)
            widget->setAccessibleName(text);
    };
    const auto description = [](QWidget *widget, const QString &text) {
        if (widget->accessibleDescription() != text)
            widget->setAccessibleDescription(text);
    };
    const QString device = ui::displayName(m_device.name);
    name(m_firstLine, device);
    description(m_firstLine, label(m_device.transport));
    if (!m_controls)
        return;
    // Named after the device, so that each row's sliders can be told from the others'.
    name(m_volumeSlider, tr("Lautstärke: %1").arg(device));
    description(m_volumeSlider, volumeText(m_state.volume));
    name(m_delaySlider, tr("Verzögerung: %1").arg(device));
    description(m_delaySlider, delayText(m_state.delayMs));
}

void DeviceRow::buildControls()
{
    m_controls = new QWidget(this);
    m_controls->setObjectName(QStringLiteral("controls"));
    auto *block = new QVBoxLayout(m_controls);
    block->setContentsMargins(34, 0, 0, 0);
    block->setSpacing(6);

    auto makeText = [this](const QString &name) {
        auto *text = new QLabel(m_controls);
        text->setObjectName(name);
        text->setFont(ui::monospacedDigitFont(ui::textsize::caption));
        text->setFixedWidth(44);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        ui::setTextColor(text, &ui::secondaryColor);
        return text;
    };
    auto makeIcon = [this](int frameWidth) {
        QLabel *icon = iconLabel(m_controls, frameWidth);
        m_controlIcons << icon;
        return icon;
    };

    auto *volumeLine = new QHBoxLayout;
    volumeLine->setSpacing(8);
    QLabel *quiet = makeIcon(14);
    quiet->setProperty("symbol", QStringLiteral("speaker.fill"));
    auto *volume = new RowSlider(m_controls);
    m_volumeSlider = volume;
    m_volumeSlider->setObjectName(QStringLiteral("volumeSlider"));
    m_volumeSlider->setRange(0, kVolumeSteps);
    m_volumeSlider->setSingleStep(10);
    m_volumeSlider->setPageStep(100);
    QLabel *loud = makeIcon(0);
    loud->setProperty("symbol", QStringLiteral("speaker.wave.2.fill"));
    m_volumeText = makeText(QStringLiteral("volumeText"));
    volumeLine->addWidget(quiet);
    volumeLine->addWidget(m_volumeSlider, 1);
    volumeLine->addWidget(loud);
    volumeLine->addWidget(m_volumeText);
    block->addLayout(volumeLine);

    auto *delayLine = new QHBoxLayout;
    delayLine->setSpacing(8);
    QLabel *timer = makeIcon(14);
    timer->setProperty("symbol", QStringLiteral("timer"));
    auto *delay = new RowSlider(m_controls);
    m_delaySlider = delay;
    m_delaySlider->setObjectName(QStringLiteral("delaySlider"));
    // One slider step is 5 ms, so every position is a multiple of 5.
    m_delaySlider->setRange(0, kMaxDelayMs / kDelayStepMs);
    m_delaySlider->setSingleStep(1);
    m_delaySlider->setPageStep(10);
    m_delayText = makeText(QStringLiteral("delayText"));
    delayLine->addWidget(timer);
    delayLine->addWidget(m_delaySlider, 1);
    delayLine->addWidget(m_delayText);
    block->addLayout(delayLine);

    static_cast<QVBoxLayout *>(layout())->addWidget(m_controls);

    // Programmatic updates block the sliders' signals, so these only see the user's edits.
    connect(m_volumeSlider, &QSlider::valueChanged, this, [this](int value) {
        if (m_bindings.setVolume)
            m_bindings.setVolume(float(value) / float(kVolumeSteps));
    });
    connect(m_delaySlider, &QSlider::valueChanged, this, [this](int value) {
        if (m_bindings.setDelayMs)
            m_bindings.setDelayMs(double(value * kDelayStepMs));
    });
    connect(delay, &RowSlider::interactionEnded, this, &DeviceRow::delayInteractionEnded);
    connect(volume, &RowSlider::interactionEnded, this, [this] {
        if (m_bindings.onVolumeCommit)
            m_bindings.onVolumeCommit();
    });
    quiet->setAccessibleName(tr("Leise"));
    loud->setAccessibleName(tr("Laut"));
    timer->setAccessibleName(tr("Verzögerung"));
    restyle();
}

void DeviceRow::delayInteractionEnded()
{
    if (m_bindings.onDelayCommit)
        m_bindings.onDelayCommit();
}

void DeviceRow::setState(const State &state)
{
    if (state == m_state)
        return;
    const State old = m_state;
    m_state = state;

    if (state.isSelected && !m_controls)
        buildControls();
    if (m_controls) {
        m_controls->setVisible(state.isSelected);
        // The hand on the slider wins over the echo of its own edits.
        if (!m_volumeSlider->isSliderDown()) {
            const float clamped = std::isfinite(state.volume) ? std::clamp(state.volume, 0.0f, 1.0f) : 0.0f;
            const QSignalBlocker block(m_volumeSlider);
            m_volumeSlider->setValue(qRound(clamped * kVolumeSteps));
        }
        if (!m_delaySlider->isSliderDown()) {
            const double ms = std::isfinite(state.delayMs) ? std::clamp(state.delayMs, 0.0, double(kMaxDelayMs)) : 0.0;
            const QSignalBlocker block(m_delaySlider);
            m_delaySlider->setValue(qRound(ms / kDelayStepMs));
        }
        m_volumeText->setText(volumeText(state.volume));
        m_delayText->setText(delayText(state.delayMs));
    }
    {
        const QSignalBlocker block(m_firstLine);
        m_firstLine->setChecked(state.isSelected);
    }
    updateAccessibleTexts();

    showMeter(state.meterActive);

    if (old.isLocked != state.isLocked)
        m_firstLine->setCursor(state.isLocked ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (old.isSelected != state.isSelected || isDimmed(old) != isDimmed(state)) {
        // Only an unselected row is dimmed, and it has no background and no sliders: dimming
        // its first line dims all that is drawn, except the focus ring, which stays plain to see.
        const qreal opacity = drawnOpacity();
        m_name->setOpacity(opacity);
        for (QLabel *label : {m_transportIcon, m_transportLabel, m_selectionMark})
            static_cast<FadingLabel *>(label)->setOpacity(opacity);
        if (old.isSelected != state.isSelected)
            restyle();
    }
    // The background and the rings are the row's own drawing; the rest redraws itself.
    if (old.isSelected != state.isSelected)
        update();
}

void DeviceRow::setSoundLevel(float peak)
{
    m_soundLevel = std::isfinite(peak) ? std::clamp(peak, 0.0f, 1.0f) : 0.0f;
    if (m_meter && !m_meterFadingOut)
        m_meter->setLevel(double(m_soundLevel));
}

void DeviceRow::showMeter(bool shown)
{
    if (shown) {
        if (!m_meter) {
            m_meter = new LevelMeter(double(m_soundLevel), true, 5, 16, m_meterSlot);
            m_meter->setOpacity(0.0);
            m_meterSlot->layout()->addWidget(m_meter);
            m_meterSlot->show();
            m_meterFadingOut = false;
            fadeMeter(1.0);
        } else if (m_meterFadingOut) {
            m_meterFadingOut = false;
            m_meter->setLevel(double(m_soundLevel));
            fadeMeter(1.0);
        }
    } else {
        m_soundLevel = 0.0f;
        if (m_meter && !m_meterFadingOut) {
            m_meterFadingOut = true;
            fadeMeter(0.0);
        }
    }
}

void DeviceRow::fadeMeter(double target)
{
    if (m_meterFade)
        m_meterFade->stop();
    auto *fade = new QPropertyAnimation(m_meter, "opacity", this);
    fade->setDuration(kMeterFadeMs);
    fade->setEndValue(target);
    connect(fade, &QPropertyAnimation::finished, this, [this, meter = m_meter.data()] {
        if (meter != m_meter || !m_meterFadingOut)
            return;
        m_meter->hide();
        m_meter->deleteLater();
        m_meter = nullptr;
        m_meterFadingOut = false;
        m_meterSlot->hide();
    });
    m_meterFade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

LevelMeter *DeviceRow::meter() const
{
    return m_meterFadingOut ? nullptr : m_meter.data();
}

bool DeviceRow::isDimmed(const State &state)
{
    return state.isLocked && !state.isSelected;
}

qreal DeviceRow::drawnOpacity() const
{
    return isDimmed(m_state) ? kDimmedOpacity : 1.0;
}

void DeviceRow::restyle()
{
    const QPalette &pal = palette();
    const QColor secondary = ui::secondaryColor(pal);
    setSymbol(m_transportIcon, transportIcon(m_device.transport), 16, secondary);
    if (m_state.isSelected)
        setSymbol(m_selectionMark, QStringLiteral("checkmark.circle.fill"), 18, ui::accentColor(pal));
    else
        setSymbol(m_selectionMark, QStringLiteral("circle"), 18, ui::withAlpha(secondary, 0.4));
    for (QLabel *icon : std::as_const(m_controlIcons))
        setSymbol(icon, icon->property("symbol").toString(), ui::textsize::caption2, secondary);
}

void DeviceRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_state.isSelected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::withAlpha(ui::accentColor(palette()), 0.10));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    if (ui::showsFocus(m_firstLine)) {
        ui::paintFocusRing(painter, QRectF(rect()), 8, palette());
    } else if (m_controls) {
        // A slider's ring lies in the spacing around it.
        for (QSlider *slider : {m_volumeSlider, m_delaySlider}) {
            if (!ui::showsFocus(slider))
                continue;
            const QRectF around =
                QRectF(QRect(slider->mapTo(this, QPoint(0, 0)), slider->size())).adjusted(-3, -3, 3, 3);
            ui::paintFocusRing(painter, around, around.height() / 2, palette());
        }
    }
}

void DeviceRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

QString DeviceRow::volumeText(float volume)
{
    const float percent = volume * 100.0f;
    if (!std::isfinite(percent))
        return QStringLiteral("0%");
    const float limited = std::clamp(percent, float(std::numeric_limits<int>::min()), 2147483520.0f);
    return QString::number(int(std::trunc(limited))) + QLatin1Char('%');
}

QString DeviceRow::delayText(double delayMs)
{
    if (!std::isfinite(delayMs))
        return QStringLiteral("0 ms");
    const double limited =
        std::clamp(delayMs, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()));
    return QString::number(int(std::trunc(limited))) + QStringLiteral(" ms");
}

QString DeviceRow::transportIcon(Transport transport)
{
    switch (transport) {
    case Transport::bluetooth:
        return QStringLiteral("wave.3.right");
    case Transport::usb:
        return QStringLiteral("cable.connector");
    case Transport::builtIn:
        return QStringLiteral("laptopcomputer");
    case Transport::hdmi:
    case Transport::displayPort:
        return QStringLiteral("display");
    case Transport::airPlay:
        return QStringLiteral("airplayaudio");
    case Transport::thunderbolt:
        return QStringLiteral("bolt.horizontal");
    case Transport::aggregate:
        return QStringLiteral("rectangle.3.group");
    case Transport::virtual_:
        return QStringLiteral("waveform");
    case Transport::network:
        return QStringLiteral("hifispeaker.and.network");
    case Transport::other:
        return QStringLiteral("hifispeaker");
    }
    return QStringLiteral("hifispeaker");
}

#include "DeviceRow.moc"
