#pragma once

#include "ports/KeyMonitor.h"
#include "zones/HotKeyCombo.h"

#include <QPushButton>
#include <QWidget>

#include <optional>

class QToolButton;

// The record button of the recorder: a bordered button whose monospaced label keeps at least
// 120 px of width and 12/6 px of padding around its text.
class HotKeyRecordButton : public QPushButton {
    Q_OBJECT
public:
    explicit HotKeyRecordButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// Captures a key combination: a click on the record button waits for the next key press with
// command, option or control, which becomes the combination; the clear button removes it. It
// edits the combination its owner holds and neither stores nor registers anything.
class HotKeyRecorder : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool recording READ isRecording NOTIFY recordingChanged)

public:
    // The monitor is not owned; without one nothing can be captured.
    HotKeyRecorder(keys::KeyMonitor *monitor, std::optional<HotKeyCombo> combo, QWidget *parent = nullptr);
    ~HotKeyRecorder() override;

    const std::optional<HotKeyCombo> &combo() const { return m_combo; }
    // Notifies only when the value changes.
    void setCombo(const std::optional<HotKeyCombo> &combo);
    bool isRecording() const { return m_recording; }

    QPushButton *recordButton() const { return m_record; }
    QToolButton *clearButton() const { return m_clear; }

signals:
    void comboChanged(const std::optional<HotKeyCombo> &combo);
    void recordingChanged(bool recording);

protected:
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void start();
    void stop();
    bool capture(const keys::KeyDownEvent &event);
    void setRecording(bool recording);
    void redraw();
    void restyle();

    keys::KeyMonitor *m_monitor;
    std::optional<HotKeyCombo> m_combo;
    bool m_recording = false;
    std::optional<keys::MonitorHandle> m_handle;

    HotKeyRecordButton *m_record;
    QToolButton *m_clear;
};
