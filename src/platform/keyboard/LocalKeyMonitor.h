#pragma once

#include "ports/KeyMonitor.h"

#include <QObject>

#include <map>
#include <memory>

class QKeyEvent;

namespace keyboard {

// Key-down monitors as an application-wide Qt event filter. The filter is installed only while
// at least one monitor exists, so the application pays nothing otherwise. While any monitor
// exists, shortcuts are held back so that the monitors see every key press first; a press no
// monitor swallows then reaches the focused control as a plain key press.
class LocalKeyMonitor final : public QObject, public keys::KeyMonitor {
    Q_OBJECT

public:
    // Needs the QApplication to exist.
    explicit LocalKeyMonitor(QObject *parent = nullptr);
    ~LocalKeyMonitor() override;

    std::optional<keys::MonitorHandle> addLocalMonitorForKeyDown(Handler handler) override;
    void removeMonitor(keys::MonitorHandle handle) override;

    // The event in the monitors' terms. Without an X keyboard map (offscreen, no scan code) the
    // key position and characters come from the Qt key, as the reference layout has them.
    keys::KeyDownEvent translate(const QKeyEvent &event) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool dispatch(const QKeyEvent &event);

    struct XSymbols;
    std::map<keys::MonitorHandle, Handler> m_monitors;
    keys::MonitorHandle m_nextHandle = 1;
    std::unique_ptr<XSymbols> m_symbols;

    // Qt hands one key press to the window, then to the focused widget and its parents; the
    // monitors must see it once.
    const QEvent *m_lastPress = nullptr;
    quint64 m_lastTimestamp = 0;
};

} // namespace keyboard
