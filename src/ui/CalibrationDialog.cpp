/*
 * A dialog that measures how long each selected output device takes to be heard at a microphone,
 * and applies the resulting delays on request. The constructor fills the microphone list and wires
 * a calibration run to the controls; a click on the start button hands that run the selected
 * devices and the microphone. The run reports back through signals, which move the progress bar,
 * show a result or a problem, or note the cancellation. A result is only kept until the user
 * confirms it, and each new start discards the previous one.
 */
#include "ui/CalibrationDialog.h"

#include "audio/MultiOutputController.h"
#include "calibration/ApplyDelays.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// One decimal, with the decimal sign of the default locale: 12.34 becomes "12.3 ms", or "12,3 ms"
// in a German one.
QString milliseconds(double ms)
{
    return QLocale().toString(ms, 'f', 1) + QStringLiteral(" ms");
}

} // namespace

CalibrationDialog::CalibrationDialog(MultiOutputController &controller,
                                     std::unique_ptr<measurement::Measurement> measurement, QWidget *parent)
    : QDialog(parent),
      m_controller(controller),
      m_measurement(std::move(measurement))
{
    setWindowTitle(QStringLiteral("Einmessen"));
    setWindowModality(Qt::WindowModal);
    auto *column = new QVBoxLayout(this);

    auto *intro = new QLabel(QStringLiteral(
        "Orvalune spielt auf jedem gewählten Gerät nacheinander einen kurzen Ton und hört mit dem Mikrofon, wann er "
        "ankommt. Danach kommen alle Geräte gleichzeitig beim Mikrofon an. Stellen Sie das Mikrofon dorthin, wo Sie "
        "zuhören, und sorgen Sie für Ruhe."));
    intro->setWordWrap(true);
    column->addWidget(intro);

    auto *form = new QFormLayout;
    m_microphone = new QComboBox;
    m_microphone->setObjectName(QStringLiteral("microphoneBox"));
    form->addRow(QStringLiteral("Mikrofon"), m_microphone);
    column->addLayout(form);

    m_progressText = new QLabel;
    m_progressText->setObjectName(QStringLiteral("calibrationProgress"));
    m_progressText->setWordWrap(true);
    column->addWidget(m_progressText);
    m_progress = new QProgressBar;
    m_progress->setTextVisible(false);
    m_progress->hide();
    column->addWidget(m_progress);
    m_result = new QLabel;
    m_result->setObjectName(QStringLiteral("calibrationResult"));
    m_result->setWordWrap(true);
    // The lines hold device names; without this the label would guess the format and could render
    // a name containing markup as rich text.
    m_result->setTextFormat(Qt::PlainText);
    column->addWidget(m_result);

    auto *buttons = new QHBoxLayout;
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"));
    m_start = new QPushButton(QStringLiteral("Messen"));
    m_apply = new QPushButton(QStringLiteral("Übernehmen"));
    m_apply->setEnabled(false);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_start);
    buttons->addWidget(m_apply);
    column->addLayout(buttons);
    m_start->setDefault(true);

    // Escape also ends in reject(), so both ways cancel a running measurement before they can
    // close the dialog.
    connect(m_cancel, &QPushButton::clicked, this, &CalibrationDialog::reject);
    connect(m_start, &QPushButton::clicked, this, &CalibrationDialog::start);
    connect(m_apply, &QPushButton::clicked, this, &CalibrationDialog::apply);

    if (m_measurement) {
        // Real microphones first; a sink's monitor hears no room, but it is what a test setup or
        // a virtual device offers.
        const QString preferred = m_measurement->defaultMicrophone();
        for (const measurement::Microphone &m : m_measurement->microphones()) {
            const QString text = m.isMonitor ? QStringLiteral("%1 (Monitor)").arg(m.description) : m.description;
            // The description is what the user sees, while the server's name travels as item data,
            // because start() needs it to address the source.
            m_microphone->addItem(text, m.name);
            // The item just added is the last one, so with two entries its index is 1. If no name
            // matches the default, the first entry stays selected.
            if (m.name == preferred)
                m_microphone->setCurrentIndex(m_microphone->count() - 1);
        }
        m_run = std::make_unique<calibration::CalibrationRun>(*m_measurement);
        connect(m_run.get(), &calibration::CalibrationRun::progress, this,
                [this](const QString &text, int done, int total) {
                    m_progressText->setText(text);
                    // The range has to come first: a progress bar ignores a value outside its
                    // current range. A total of 0 would show it as busy without a measure.
                    m_progress->setRange(0, total);
                    m_progress->setValue(done);
                });
        connect(m_run.get(), &calibration::CalibrationRun::succeeded, this, &CalibrationDialog::showResult);
        connect(m_run.get(), &calibration::CalibrationRun::failed, this, &CalibrationDialog::showProblem);
        connect(m_run.get(), &calibration::CalibrationRun::cancelled, this, [this] {
            setRunning(false);
            m_progressText->setText(QStringLiteral("Abgebrochen. Die Verzögerungen bleiben, wie sie waren."));
        });
    }
    // Covers both a missing measurement and a server without sources. Disabling the start button
    // also keeps start() from using m_run when it was never created.
    if (m_microphone->count() == 0) {
        m_microphone->setEnabled(false);
        m_start->setEnabled(false);
        m_progressText->setText(QStringLiteral("Kein Mikrofon gefunden. Schließen Sie eines an und öffnen Sie "
                                               "„Einmessen“ erneut."));
    }
}

CalibrationDialog::~CalibrationDialog()
{
    // The run goes before the measurement it uses.
    m_run.reset();
}

void CalibrationDialog::start()
{
    // Read anew at each click, so a repeated measurement follows the selection as it is then.
    const QList<calibration::Member> members = calibration::selectedMembers(m_controller);
    // Cleared before the run begins, so one that fails or is cancelled leaves no older result to
    // apply.
    m_measured.clear();
    m_apply->setEnabled(false);
    m_result->clear();
    setRunning(true);
    m_run->start(members, m_microphone->currentData().toString());
}

// Called at the start and at each end of a run. The label for measuring again therefore appears
// after the first run, even a failed or cancelled one.
void CalibrationDialog::setRunning(bool running)
{
    m_progress->setVisible(running);
    m_start->setEnabled(!running);
    m_microphone->setEnabled(!running);
    m_start->setText(running ? QStringLiteral("Messen") : QStringLiteral("Erneut messen"));
}

void CalibrationDialog::showResult(const QList<calibration::Measured> &measured)
{
    setRunning(false);
    m_measured = measured;
    QStringList lines;
    // The three texts are filled in by one call, so a "%2" inside a device name stays as it is.
    // The delay is cut to whole milliseconds for display only, 12.9 showing as 12; m_measured
    // keeps the values as reported.
    for (const calibration::Measured &m : measured)
        lines << QStringLiteral("%1: Laufzeit %2, Verzögerung %3")
                     .arg(m.name, milliseconds(m.pathMs), QLocale().toString(int(m.delayMs)) + QStringLiteral(" ms"));
    m_result->setText(lines.join(QLatin1Char('\n')));
    m_progressText->setText(QStringLiteral("Gemessen. „Übernehmen“ setzt diese Verzögerungen."));
    m_apply->setEnabled(true);
    m_apply->setDefault(true);
}

// Leaves the apply button disabled, as start() set it, so after a failure only another measurement
// or closing remains.
void CalibrationDialog::showProblem(const QString &message)
{
    setRunning(false);
    m_progressText->setText(message);
}

// The measured delays reach the controller only here; closing the dialog any other way drops them.
void CalibrationDialog::apply()
{
    if (m_measured.isEmpty())
        return;
    calibration::applyDelays(m_controller, m_measured);
    accept();
}

void CalibrationDialog::reject()
{
    // The first call during a run only cancels it and keeps the dialog open, where the run's
    // cancelled signal resets the controls. A further call, with nothing running, closes it.
    if (m_run && m_run->isRunning()) {
        m_run->cancel();
        return;
    }
    QDialog::reject();
}
