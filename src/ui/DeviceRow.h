#pragma once

#include "audio/AudioOutputDevice.h"

#include <QAbstractAnimation>
#include <QPointer>
#include <QWidget>

#include <functional>

class LevelMeter;
class QAbstractButton;
class QLabel;
class QSlider;

namespace ui {
class ElidedLabel;
}

// One output device in the main window: transport icon, name and kind, a level meter of the
// sound it plays while it is part of the running output, the selection mark, and while selected
// a volume and a delay slider. The row keeps no state: the window sets what it shows and decides
// what its edits do; a state or device that is the same as before changes nothing.
//
// The first line is a check box to the keyboard and to screen readers: it is named after the
// device, reports whether the device is ticked, and Space or Return tick it. A long name is
// elided in the middle, so the mark and the sliders always stay in view.
class DeviceRow : public QWidget {
    Q_OBJECT

public:
    // The window's side of the row's two-way values and callbacks.
    struct Bindings {
        std::function<void(float)> setVolume;
        std::function<void(double)> setDelayMs;
        std::function<void()> onDelayCommit;
        // The end of a volume edit (a release, a key let go, a wheel turn), as for the delay.
        std::function<void()> onVolumeCommit;
        std::function<void()> onToggle;
    };

    struct State {
        bool isSelected = false;
        bool isLocked = false;
        bool meterActive = false;
        float volume = 1.0f;
        double delayMs = 0.0;
        friend bool operator==(const State &, const State &) = default;
    };

    static constexpr int kVolumeSteps = 1000;
    static constexpr int kDelayStepMs = 5;
    static constexpr int kMaxDelayMs = 400;

    DeviceRow(const AudioOutputDevice &device, Bindings bindings, QWidget *parent = nullptr);

    const AudioOutputDevice &device() const { return m_device; }
    void setDevice(const AudioOutputDevice &device);
    const State &state() const { return m_state; }
    void setState(const State &state);
    // The peak of the sound the device plays now, 0 to 1, for the meter; it is 0 again whenever
    // the meter goes.
    void setSoundLevel(float peak);
    float soundLevel() const { return m_soundLevel; }

    // "75%" for 0.755: the product with 100 in 32-bit float, truncated.
    static QString volumeText(float volume);
    // "120 ms": truncated toward zero.
    static QString delayText(double delayMs);
    static QString transportIcon(Transport transport);

    // For tests: the meter while it is shown (also while it fades out), else null.
    LevelMeter *meter() const;
    // The opacity the row is drawn with.
    qreal drawnOpacity() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildControls();
    void showMeter(bool shown);
    void fadeMeter(double target);
    void restyle();
    void delayInteractionEnded();
    void updateAccessibleTexts();
    static bool isDimmed(const State &state);

    AudioOutputDevice m_device;
    Bindings m_bindings;
    State m_state;
    float m_soundLevel = 0.0f;

    QAbstractButton *m_firstLine;
    QLabel *m_transportIcon;
    ui::ElidedLabel *m_name;
    QLabel *m_transportLabel;
    QWidget *m_meterSlot;
    QPointer<LevelMeter> m_meter;
    bool m_meterFadingOut = false;
    QPointer<QAbstractAnimation> m_meterFade;
    QLabel *m_selectionMark;
    QWidget *m_controls = nullptr;
    QSlider *m_volumeSlider = nullptr;
    QLabel *m_volumeText = nullptr;
    QSlider *m_delaySlider = nullptr;
    QLabel *m_delayText = nullptr;
    QList<QLabel *> m_controlIcons;
};
