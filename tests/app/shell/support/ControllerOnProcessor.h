#pragma once

#include "support/ControllerFixture.h"
#include "support/DisplayInUse.h"
#include "support/ModelColorimeter.h"
#include "support/ProcessorSimulator.h"
#include "support/StatefulProcessor.h"

#include "display/Kestra.h"
#include "engine/CalibrationPoint.h"
#include "engine/Calibrator.h"
#include "shell/CalibrationFile.h"
#include "shell/CorrectionCurves.h"

#include <QDir>
#include <QList>
#include <QSettings>
#include <QString>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

// The controller, built as the program builds it, in front of a loopback processor that keeps
// what it is sent, reads it back and fails on purpose (StatefulProcessor), with the dummy camera
// reading the LDMs through a known response.
class ControllerProcessor : public ControllerFixture
{
protected:
    static constexpr double TargetRed = 110.0;
    static constexpr double TargetGreen = 120.0;
    static constexpr double TargetBlue = 100.0;
    static constexpr double Near = 1e-9;
    // What a failed balance run says the operator can do.
    static inline const QString FailedRunNextSteps = QStringLiteral(
        "The wall may hold part of the run's gains: check the processor, then run again, or use Reset All LDMs "
        "(right-click the wall).");

    // The canned status with the targets the model colorimeter can meet (6500 K, Duv 0, a peak of
    // 10000 nits) and the processor gamma an sRGB correction needs.
    static std::string statusForCorrections()
    {
        std::string status = ProcessorSimulator::status();
        const std::pair<std::string, std::string> changes[] = {{"\"cct\": 5600", "\"cct\": 6500"},
                                                               {"\"cctDuv\": 0.001", "\"cctDuv\": 0"},
                                                               {"\"gamma\": 2.2", "\"gamma\": 2.4"},
                                                               {"\"lumaMax\": 1000", "\"lumaMax\": 10000"}};
        for (const auto& [from, to] : changes)
            status.replace(status.find(from), from.size(), to);
        return status;
    }

    void SetUp() override
    {
        ControllerFixture::SetUp();
        simulator.requireDigest();
    }

    void TearDown() override
    {
        inUse.reset();
        destroy();
        colorimeter.reset();
        processor.reset();
        ControllerFixture::TearDown();
    }

    // The controller, in front of a processor that keeps what it is sent: two tiles of 2 x 1
    // LDMs, zero gains, the canned status.
    Velotrimmer& buildOnProcessor(const std::string& status = ProcessorSimulator::status())
    {
        processor = std::make_unique<StatefulProcessor>(simulator, ProcessorSimulator::meshTiles(2, 40, 20, 2, 1), status);
        QSettings().setValue("camera", true); // the dummy camera: LDMs read through the model
        Velotrimmer& velotrimmer = build();
        velotrimmer.setColorimeter(velotrimmer.dummyColorimeter());
        Kestra& kestra = *velotrimmer.kestra();
        kestra.setUsername(QStringLiteral("admin"));
        kestra.setPassword(QStringLiteral("secret"));
        kestra.setAddress(QString::fromStdString(simulator.address()));
        EXPECT_TRUE(kestra.readStatus().ok());
        EXPECT_TRUE(kestra.fetchOutputConfig().ok());
        inUse = std::make_unique<DisplayInUse>(velotrimmer, kestra);
        return velotrimmer;
    }

    Kestra& kestra() { return *controller().kestra(); }

    // A balance run's engine pauses, short, and its bound on untaken gains.
    void quickUniformityTiming(uint retryPauseMs, uint untakenLimitMs)
    {
        quickEngineTiming();
        skipReadDelays();
        Calibrator* calibrator = controller().calibrator();
        QMetaObject::invokeMethod(
            calibrator,
            [calibrator, retryPauseMs, untakenLimitMs] {
                Calibrator::Timing timing = calibrator->timing();
                timing.ldmRetryPauseMs = retryPauseMs;
                timing.gainsUntakenLimitMs = untakenLimitMs;
                calibrator->setTiming(timing);
            },
            Qt::BlockingQueuedConnection);
    }

    // Balance mode, the targets, and the dummy camera's readings through a known response.
    void prepareBalance()
    {
        Velotrimmer& velotrimmer = controller();
        velotrimmer.setMode(Velotrimmer::Balance);
        velotrimmer.setBalanceTargetRed(TargetRed);
        velotrimmer.setBalanceTargetGreen(TargetGreen);
        velotrimmer.setBalanceTargetBlue(TargetBlue);
        observeThroughModel(&kestra());
    }

    // A linearity correction of four steps, measured through the model colorimeter reading the
    // processor's driver, against the processor's own targets (8 % of its peak).
    void prepareLinearity()
    {
        Velotrimmer& velotrimmer = controller();
        colorimeter = std::make_unique<ModelColorimeter>(&kestra());
        velotrimmer.setColorimeter(colorimeter.get());
        velotrimmer.setSteps(4);
        velotrimmer.setReadCount(1);
        velotrimmer.setStepSpacing(1.0);
        skipReadDelays();
        quickEngineTiming();
        kestra().setPercentBrightness(8.0);
    }

    // A correction file of five points in the folder, with these display gains; the exponent
    // shapes its curves.
    static QString writeCorrection(const QString& folder, const QString& name, const std::array<double, 3>& gains,
                                   double exponent = 2.0)
    {
        QList<CalibrationPoint> correction;
        for (int i = 0; i < 5; ++i) {
            CalibrationPoint point;
            point.red = point.green = point.blue = std::pow(i / 4.0, exponent);
            point.redDisplayGain = gains[0];
            point.greenDisplayGain = gains[1];
            point.blueDisplayGain = gains[2];
            correction.append(point);
        }
        EXPECT_TRUE(CorrectionCurves::build(correction, 2.0));
        const QString path = QDir(folder).filePath(name);
        EXPECT_EQ(CalibrationFile::write(path, correction).error, QString());
        return path;
    }

    bool runEnds(int limitMs = 120000)
    {
        return waitUntil([this] { return !controller().running() && controller().status() != 0; }, limitMs);
    }

    // Every LDM's gains as the processor holds them equal the program's.
    void expectProcessorHoldsTheWall()
    {
        for (uint n = 1; n <= kestra().ldmCount(); ++n) {
            const Macropixel& ldm = kestra().ldm(n);
            const auto held = processor->ldmGains(ldm.name.toStdString(), std::to_string(ldm.indexInTile));
            EXPECT_NEAR(held[0], ldm.redGain, Near) << "LDM " << n;
            EXPECT_NEAR(held[1], ldm.greenGain, Near) << "LDM " << n;
            EXPECT_NEAR(held[2], ldm.blueGain, Near) << "LDM " << n;
            EXPECT_NEAR(held[3], ldm.intensityGain, Near) << "LDM " << n;
        }
    }

    ProcessorSimulator simulator;
    std::unique_ptr<StatefulProcessor> processor;
    std::unique_ptr<ModelColorimeter> colorimeter;
    std::unique_ptr<DisplayInUse> inUse;
};

