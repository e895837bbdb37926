#pragma once

#include <QString>

namespace startup {

// Why no window can be shown in this session, as one German line for the user; empty when the
// display the toolkit will use can be opened. Call it before the QApplication exists: without a
// display the toolkit aborts with a message of its own. A platform chosen in QT_QPA_PLATFORM
// that needs no display server (offscreen, for example) is taken as it is.
QString displayProblem();

} // namespace startup
