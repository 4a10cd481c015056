/*
 * Implements the base light meter: its stored settings, its change-only setters, filter and matrix
 * selection, and the dummy reading. The constructor restores address, filter and matrix from the
 * settings, and the dummy name then fills in fixed values. Each numeric setter returns early on an
 * equal value, where NaN equals NaN; otherwise it stores the value, signals, and rebuilds the
 * display text through setText, which signals only when the text itself changed. read() writes a
 * whole dummy reading under the reading mutex and emits dataAvailable after releasing it.
 * beginRequest keeps the last two request times, and madeFor uses them to match a cancel to its
 * request.
 */
#include "instruments/Colorimeter.h"

#include "instruments/ColorimeterReading.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QRandomGenerator>
#include "common/SettingReader.h"

#include <QSettings>
#include <QTimer>

#include <cmath>

const QString Colorimeter::DummyName = QStringLiteral("dummy");
const QString Colorimeter::MissingText = QStringLiteral("missing");

namespace {

// What the dummy colorimeter shows until a real instrument is chosen.
constexpr double DummyCct = 6500.0;
constexpr double DummyDuv = 9.9654e-5;
constexpr double DummyCieX = 0.3;
constexpr double DummyCieY = 0.345678;
constexpr double DummyLuminance = 1024.0;
// Dummy readings are whole numbers from 0 to this limit, exclusive.
constexpr quint32 DummyLuminanceRange = 2000;
// setFilterAndMatrix applies its choice this long after the caller returned.
constexpr int SelectionDelayMs = 1;

// The chromaticity and Duv read-outs: four decimals, right-aligned in five places.
QString fixedFourDecimals(double value)
{
    return QStringLiteral("%1").arg(value, 5, 'f', 4);
}

// Missing (NaN) equals itself here, so that a value missing twice changes nothing.
bool sameReading(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

Colorimeter::Colorimeter(const QString& name, QObject* parent)
    : QObject(parent)
    , m_name(name)
    , m_luminanceUnits(QStringLiteral("cd/m\u00B2"))
    , m_filterList(this)
    , m_matrixList(this)
    , m_addressKey(name + QStringLiteral("/address"))
    , m_filterKey(name + QStringLiteral("/filter"))
    , m_matrixKey(name + QStringLiteral("/matrix"))
{
    // The address is applied only when one is stored, because setAddress writes its value back to
    // the settings and signals.
    const SettingReader stored;
    if (stored.contains(m_addressKey))
        setAddress(stored.value(m_addressKey, QString()));

    // The dummy's "N/A" replaces any stored address, and its fixed values fill every reading field
    // and its text.
    if (m_name == DummyName) {
        setAddress(QStringLiteral("N/A"));
        setCct(DummyCct);
        setDuv(DummyDuv);
        setCieXY(DummyCieX, DummyCieY);
        setLuminance(DummyLuminance);
    }

    // Signed: "no filter" is stored as -1, and must come back as -1 after a restart. A stored
    // number is checked only once the instrument has listed what it offers.
    m_filter = stored.value(m_filterKey, int(None));
    m_matrix = stored.value(m_matrixKey, int(None));
}

int Colorimeter::filter() const
{
    logFilterList();
    // A list of fewer than two options counts as none offered: with one entry this returns -1
    // whatever number is stored.
    return m_filterList.count() < 2 ? None : m_filter;
}

int Colorimeter::matrix() const
{
    logMatrixList();
    return m_matrixList.count() < 2 ? None : m_matrix;
}

QString Colorimeter::filterName() const
{
    const Option* option = m_filterList.find(m_filter);
    return option ? option->name() : QString();
}

QString Colorimeter::matrixName() const
{
    const Option* option = m_matrixList.find(m_matrix);
    return option ? option->name() : QString();
}

void Colorimeter::setText(QString& field, const QString& text, void (Colorimeter::*changed)())
{
    // Both the store and the signal are skipped for equal text, so a rebuilt but identical
    // read-out emits nothing.
    if (field == text)
        return;
    field = text;
    emit(this->*changed)();
}

void Colorimeter::setName(const QString& name)
{
    setText(m_name, name, &Colorimeter::nameChanged);
}

void Colorimeter::setAddress(const QString& address)
{
    QString bare = address;
    bare.remove(QStringLiteral("http://"), Qt::CaseInsensitive);
    if (bare == m_address)
        return;
    m_address = bare;
    emit addressChanged();
    QSettings().setValue(m_addressKey, m_address);
}

void Colorimeter::setCct(double cct)
{
    if (sameReading(cct, m_cct))
        return;
    m_cct = cct;
    emit cctChanged();
    // 6500 reads "6500 K"; NaN reads MissingText.
    setText(m_cctString, std::isnan(cct) ? MissingText : QStringLiteral("%1 K").arg(cct), &Colorimeter::cctStringChanged);
}

void Colorimeter::setDuv(double duv)
{
    if (sameReading(duv, m_duv))
        return;
    m_duv = duv;
    emit duvChanged();
    // The sign follows the value, the digits its rounded magnitude.
    const QString sign = duv < 0.0 ? QStringLiteral("\u2212") : QStringLiteral("+");
    // The dummy's 9.9654e-5 reads "+0.0001". A negative value rounds to its digits but keeps its
    // sign, so -0.00004 reads "−0.0000".
    setText(m_duvString, std::isnan(duv) ? MissingText : sign + fixedFourDecimals(std::abs(duv)),
            &Colorimeter::duvStringChanged);
}

void Colorimeter::setCieXY(double x, double y)
{
    // The call is skipped only when both coordinates are unchanged; otherwise both signals fire,
    // even if just one moved.
    if (sameReading(x, m_cieX) && sameReading(y, m_cieY))
        return;
    m_cieX = x;
    m_cieY = y;
    emit cieXChanged();
    emit cieYChanged();
    const bool missing = std::isnan(x) || std::isnan(y);
    setText(m_cieXYString,
            missing ? MissingText : QStringLiteral("%1, %2").arg(fixedFourDecimals(x), fixedFourDecimals(y)),
            &Colorimeter::cieXYStringChanged);
}

void Colorimeter::setLuminance(double luminance)
{
    if (sameReading(luminance, m_luminance))
        return;
    m_luminance = luminance;
    emit luminanceChanged();
    updateLuminanceString();
}

void Colorimeter::setLuminanceUnits(const QString& units)
{
    if (units == m_luminanceUnits)
        return;
    m_luminanceUnits = units;
    emit luminanceUnitsChanged();
    updateLuminanceString();
}

void Colorimeter::updateLuminanceString()
{
    // Called from both the luminance and the units setters, so the text follows either change:
    // 1024 reads "1024 cd/m²".
    setText(m_luminanceString,
            std::isnan(m_luminance) ? MissingText : QStringLiteral("%1 %2").arg(m_luminance).arg(m_luminanceUnits),
            &Colorimeter::luminanceStringChanged);
}

void Colorimeter::setTimestamp(const QString& timestamp)
{
    setText(m_timestamp, timestamp, &Colorimeter::timestampChanged);
}

void Colorimeter::updateTimestamp()
{
    QDateTime now = QDateTime::currentDateTime();
    // A fixed offset, so that the text carries it.
    now.setOffsetFromUtc(now.offsetFromUtc());
    setTimestamp(now.toString(Qt::ISODateWithMs));
}

void Colorimeter::setError(const QString& error)
{
    setText(m_error, error, &Colorimeter::errorChanged);
}

void Colorimeter::setErrorType(const ErrorType& errorType)
{
    if ((m_errorType.kind == 0) == (errorType.kind == 0))
        return;
    m_errorType = errorType;
    emit errorTypeChanged();
}

void Colorimeter::selectOption(int& stored, int number, const OptionList& list, const QString& key,
                               const char* notFoundFormat)
{
    // An unknown number is logged and replaced by None (-1). The setting is written only when the
    // stored number actually changes.
    if (!list.find(number)) {
        qDebug(notFoundFormat, number);
        number = None;
    }
    if (number == stored)
        return;
    stored = number;
    QSettings().setValue(key, stored);
}

void Colorimeter::setFilter(int filter)
{
    selectOption(m_filter, filter, m_filterList, m_filterKey,
                 "Filter #%d not found in filter list; setting no filter.");
    // These signals fire even when selectOption stored nothing new.
    emit filterChanged();
    emit filterNameChanged();
}

void Colorimeter::setMatrix(int matrix)
{
    selectOption(m_matrix, matrix, m_matrixList, m_matrixKey,
                 "Matrix #%d not found in matrix list; setting no matrix.");
    emit matrixChanged();
    emit matrixNameChanged();
}

void Colorimeter::setFilterAndMatrix(int filter, int matrix)
{
    // The comparison is against the stored numbers, so a call passing Unchanged (-2) never matches
    // them and is always scheduled.
    if (filter == m_filter && matrix == m_matrix)
        return;
    qDebug("Filter %d matrix %d", filter, matrix);
    // Applied from the event loop, through the virtual setters, so an instrument that talks to
    // hardware does so on its own thread. The one-shot timer is released once it has fired.
    QTimer::singleShot(SelectionDelayMs, this, [this, filter, matrix] {
        // "Above Unchanged" lets None (-1) through, so -1 clears a selection while -2 keeps it.
        // The matrix is set before the filter.
        if (matrix > Unchanged)
            setMatrix(matrix);
        if (filter > Unchanged)
            setFilter(filter);
    });
}

void Colorimeter::read()
{
    {
        // The stamp, luminance and timestamp are written under the lock, so a receiver copying
        // under the lock sees one whole reading.
        QMutexLocker locker(&m_mutex);
        setRequestTime(beginRequest());
        // The luminance is a whole number from 0 to 1999.
        setLuminance(QRandomGenerator::global()->generate() % DummyLuminanceRange);
        updateTimestamp();
    }
    // The signal is emitted after the lock is released.
    emit dataAvailable(this);
}

Colorimeter::RequestTime Colorimeter::beginRequest()
{
    // The previous time shifts down before the new one is taken, so the two always hold the last
    // two requests.
    m_requestBefore = m_lastRequest;
    m_lastRequest = std::chrono::steady_clock::now();
    return m_lastRequest;
}

bool Colorimeter::madeFor(RequestTime askedAt) const
{
    // With requests begun at t1 and then t3, a read asked for at t2 (t1 < t2 ≤ t3) matches. One
    // asked at t4 after t3 does not, and neither does one asked at or before t1.
    return m_lastRequest >= askedAt && m_requestBefore < askedAt;
}

void Colorimeter::lock()
{
    m_mutex.lock();
}

void Colorimeter::unlock()
{
    m_mutex.unlock();
}

void Colorimeter::logFilterList() const
{
    logOptions(m_filterList, "%s has %lld ND filter%s", "", "s");
}

void Colorimeter::logMatrixList() const
{
    logOptions(m_matrixList, "%s has %lld matri%s", "x", "ces");
}

void Colorimeter::logOptions(const OptionList& list, const char* headerFormat, const char* oneSuffix,
                             const char* manySuffix) const
{
    // Nothing is logged unless the instrument is verbose.
    if (!m_verbose)
        return;
    const qsizetype count = list.count();
    qDebug(headerFormat, qUtf8Printable(m_name), static_cast<long long>(count),
           count == 1 ? oneSuffix : manySuffix);
    for (qsizetype i = 0; i < count; ++i) {
        const Option* option = list.at(i);
        qDebug("  %p: #%d, %s", static_cast<const void*>(option), option->number(),
               qUtf8Printable(option->name()));
    }
}

QString Colorimeter::takeReading(const ColorimeterReading& reading)
{
    // The values start zeroed, and any non-empty reason from take() returns before a single field
    // is written.
    ColorimeterReading::Values values{};
    if (QString why = reading.take(values); !why.isEmpty())
        return why;
    // Each setter signals only for its own change, so the fields of a repeated reading emit
    // nothing.
    setLuminance(values.luminance);
    setCct(values.cct);
    setDuv(values.duv);
    setCieXY(values.x, values.y);
    return QString();
}
