#pragma once

#include "audio/AudioOutputDevice.h"
#include "ports/AudioHardware.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Stateless queries against the hardware layer. Every failure becomes a neutral result.
namespace OutputDevices {

// Identifies the system's own aggregate wherever it is created or recognised.
inline const QString aggregateUID = QStringLiteral("org.orvalune.Orvalune.multioutput");
inline const QString aggregateName = QStringLiteral("Orvalune Multi-Output");

std::vector<hal::AudioObjectID> allDeviceIDs(hal::AudioHardware &hw);
QList<AudioOutputDevice> outputDevices(hal::AudioHardware &hw);
Transport transportType(hal::AudioHardware &hw, hal::AudioObjectID device);
std::vector<double> availableSampleRates(hal::AudioHardware &hw, hal::AudioObjectID device);
double commonSampleRate(hal::AudioHardware &hw, const std::vector<hal::AudioObjectID> &devices);
std::optional<float> volume(hal::AudioHardware &hw, hal::AudioObjectID device);
bool setVolume(hal::AudioHardware &hw, float value, hal::AudioObjectID device);

// Sorts in place by name: locale-aware, case-insensitive, stable.
void sortByName(QList<AudioOutputDevice> &devices);

// Extra latency in frames keyed by device UID.
using LatencyFrames = QHash<QString, double>;

QVariantMap multiOutputDescription(const QList<AudioOutputDevice> &devices, const AudioOutputDevice &master,
                                   const LatencyFrames &extraLatencyFrames);
std::optional<hal::AudioObjectID> createMultiOutput(hal::AudioHardware &hw, const QList<AudioOutputDevice> &devices,
                                                    const AudioOutputDevice &master,
                                                    const LatencyFrames &extraLatencyFrames);
// The same at the members' common rate, where the caller has worked it out already.
std::optional<hal::AudioObjectID> createMultiOutput(hal::AudioHardware &hw, const QList<AudioOutputDevice> &devices,
                                                    const AudioOutputDevice &master,
                                                    const LatencyFrames &extraLatencyFrames, double commonRate);
// The same without keeping the caller waiting for the hardware: `done` gets the new device, or
// none, on the main thread, inside this call where the hardware answers at once. A multi-output
// still listed is removed first in the same way.
using MultiOutputCreated = std::function<void(std::optional<hal::AudioObjectID>)>;
void beginMultiOutput(hal::AudioHardware &hw, const QList<AudioOutputDevice> &devices, const AudioOutputDevice &master,
                      const LatencyFrames &extraLatencyFrames, double commonRate, MultiOutputCreated done);
// What a creation's outcome comes to: the device, at the common rate, or none (logged).
std::optional<hal::AudioObjectID> createdMultiOutput(hal::AudioHardware &hw, hal::OSStatus status,
                                                     hal::AudioObjectID aggregate, double commonRate);
void destroyExistingMultiOutput(hal::AudioHardware &hw);

// Reads a string property; none on a failure status or a null string.
std::optional<QString> readString(hal::AudioHardware &hw, hal::AudioObjectID object,
                                  const hal::PropertyAddress &address);

} // namespace OutputDevices
