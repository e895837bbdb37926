#pragma once

#include <QByteArray>

// The launcher's "starting…" feedback (freedesktop startup notification). A start that only
// hands over to the running instance shows no window of its own, so nothing would end the
// launcher's busy cursor; this ends it.
namespace startup {

// The launch's startup id, taken from the environment. Read it before the QApplication exists:
// the toolkit consumes it then.
QByteArray takeStartupId();

// Tells the desktop that the launch with `startupId` is complete. Nothing without an id or
// without an X connection.
void complete(const QByteArray &startupId);

} // namespace startup
