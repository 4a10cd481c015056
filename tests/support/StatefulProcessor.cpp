#include "support/StatefulProcessor.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>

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
        if (it->left != 0 && --it->left == 0)
            m_failures.erase(it);
        ++m_failed;
        return reply;
    }
    if (request.method == "GET" && startsWith(request.target, kDataPath))
        return Reply::json(QJsonDocument(m_held).toJson(QJsonDocument::Compact).toStdString());
    if (request.method == "PATCH" && request.target == kDataPath) {
        if (m_applying) {
            merge(m_held, parsed(request.body), false);
            ++m_applied;
        }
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
