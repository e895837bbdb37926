/*
 * Turns one key press into a hot-key combination. A click on the record button starts recording
 * and hands key-down events from the monitor to capture(), which keeps waiting or stores the
 * combination and stops. After construction, setCombo() and setRecording() are the only writers of
 * their fields; both ignore an unchanged value and redraw before they emit. Clicking again, hiding
 * and destruction all end in stop(), so the key monitor is given back on every path.
 */
#include "ui/HotKeyRecorder.h"

#include "hotkeys/KeyNames.h"
#include "ui/Icons.h"
#include "ui/Styles.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QStyle>
#include <QToolButton>

namespace {

constexpr int kMinimumLabelWidth = 120;
constexpr int kHorizontalPadding = 12;
constexpr int kVerticalPadding = 6;

QFont recordFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

HotKeyRecordButton::HotKeyRecordButton(QWidget *parent) : QPushButton(parent) {}

// The minimum applies to the text alone; padding and frame come on top. With a 1 px frame, an 80
// px label counts as 120 and gives 120 + 2 * (12 + 1) = 146 px.
QSize HotKeyRecordButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    const int width = std::max(kMinimumLabelWidth, metrics.horizontalAdvance(text()));
    return {width + 2 * (kHorizontalPadding + frame), metrics.height() + 2 * (kVerticalPadding + frame)};
}

HotKeyRecorder::HotKeyRecorder(keys::KeyMonitor *monitor, std::optional<HotKeyCombo> combo, QWidget *parent)
    : QWidget(parent),
      m_monitor(monitor),
      m_combo(std::move(combo)),
      m_record(new HotKeyRecordButton(this)),
      m_clear(new QToolButton(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(m_record, 0, Qt::AlignVCenter);
    layout->addWidget(m_clear, 0, Qt::AlignVCenter);
    layout->addStretch(1);

    m_record->setObjectName(QStringLiteral("recordButton"));
    ui::glassButton(m_record);
    m_record->setFont(recordFont());
    // Return belongs to the surrounding sheet's default button.
    m_record->setAutoDefault(false);

    m_clear->setObjectName(QStringLiteral("clearButton"));
    m_clear->setAutoRaise(true);
    m_clear->setToolTip(tr("Kürzel entfernen"));
    m_clear->setAccessibleName(tr("Kürzel entfernen"));
    m_clear->setFocusPolicy(Qt::TabFocus);
    m_clear->setIconSize(QSize(16, 16));
    ui::borderlessButton(m_clear);

    connect(m_record, &QPushButton::clicked, this, [this] {
        if (m_recording)
            stop();
        else
            start();
    });
    connect(m_clear, &QToolButton::clicked, this, [this] { setCombo(std::nullopt); });

    restyle();
    redraw();
}

HotKeyRecorder::~HotKeyRecorder()
{
    // The monitor's callback captures this object, so it has to be removed before the object goes;
    // the monitor must still exist if recording is on.
    stop();
}

void HotKeyRecorder::setCombo(const std::optional<HotKeyCombo> &combo)
{
    if (combo == m_combo)
        return;
    m_combo = combo;
    redraw();
    emit comboChanged(m_combo);
}

void HotKeyRecorder::start()
{
    setRecording(true);
    // The handle check keeps a single callback installed, however often recording is started.
    if (m_monitor && !m_handle)
        m_handle =
            m_monitor->addLocalMonitorForKeyDown([this](const keys::KeyDownEvent &event) { return capture(event); });
}

void HotKeyRecorder::stop()
{
    if (m_handle) {
        const keys::MonitorHandle handle = *m_handle;
        // Cleared before the removal, so a nested stop() finds no handle and cannot remove it
        // twice.
        m_handle.reset();
        if (m_monitor)
            m_monitor->removeMonitor(handle);
    }
    setRecording(false);
}

// Returns true for every event, the rejected ones included; only a complete combination ends the
// recording.
bool HotKeyRecorder::capture(const keys::KeyDownEvent &event)
{
    const ModifierFlags flags = event.modifierFlags & ModifierFlag::deviceIndependentMask;
    if (!(flags & (ModifierFlag::control | ModifierFlag::option | ModifierFlag::command)))
        return true;
    // A key outside the reference keyboard could never be registered; keep waiting.
    if (event.keyCode == keys::unknownKeyCode)
        return true;
    HotKeyCombo combo;
    combo.keyCode = event.keyCode;
    combo.modifiers = modifierMask(flags);
    combo.display = hotKeyDisplay(flags, event.keyCode, event.charactersIgnoringModifiers);
    // Listeners of comboChanged still see isRecording() as true. Recording the same combination
    // again emits no comboChanged, yet stop() still ends the recording.
    setCombo(combo);
    stop();
    return true;
}

void HotKeyRecorder::setRecording(bool recording)
{
    if (recording == m_recording)
        return;
    m_recording = recording;
    redraw();
    emit recordingChanged(m_recording);
}

void HotKeyRecorder::redraw()
{
    // The prompt takes precedence over a stored combination, which reappears if recording ends
    // without a new one.
    if (m_recording)
        m_record->setText(tr("Taste drücken…"));
    else if (m_combo)
        m_record->setText(m_combo->displayText());
    else
        m_record->setText(tr("Kein Kürzel"));
    m_record->updateGeometry();
    m_clear->setVisible(m_combo.has_value());
}

void HotKeyRecorder::restyle()
{
    // The icon carries a fixed colour, so a palette change needs a new icon, not just a repaint.
    m_clear->setIcon(ui::symbolIcon(QStringLiteral("xmark.circle.fill"), ui::secondaryColor(palette())));
}

void HotKeyRecorder::hideEvent(QHideEvent *event)
{
    stop();
    QWidget::hideEvent(event);
}

void HotKeyRecorder::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}
