#pragma once

#include "ports/RemoteControl.h"

#include <QObject>

#include <memory>

class AppModel;
class MultiOutputController;
namespace calibration {
class CalibrationRun;
}
namespace measurement {
class Measurement;
}

// The application model as another process reaches it: zones switched as their hot keys switch
// them, and a zone calibrated as the window calibrates it.
class RemoteCommands : public QObject, public remote::Control {
    Q_OBJECT
public:
    // The model must outlive this.
    explicit RemoteCommands(AppModel &model, QObject *parent = nullptr);
    ~RemoteCommands() override;

    QList<remote::Zone> zones() const override;
    bool active() const override;
    std::optional<QUuid> activeZone() const override;
    void switchZone(const QUuid &zone, remote::Switch how,
                    std::function<void(const std::optional<remote::Failure> &)> done) override;
    void switchOff(std::function<void()> done) override;
    std::optional<remote::Failure> calibrateZone(const QUuid &zone, const QString &microphone,
                                                 std::function<void(const remote::Calibrated &)> done) override;
    QList<remote::NetworkSpeaker> networkSpeakers() const override;
    std::optional<remote::Failure> addNetworkSpeaker(
        const QString &address, const QString &sink,
        std::function<void(const std::optional<remote::NetworkSpeaker> &, const std::optional<remote::Failure> &)> done)
        override;
    std::optional<remote::Failure> removeNetworkSpeaker(const QString &address, const QString &sink) override;
    void observe(QObject *context, std::function<void()> changed) override;

private:
    // Runs `next` at the controller's next `signal`, once.
    void once(void (MultiOutputController::*signal)(), std::function<void()> next);

    AppModel &m_model;
    // One calibration at a time.
    std::unique_ptr<measurement::Measurement> m_measurement;
    std::unique_ptr<calibration::CalibrationRun> m_calibration;
};
