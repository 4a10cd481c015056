/*
 * A test colorimeter that turns the display's current drive, each channel level times its gain,
 * into a reading. Without a light it uses a linear model of cct, duv and luminance per channel;
 * with one it adds the tristimulus values of the primaries and black and derives chromaticity and
 * colour temperature. Each read may carry a fault, taken first from the script queue and otherwise
 * from the standing fault. A fault can withhold the answer, drop the colour, repeat the timestamp
 * or report an error. Values are set under the reading mutex before dataAvailable is emitted.
 */
#include "ModelColorimeter.h"

#include "display/DisplayBase.h"

#include "color/ColorTemperature.h"

#include <QMutexLocker>

ModelColorimeter::ModelColorimeter(DisplayBase* display, QObject* parent)
    : Colorimeter(QStringLiteral("model"), parent)
    , m_display(display)
{
    setLuminanceUnits(QStringLiteral("nits"));
}

ModelColorimeter::Triple ModelColorimeter::measure(const Model& model, const Triple& drive)
{
    // Each output starts at its offset and adds slope times drive, so a drive of {1, 0, 0} gives
    // cct0 + cct[0].
    Triple result{model.cct0, model.duv0, model.black};
    for (int channel = 0; channel < 3; ++channel) {
        result[0] += model.cct[channel] * drive[channel];
        result[1] += model.duv[channel] * drive[channel];
        result[2] += model.luma[channel] * drive[channel];
    }
    return result;
}

ModelColorimeter::Measured ModelColorimeter::measure(const Light& light, const Triple& drive)
{
    // Tristimulus values add up; a chromaticity with its luminance Y has X = x Y / y and
    // Z = (1 - x - y) Y / y.
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
    const auto add = [&](const Chromaticity& c, double luminance) {
        // For example, x 0.3127, y 0.329 and Y 100 give X ≈ 95.05 and Z ≈ 108.9.
        X += c.x * luminance / c.y;
        Y += luminance;
        Z += (1.0 - c.x - c.y) * luminance / c.y;
    };
    add(light.black, light.blackLuminance);
    for (std::size_t channel = 0; channel < 3; ++channel)
        add(light.primaries[channel], light.luma[channel] * drive[channel]);
    const double sum = X + Y + Z;
    // cct and duv stay Missing when colorTemperatureOf yields nothing.
    Measured measured{Y, X / sum, Y / sum, Missing, Missing};
    if (const auto temperature = Color::CIEXYZ::colorTemperatureOf(measured.x, measured.y)) {
        measured.cct = temperature->cct;
        measured.duv = temperature->duv;
    }
    return measured;
}

ModelColorimeter::Triple ModelColorimeter::drive() const
{
    return {m_display->red() * m_display->displayGainRed(), m_display->green() * m_display->displayGainGreen(),
            m_display->blue() * m_display->displayGainBlue()};
}

void ModelColorimeter::read()
{
    // The count is raised before the hook, so the first read reports 1.
    const int number = ++m_reads;
    if (m_hook)
        m_hook(number);
    const Fault fault = m_script.isEmpty() ? m_fault : m_script.takeFirst();
    // A Silent read still begins a request but sets nothing and emits nothing.
    const RequestTime sent = beginRequest();
    if (fault == Fault::Silent)
        return;
    {
        QMutexLocker locker(&readingMutex());
        setRequestTime(sent);
        if (m_light) {
            const Measured light = measure(*m_light, drive());
            setCct(light.cct);
            setDuv(light.duv);
            setCieXY(light.x, light.y);
            setLuminance(light.luminance);
        } else {
            const Triple measured = measure(m_model, drive());
            setCct(measured[0]);
            setDuv(measured[1]);
            setLuminance(measured[2]);
        }
        // Applied after measuring, so luminance is still reported.
        if (fault == Fault::NoColour) {
            setCct(Missing);
            setDuv(Missing);
        }
        if (fault != Fault::SameTimestamp) {
            // Strictly increasing, also for answers within one millisecond.
            QDateTime stamp = QDateTime::currentDateTime();
            // Two reads stamped 12:00:00.000 become .000 and .001.
            if (m_lastStamp.isValid() && stamp <= m_lastStamp)
                stamp = m_lastStamp.addMSecs(1);
            m_lastStamp = stamp;
            setTimestamp(stamp.toString(Qt::ISODateWithMs));
        }
        switch (fault) {
        case Fault::Recoverable:
            setError(QStringLiteral("model: recoverable fault"));
            setErrorType(ErrorType::failure(ErrorType::Retryable, error()));
            break;
        case Fault::Fatal:
            setError(QStringLiteral("model: fatal fault"));
            setErrorType(ErrorType::failure(ErrorType::Fatal, error()));
            break;
        // Clears any error left by an earlier faulty read.
        default:
            setError(QString());
            setErrorType(ErrorType());
            break;
        }
    }
    emit dataAvailable(this);
}
