#pragma once

#include "calibration/Calibration.h"
#include "ports/Measurement.h"

#include <QDialog>
#include <QList>

#include <memory>

class MultiOutputController;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

// "Einmessen": the user picks a microphone, Orvalune plays a short sweep on each selected device
// in turn and sets the delays so that all of them reach the microphone together. The measured
// values are shown first; "Übernehmen" applies them, and only then do the delays change.
//
// The output stays as it is while measuring: the sweep goes to each device directly, and
// whatever else plays meanwhile is noise that the measurement recognises and reports.
class CalibrationDialog : public QDialog {
    Q_OBJECT

public:
    // The controller must outlive the dialog.
    CalibrationDialog(MultiOutputController &controller, std::unique_ptr<measurement::Measurement> measurement,
                      QWidget *parent = nullptr);
    ~CalibrationDialog() override;

    QComboBox *microphoneBox() const { return m_microphone; }
    QPushButton *startButton() const { return m_start; }
    QPushButton *applyButton() const { return m_apply; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *progressLabel() const { return m_progressText; }
    QLabel *resultLabel() const { return m_result; }

    void reject() override;

private:
    void start();
    void showResult(const QList<calibration::Measured> &measured);
    void showProblem(const QString &message);
    void apply();
    void setRunning(bool running);

    MultiOutputController &m_controller;
    std::unique_ptr<measurement::Measurement> m_measurement;
    std::unique_ptr<calibration::CalibrationRun> m_run;
    QList<calibration::Measured> m_measured;
    QComboBox *m_microphone;
    QLabel *m_progressText;
    QProgressBar *m_progress;
    QLabel *m_result;
    QPushButton *m_start;
    QPushButton *m_apply;
    QPushButton *m_cancel;
};
