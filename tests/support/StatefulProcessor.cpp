#include "support/StatefulProcessor.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <cmath>
#include <utility>

namespace {

constexpr const char* kDataPath = "/api/v1/data";
constexpr const char* kTilePrefix = "/api/v1/tile/";

QJsonObject parsed(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Merges patch into held as the processor applies an update: objects member by member, other
// values replaced. Under "receivers" and under a receiver's "ldms" only the members it has take
// part: the processor creates no receiver and no LDM because it was sent one.
void merge(QJsonObject& held, const QJsonObject& patch, bool existingOnly)
{
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (existingOnly && !held.contains(it.key()))
            continue;
        const QJsonValue mine = held.value(it.key());
        if (it.value().isObject() && mine.isObject()) {
            QJsonObject inner = mine.toObject();
            merge(inner, it.value().toObject(),
                  it.key() == QLatin1String("receivers") || it.key() == QLatin1String("ldms"));
            held.insert(it.key(), inner);
        } else {
            held.insert(it.key(), it.value());
        }
    }
}

QJsonValue at(const QJsonObject& object, std::initializer_list<const char*> path)
{
    QJsonValue value = object;
    for (const char* key : path)
        value = value.toObject().value(QLatin1String(key));
    return value;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

QStringList itemPath(const QString& item)
{
    return item.split(QLatin1Char('.'));
}

// Copies the value at path of from into to, creating the objects on its way; nothing when from
// lacks it.
void copyItem(const QJsonObject& from, QJsonObject& to, const QStringList& path, qsizetype depth = 0)
{
    const QString& key = path.at(depth);
    if (!from.contains(key))
        return;
    if (depth + 1 == path.size()) {
        to.insert(key, from.value(key));
        return;
    }
    if (!from.value(key).isObject())
        return;
    QJsonObject inner = to.value(key).toObject();
    copyItem(from.value(key).toObject(), inner, path, depth + 1);
    if (!inner.isEmpty())
        to.insert(key, inner);
}

void removeItem(QJsonObject& object, const QStringList& path, qsizetype depth = 0)
{
    const QString& key = path.at(depth);
    if (depth + 1 == path.size()) {
        object.remove(key);
        return;
    }
    if (!object.value(key).isObject())
        return;
    QJsonObject inner = object.value(key).toObject();
    removeItem(inner, path, depth + 1);
    object.insert(key, inner);
}

// What a GET of the data answers: the items its query names, or everything without a query.
QJsonObject itemsAsked(const QJsonObject& held, const std::string& target)
{
    const std::size_t query = target.find('?');
    if (query == std::string::npos)
        return held;
    QJsonObject answer;
    for (const QString& item : QString::fromStdString(target.substr(query + 1)).split(QLatin1Char('&'), Qt::SkipEmptyParts))
        copyItem(held, answer, itemPath(item));
    return answer;
}

} // namespace

StatefulProcessor::StatefulProcessor(ProcessorSimulator& simulator, const std::string& layout,
                                     const std::string& status)
    : m_simulator(simulator)
{
    m_initial = parsed(layout);
    merge(m_initial, parsed(status), false);
    m_held = m_initial;
    m_simulator.setHandler([this](const Request& request) { return answer(request); });
}

StatefulProcessor::~StatefulProcessor()
{
    m_simulator.setHandler({});
}

bool StatefulProcessor::gainsUpdate(const Request& request)
{
    return request.method == "PATCH" && request.target == kDataPath
           && parsed(request.body).value(QLatin1String("dev")).toObject().contains(QLatin1String("receivers"));
}

bool StatefulProcessor::displayUpdate(const Request& request)
{
    return request.method == "PATCH" && request.target == kDataPath
           && parsed(request.body).value(QLatin1String("dev")).toObject().contains(QLatin1String("display"));
}

bool StatefulProcessor::calibration(const Request& request)
{
    return displayUpdate(request) && at(parsed(request.body), {"dev", "display", "out", "curves"}).toObject().contains(QLatin1String("r"));
}

bool StatefulProcessor::read(const Request& request)
{
    return request.method == "GET" && startsWith(request.target, kDataPath);
}

void StatefulProcessor::setApplying(bool applying)
{
    std::lock_guard lock(m_mutex);
    m_applying = applying;
}

void StatefulProcessor::storeGains(double step, Rounding rounding)
{
    std::lock_guard lock(m_mutex);
    m_gainStep = step;
    m_rounding = rounding;
}

void StatefulProcessor::withhold(const std::string& item)
{
    std::lock_guard lock(m_mutex);
    m_withheld.push_back(item);
}

void StatefulProcessor::loseReplies(Picker which, std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_failures.insert(m_failures.begin(),
                      Failure{std::move(which), Reply::withEnding(ProcessorSimulator::Ending::CloseWithoutAnswer), count, true});
}

double StatefulProcessor::stored(double gain) const
{
    if (m_gainStep <= 0.0)
        return gain;
    const double steps = gain / m_gainStep;
    return (m_rounding == Rounding::Nearest ? std::round(steps) : std::trunc(steps)) * m_gainStep;
}

void StatefulProcessor::storeGainsOf(QJsonObject& update) const
{
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (!it.value().isObject())
            continue;
        QJsonObject inner = it.value().toObject();
        if (it.key() == QLatin1String("gains")) {
            for (auto gain = inner.begin(); gain != inner.end(); ++gain) {
                if (gain.value().isDouble())
                    gain.value() = stored(gain.value().toDouble());
            }
        } else {
            storeGainsOf(inner);
        }
        it.value() = inner;
    }
}

void StatefulProcessor::forget()
{
    std::lock_guard lock(m_mutex);
    m_held = m_initial;
}

void StatefulProcessor::fail(Picker which, Reply reply, std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_failures.insert(m_failures.begin(), Failure{std::move(which), std::move(reply), count});
}

void StatefulProcessor::clearFailures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

std::size_t StatefulProcessor::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

std::array<double, 4> StatefulProcessor::ldmGains(const std::string& receiver, const std::string& index) const
{
    std::lock_guard lock(m_mutex);
    const QJsonObject gains = at(m_held, {"dev", "receivers"})
                                  .toObject()
                                  .value(QString::fromStdString(receiver))[QLatin1String("ldms")][QString::fromStdString(index)]
                                      [QLatin1String("gains")]
                                  .toObject();
    return {gains.value(QLatin1String("r")).toDouble(), gains.value(QLatin1String("g")).toDouble(),
            gains.value(QLatin1String("b")).toDouble(), gains.value(QLatin1String("i")).toDouble()};
}

std::array<double, 3> StatefulProcessor::displayGains() const
{
    std::lock_guard lock(m_mutex);
    const QJsonObject gains = at(m_held, {"dev", "display", "gains"}).toObject();
    return {gains.value(QLatin1String("r")).toDouble(), gains.value(QLatin1String("g")).toDouble(),
            gains.value(QLatin1String("b")).toDouble()};
}

bool StatefulProcessor::curvesEnabled() const
{
    std::lock_guard lock(m_mutex);
    return at(m_held, {"dev", "display", "out", "curves", "enabled"}).toBool();
}

bool StatefulProcessor::holdsCurves() const
{
    std::lock_guard lock(m_mutex);
    return at(m_held, {"dev", "display", "out", "curves"}).toObject().contains(QLatin1String("r"));
}

std::size_t StatefulProcessor::applied() const
{
    std::lock_guard lock(m_mutex);
    return m_applied;
}

StatefulProcessor::Reply StatefulProcessor::answer(const Request& request)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (!it->which(request))
            continue;
        Reply reply = it->reply;
        if (it->applied)
            apply(request);
        if (it->left != 0 && --it->left == 0)
            m_failures.erase(it);
        ++m_failed;
        return reply;
    }
    if (request.method == "GET" && startsWith(request.target, kDataPath)) {
        QJsonObject answer = itemsAsked(m_held, request.target);
        for (const std::string& item : m_withheld)
            removeItem(answer, itemPath(QString::fromStdString(item)));
        return Reply::json(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString());
    }
    if (request.method == "PATCH" && request.target == kDataPath) {
        if (m_applying)
            apply(request);
        return Reply::json({}, 204);
    }
    if (request.method == "POST" && request.target == ProcessorSimulator::kGenerateTarget)
        return Reply::json({}, 204);
    if (startsWith(request.target, kTilePrefix)) {
        if (request.method == "GET")
            return Reply::text("idle");
        return Reply::json({}, 204);
    }
    return Reply::text("not found", 404);
}

void StatefulProcessor::apply(const Request& request)
{
    QJsonObject update = parsed(request.body);
    // Exact storage leaves the update as it came, a wall's worth of gains uncopied.
    if (m_gainStep > 0.0)
        storeGainsOf(update);
    merge(m_held, update, false);
    ++m_applied;
}
