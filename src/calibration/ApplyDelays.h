#pragma once

#include "calibration/Calibration.h"

#include <QList>

class MultiOutputController;

namespace calibration {

// The members of a run from the controller's selection, in its device order.
QList<Member> selectedMembers(const MultiOutputController &controller);

// Gives each measured device its delay as the end of a slider drag does, so the delays are kept
// for later runs, then rebuilds a running output once for all of them.
void applyDelays(MultiOutputController &controller, const QList<Measured> &measured);

} // namespace calibration
