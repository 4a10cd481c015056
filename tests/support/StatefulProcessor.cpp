/*
 * Keeps a processor's state as a JSON document plus per-receiver arrays of LDM gains, and answers
 * the simulator's requests from it. hold splits the starting layout and status into a Held. The
 * constructor installs answer as the simulator's handler, and the destructor removes it. answer
 * runs under m_mutex and first checks the failures, newest first, then routes by method and
 * target. An applied PATCH passes through storeGainsOf, when a step is set, into Held::apply,
 * which stores LDM gains in the arrays and merges the rest. A GET copies the asked items, strips
 * withheld ones, and Held::text writes each receiver's LDMs back into their place.
 */
#include "support/StatefulProcessor.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace {

constexpr const char* kDataPath = "/api/v1/data";
constexpr const char* kTilePrefix = "/api/v1/tile/";
// An LDM's gains in the order ldmGains gives them, and that order's positions in the order a
// JSON object keeps its keys ("b", "g", "i", "r").
constexpr std::array<const char*, 4> kGainNames{"r", "g", "b", "i"};
// Written in this order by write, so an LDM's gains come out in the same key order as the other
// objects of the text.
constexpr std::array<std::size_t, 4> kGainsInKeyOrder{2, 1, 3, 0};
// Room for the text of one LDM: its index, four gains in their longest usual form, the frame.
constexpr std::size_t kBytesPerLdm = 112;
// Both sizes only set the reservation: a longer text still grows the string as usual.
constexpr std::size_t kBytesBesideLdms = 4096;

QJsonObject parsed(const std::string& text)
{
    // Text that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Merges patch into held as the processor applies an update: objects member by member, other
// values replaced. Under "receivers" and under a receiver's "ldms" only the members it has take
// part: the processor creates no receiver and no LDM because it was sent one.
void merge(QJsonObject& held, const QJsonObject& patch, bool existingOnly)
{
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // existingOnly is chosen anew at each level. It is true only directly under "receivers"
        // and "ldms", so a known receiver can still gain new members.
        if (existingOnly && !held.contains(it.key()))
            continue;
        const QJsonValue mine = held.value(it.key());
        // A patch object sent over a held non-object, or a non-object sent over anything, replaces
        // the held value whole.
        if (it.value().isObject() && mine.isObject()) {
            QJsonObject inner = mine.toObject();
            merge(inner, it.value().toObject(),
                  it.key() == QLatin1String("receivers") || it.key() == QLatin1String("ldms"));
            // QJsonObject holds values, so the merged copy has to be put back.
            held.insert(it.key(), inner);
        } else {
            held.insert(it.key(), it.value());
        }
    }
}

QJsonValue at(const QJsonObject& object, std::initializer_list<const char*> path)
{
    // A missing key at any step gives an undefined value. Every later step then reads from an
    // empty object, so the result stays undefined.
    QJsonValue value = object;
    for (const char* key : path)
        value = value.toObject().value(QLatin1String(key));
    return value;
}

bool startsWith(const std::string& text, const char* prefix)
{
    // With start position 0, rfind can only match at the start, so this tests for a prefix.
    return text.rfind(prefix, 0) == 0;
}

// A value as Qt's JSON writer writes it, compactly.
std::string jsonText(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // The writer writes whole documents only: a value alone is written as an array's one element.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // For example, the string a is written as ["a"], and dropping the first and last bytes leaves
    // "a", with its quotes and any escapes.
    return array.mid(1, array.size() - 2).toStdString();
}

void appendNumber(std::string& out, double value)
{
    char digits[32];
    // to_chars without a format gives the shortest text that reads back as the same double, for
    // example "0.25" or "0".
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The position of name in names (sorted), or names.size().
template<typename Names, typename Name>
std::size_t position(const Names& names, const Name& name)
{
    // names must be sorted. The equality check is needed because lower_bound returns the first
    // name that is not less, which may be a different name.
    const auto found = std::lower_bound(names.begin(), names.end(), name);
    return found != names.end() && *found == name ? std::size_t(found - names.begin()) : names.size();
}

QStringList itemPath(const QString& item)
{
    // "dev.display.gains" becomes ["dev", "display", "gains"].
    return item.split(QLatin1Char('.'));
}

// Copies the value at path of from into to, creating the objects on its way; nothing when from
// lacks it.
void copyItem(const QJsonObject& from, QJsonObject& to, const QStringList& path, qsizetype depth = 0)
{
    const QString& key = path.at(depth);
    // A parent is inserted only if something was copied into it, so asking for a missing leaf adds
    // no empty objects. Items under one parent, such as "dev.display.gains&dev.ingest", gather in
    // the same "dev".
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

// A path through a missing or non-object member changes nothing. A parent emptied by the removal
// stays as {}.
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
    // The query is split on '&', and empty parts are skipped, so "?&dev.ingest" asks for one item.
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
    // The status is merged without the existing-only rule, so its "dev" members such as "display"
    // are added beside the layout's receivers.
    QJsonObject document = parsed(layout);
    merge(document, parsed(status), false);
    // m_initial keeps the starting state for forget. m_held is the copy that updates change.
    m_initial = hold(document);
    m_held = m_initial;
    // The handler captures this, which is why the destructor clears it.
    m_simulator.setHandler([this](const Request& request) { return answer(request); });
}

StatefulProcessor::~StatefulProcessor()
{
    m_simulator.setHandler({});
}

StatefulProcessor::Held StatefulProcessor::hold(const QJsonObject& document)
{
    Held held;
    held.rest = document;
    // A document without a receivers object stays whole in rest, with no receivers kept.
    QJsonObject dev = document.value(QLatin1String("dev")).toObject();
    if (!dev.value(QLatin1String("receivers")).isObject())
        return held;
    QJsonObject receivers = dev.value(QLatin1String("receivers")).toObject();
    for (auto it = receivers.begin(); it != receivers.end(); ++it) {
        QJsonObject receiver = it.value().toObject();
        // A receiver without an "ldms" object, such as the K-300 of the wall layout, is not kept.
        // find returns null for it, and LDM gains sent to it are dropped.
        if (!receiver.value(QLatin1String("ldms")).isObject())
            continue;
        // In the order of the document's keys, which is the order find searches.
        Receiver kept;
        kept.name = it.key();
        kept.key = jsonText(it.key());
        const QJsonObject ldms = receiver.value(QLatin1String("ldms")).toObject();
        for (auto ldm = ldms.begin(); ldm != ldms.end(); ++ldm) {
            kept.ldmNames.push_back(ldm.key());
            kept.ldmKeys.push_back(jsonText(ldm.key()));
            // Only the LDM's "gains" survive, and of those only the members that are numbers.
            kept.ldms.emplace_back().take(ldm.value().toObject().value(QLatin1String("gains")).toObject());
        }
        held.receivers.push_back(std::move(kept));
        // rest then holds no LDM data at all. The arrays are the only copy, and write puts them
        // back.
        receiver.remove(QLatin1String("ldms"));
        it.value() = receiver;
    }
    dev.insert(QLatin1String("receivers"), receivers);
    held.rest.insert(QLatin1String("dev"), dev);
    return held;
}

void StatefulProcessor::LdmGains::take(const QJsonObject& gains)
{
    for (std::size_t gain = 0; gain < kGainNames.size(); ++gain) {
        const QJsonValue value = gains.value(QLatin1String(kGainNames[gain]));
        if (!value.isDouble())
            continue;
        values[gain] = value.toDouble();
        // For example, {"i": -1} sets bit 3, so held is 8. Bits are only ever added, so a gain
        // once held stays held.
        held |= static_cast<unsigned char>(1u << gain);
    }
}

StatefulProcessor::Receiver* StatefulProcessor::Held::find(const QString& name)
{
    // Shares the const search so both overloads find the same receiver.
    return const_cast<Receiver*>(std::as_const(*this).find(name));
}

const StatefulProcessor::Receiver* StatefulProcessor::Held::find(const QString& name) const
{
    // A binary search: receivers must stay in the order hold pushed them, the order of the
    // document's keys.
    const auto found = std::lower_bound(receivers.begin(), receivers.end(), name,
                                        [](const Receiver& receiver, const QString& key) { return receiver.name < key; });
    return found != receivers.end() && found->name == name ? &*found : nullptr;
}

void StatefulProcessor::Held::apply(const QJsonObject& patch)
{
    QJsonObject others = patch;
    QJsonObject dev = patch.value(QLatin1String("dev")).toObject();
    if (dev.value(QLatin1String("receivers")).isObject()) {
        // The LDMs' gains go into the arrays; what the receivers were sent beside them, into the
        // document. A receiver that has no LDMs is given none.
        QJsonObject besideLdms;
        const QJsonObject sent = dev.value(QLatin1String("receivers")).toObject();
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            // A non-object sent under "receivers" passes to the merge unchanged.
            if (!it.value().isObject()) {
                besideLdms.insert(it.key(), it.value());
                continue;
            }
            QJsonObject receiver = it.value().toObject();
            // Gains for an unknown receiver, or for an LDM name it lacks (position gives
            // ldms.size()), are dropped. The processor creates neither.
            if (Receiver* kept = find(it.key())) {
                const QJsonObject ldms = receiver.value(QLatin1String("ldms")).toObject();
                for (auto ldm = ldms.begin(); ldm != ldms.end(); ++ldm) {
                    const std::size_t n = position(kept->ldmNames, ldm.key());
                    if (n != kept->ldms.size())
                        kept->ldms[n].take(ldm.value().toObject().value(QLatin1String("gains")).toObject());
                }
            }
            // What remains, such as {"x": 10}, goes to the merge. Under "receivers" the merge
            // keeps only receivers that rest already holds.
            receiver.remove(QLatin1String("ldms"));
            if (!receiver.isEmpty())
                besideLdms.insert(it.key(), receiver);
        }
        // A patch of LDM gains alone then leaves nothing of "dev" for the merge.
        if (besideLdms.isEmpty())
            dev.remove(QLatin1String("receivers"));
        else
            dev.insert(QLatin1String("receivers"), besideLdms);
        if (dev.isEmpty())
            others.remove(QLatin1String("dev"));
        else
            others.insert(QLatin1String("dev"), dev);
    }
    merge(rest, others, false);
}

std::string StatefulProcessor::Held::text(const QJsonObject& document) const
{
    // For example, 100 tiles of 12 LDMs reserve 4096 + 1200 × 112 = 138496 bytes.
    std::size_t ldms = 0;
    for (const Receiver& receiver : receivers)
        ldms += receiver.ldms.size();
    std::string out;
    out.reserve(kBytesBesideLdms + ldms * kBytesPerLdm);
    write(out, document, 0, nullptr);
    return out;
}

void StatefulProcessor::Held::write(std::string& out, const QJsonObject& object, int depth, const Receiver* receiver) const
{
    bool first = true;
    const auto separate = [&out, &first] {
        out += first ? "" : ",";
        first = false;
    };
    // A receiver's LDMs, written where the key "ldms" comes in the order of its keys.
    bool ldmsLeft = receiver != nullptr;
    // LDMs are written in their stored order, with keys made once by hold. An LDM holding no gains
    // is written as {}, and otherwise only its held gains appear. For example, held 9 (r and i)
    // gives {"gains":{"i":…,"r":…}}.
    const auto writeLdms = [&] {
        separate();
        out += "\"ldms\":{";
        for (std::size_t n = 0; n < receiver->ldms.size(); ++n) {
            out += n == 0 ? "" : ",";
            out += receiver->ldmKeys[n];
            const LdmGains& gains = receiver->ldms[n];
            if (gains.held == 0) {
                out += ":{}";
                continue;
            }
            out += ":{\"gains\":{";
            bool firstGain = true;
            for (const std::size_t gain : kGainsInKeyOrder) {
                if ((gains.held & (1u << gain)) == 0)
                    continue;
                out += firstGain ? "\"" : ",\"";
                firstGain = false;
                out += kGainNames[gain];
                out += "\":";
                appendNumber(out, gains.values[gain]);
            }
            out += "}}";
        }
        out += '}';
        ldmsLeft = false;
    };

    out += '{';
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        // The LDMs go before the first key that sorts after "ldms", for example between "info" and
        // "x". If no key follows, they go after the loop.
        if (ldmsLeft && key > QLatin1String("ldms"))
            writeLdms();
        separate();
        const QJsonValue value = it.value();
        // Receivers are the members at depth 2, and only those with kept LDMs are written member
        // by member. The others are written whole by jsonText.
        const Receiver* inner = depth == 2 && value.isObject() ? find(key) : nullptr;
        out += inner ? inner->key : jsonText(key);
        out += ':';
        // write descends only along "dev" then "receivers". Every other value is written whole by
        // jsonText.
        const bool onTheWay = value.isObject()
                              && ((depth == 0 && key == QLatin1String("dev"))
                                  || (depth == 1 && key == QLatin1String("receivers")));
        if (inner)
            write(out, value.toObject(), 3, inner);
        else if (onTheWay)
            write(out, value.toObject(), depth + 1, nullptr);
        else
            out += jsonText(value);
    }
    if (ldmsLeft)
        writeLdms();
    out += '}';
}

bool StatefulProcessor::gainsUpdate(const Request& request)
{
    // Any PATCH whose "dev" has "receivers" counts, whether or not it carries LDM gains.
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
    // The curves object must carry "r" for the PATCH to count as a calibration. Switching
    // "enabled" alone is only a display update.
    return displayUpdate(request) && at(parsed(request.body), {"dev", "display", "out", "curves"}).toObject().contains(QLatin1String("r"));
}

bool StatefulProcessor::read(const Request& request)
{
    // Matches a GET of the data with or without a query.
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
    // Inserted at the front, so it is asked before any earlier failure. The true flag applies the
    // update before the connection closes.
    m_failures.insert(m_failures.begin(),
                      Failure{std::move(which), Reply::withEnding(ProcessorSimulator::Ending::CloseWithoutAnswer), count, true});
}

double StatefulProcessor::stored(double gain) const
{
    if (m_gainStep <= 0.0)
        return gain;
    // For example, with step 0.01, a gain of 0.127 is 12.7 steps. That is stored as 13 × 0.01 when
    // rounding to the nearest, and as 12 × 0.01 toward zero. Toward zero, -0.127 gives -12 × 0.01.
    const double steps = gain / m_gainStep;
    return (m_rounding == Rounding::Nearest ? std::round(steps) : std::trunc(steps)) * m_gainStep;
}

void StatefulProcessor::storeGainsOf(QJsonObject& update) const
{
    // Walks every object of the update and rounds the number members of any object keyed "gains".
    // This covers LDM gains and dev.display.gains alike. It does not look inside a "gains" object
    // for further objects.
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
        // The rounded copy has to be put back, since QJsonObject holds values.
        it.value() = inner;
    }
}

void StatefulProcessor::forget()
{
    std::lock_guard lock(m_mutex);
    // Only the held state is restored. Failures, withheld items, the gain step, the applying
    // switch and the counters stay as they are.
    m_held = m_initial;
}

void StatefulProcessor::fail(Picker which, Reply reply, std::size_t count)
{
    std::lock_guard lock(m_mutex);
    // Unlike loseReplies, the picked requests are not applied.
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
    // Stays all zero for an unknown receiver or LDM. A gain the LDM does not hold also reads as 0.
    std::array<double, 4> values{};
    const Receiver* kept = m_held.find(QString::fromStdString(receiver));
    if (!kept)
        return values;
    const std::size_t n = position(kept->ldmNames, QString::fromStdString(index));
    if (n == kept->ldms.size())
        return values;
    for (std::size_t gain = 0; gain < values.size(); ++gain) {
        if ((kept->ldms[n].held & (1u << gain)) != 0)
            values[gain] = kept->ldms[n].values[gain];
    }
    return values;
}

std::array<double, 3> StatefulProcessor::displayGains() const
{
    std::lock_guard lock(m_mutex);
    const QJsonObject gains = at(m_held.rest, {"dev", "display", "gains"}).toObject();
    return {gains.value(QLatin1String("r")).toDouble(), gains.value(QLatin1String("g")).toDouble(),
            gains.value(QLatin1String("b")).toDouble()};
}

bool StatefulProcessor::curvesEnabled() const
{
    std::lock_guard lock(m_mutex);
    return at(m_held.rest, {"dev", "display", "out", "curves", "enabled"}).toBool();
}

bool StatefulProcessor::holdsCurves() const
{
    std::lock_guard lock(m_mutex);
    return at(m_held.rest, {"dev", "display", "out", "curves"}).toObject().contains(QLatin1String("r"));
}

std::size_t StatefulProcessor::applied() const
{
    std::lock_guard lock(m_mutex);
    return m_applied;
}

StatefulProcessor::Reply StatefulProcessor::answer(const Request& request)
{
    std::lock_guard lock(m_mutex);
    // The first matching failure wins, and the vector is newest first. The reply is copied before
    // erase, which invalidates it. left 0 is never decremented, so such a failure lasts until
    // clearFailures. For example, count 3 answers three requests and is then erased.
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
    // Routes the same requests as read().
    if (request.method == "GET" && startsWith(request.target, kDataPath)) {
        // The LDMs' gains are written with each receiver the answer holds.
        QJsonObject answer = itemsAsked(m_held.rest, request.target);
        // Withheld items leave only this answer. The held state, and so ldmGains and holdsCurves,
        // still has them.
        for (const std::string& item : m_withheld)
            removeItem(answer, itemPath(QString::fromStdString(item)));
        return Reply::json(m_held.text(answer));
    }
    if (request.method == "PATCH" && request.target == kDataPath) {
        // When not applying, the PATCH still gets 204, but m_applied does not change.
        if (m_applying)
            apply(request);
        return Reply::json({}, 204);
    }
    if (request.method == "POST" && request.target == ProcessorSimulator::kGenerateTarget)
        return Reply::json({}, 204);
    // A tile's GET, its "/calBusy", always answers idle. Uploads and saves get 204.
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
    // Runs after storeGainsOf, so the LDM arrays and the display gains take the stored values.
    m_held.apply(update);
    // Counts updates applied by loseReplies as well as normal PATCHes.
    ++m_applied;
}
