/*
 * Turns the controller's selected devices into members for a calibration run and writes the
 * measured delays back into it.
 */
#include "calibration/ApplyDelays.h"

#include "audio/MultiOutputController.h"

namespace calibration {

QList<Member> selectedMembers(const MultiOutputController &controller)
{
    QList<Member> members;
    // The UID becomes the member's sink, the target that the measurement plays to.
    for (const AudioOutputDevice &device : controller.selectedDevices())
        members.append({device.id, device.uid, device.name});
    return members;
}

void applyDelays(MultiOutputController &controller, const QList<Measured> &measured)
{
    for (const Measured &m : measured) {
        controller.setDelayMs(m.id, m.delayMs);
        controller.commitDelay(m.id);
    }
    if (controller.isActive())
        controller.rebuildAggregate();
}

} // namespace calibration
