#pragma once

#include "ui/DeviceRow.h"
#include "ui/MainView.h"

#include "FakeAudioEngine.h"
#include "FakeLevelMonitor.h"
#include "ModelRig.h"

#include <QCoreApplication>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <memory>

// A main window over simulated hardware with a USB speaker, a Bluetooth headset and an HDMI
// display, a fake tone engine that the test can still reach, and device levels the test gives.
struct WindowRig : ModelRig {
    static constexpr hal::AudioObjectID usbID = 10, headsetID = 11, hdmiID = 12;

    FakeLevelMonitor levels;
    FakeAudioEngine *engine = nullptr;
    std::unique_ptr<MainView> view;

    ~WindowRig()
    {
        view.reset();
        levels::setApplicationLevelMonitor(nullptr);
    }

    explicit WindowRig(bool withDevices = true) : ModelRig({})
    {
        levels::setApplicationLevelMonitor(&levels);
        if (withDevices) {
            hw.addOutput(usbID, QStringLiteral("usb-speaker"), QStringLiteral("USB-Lautsprecher"), hal::fourCC("usb "));
            hw.addOutput(headsetID, QStringLiteral("bt-headset"), QStringLiteral("BT-Kopfhörer"), hal::fourCC("blue"));
            hw.addOutput(hdmiID, QStringLiteral("hdmi-tv"), QStringLiteral("Fernseher"), hal::fourCC("hdmi"));
            hw.defaultOutput = hdmiID;
        }
    }

    MainView &make(const std::optional<QString> &appearance = std::nullopt)
    {
        if (appearance)
            preferences.plant(QStringLiteral("appearance"), *appearance);
        start();
        auto fake = std::make_unique<FakeAudioEngine>();
        engine = fake.get();
        view = std::make_unique<MainView>(*controller, *store, preferences, std::move(fake));
        view->resize(520, 720);
        view->show();
        settle();
        return *view;
    }

    template <typename T = QWidget>
    T *find(const QString &name) const
    {
        return view->findChild<T *>(name);
    }

    DeviceRow *row(hal::AudioObjectID id) const
    {
        for (DeviceRow *r : view->rows())
            if (r->device().id == id)
                return r;
        return nullptr;
    }

    // Devices on the hardware are ticked by what the user clicks: the first line of a row.
    void tap(hal::AudioObjectID id) const
    {
        QWidget *line = row(id)->findChild<QWidget *>(QStringLiteral("firstLine"));
        QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(line->width() / 2, line->height() / 2));
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
};

// Where the slider draws its handle for `value`, in slider coordinates.
inline QPoint handleCentre(QSlider *slider, int value)
{
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = value;
    opt.sliderValue = value;
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    opt.subControls = QStyle::SC_All;
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider).center();
}

// Presses the handle at its current value, moves it through `values` and releases it at the
// last one, the way a hand drags it.
inline void dragSlider(QSlider *slider, const QList<int> &values)
{
    QPoint at = handleCentre(slider, slider->value());
    QTest::mousePress(slider, Qt::LeftButton, {}, at);
    for (int v : values) {
        at = handleCentre(slider, v);
        QTest::mouseMove(slider, at);
    }
    QTest::mouseRelease(slider, Qt::LeftButton, {}, at);
}
