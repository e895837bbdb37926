#pragma once

class QWindow;

namespace startup {

// Raises `window` and gives it the input focus, as the answer to the user starting the program
// again. On X11 the toolkit stamps the request with the last event time it saw, which is older
// than a focus change made since by another program, so the server or the window manager would
// drop the request; this stamps it with the server's time of now. Elsewhere the toolkit's own
// request is all there is.
void bringForward(QWindow *window);

} // namespace startup
