#pragma once

#include "engine/Calibrator.h"
#include "instruments/Colorimeter.h"

#include <QObject>

// The engine asking a meter for readings as a run does: the calibrator, given no task of its own,
// has the meter read whenever it takes a reading and takes what the meter answers. It waits
// readingTimeoutMs for each answer and, after a failure it can recover from, recoverablePauseMs
// before it asks again.
inline void askForReadings(Calibrator& calibrator, Colorimeter& meter, uint readingTimeoutMs,
                           uint recoverablePauseMs = Calibrator::Timing().recoverableReadingPauseMs)
{
    calibrator.setTask(Calibrator::Nothing);
    Calibrator::Timing timing;
    timing.readingTimeoutMs = readingTimeoutMs;
    timing.recoverableReadingPauseMs = recoverablePauseMs;
    calibrator.setTiming(timing);
    QObject::connect(&calibrator, &Calibrator::takeReading, &meter, &Colorimeter::read);
    QObject::connect(&meter, &Colorimeter::dataAvailable, &calibrator, &Calibrator::readColorimeterData);
}
