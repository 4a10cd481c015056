/*
 * Collects Qt's messages into a process-wide list model and serves them to views by role.
 * messageHandler copies each message's parts on the thread that logged it. It hands them to
 * appendEntry on the model's own thread, then passes the message on to whichever handler was
 * installed before. Each line is stored through the name table and the text arena, and data reads
 * it back from them. saveTo streams every text through WholeFile and logs which kind of failure
 * happened.
 */
#include "shell/LogModel.h"

#include <QMetaObject>

#include <memory>

namespace {

// Messages containing this text are noise from Qt's shortcut handling; they stay out of the log.
constexpr auto kSkippedShortcutMessage = "Shortcut: Only binding to one of multiple key bindings";

// A saved log goes to the disk in pieces of about this size.
constexpr qsizetype kSavePieceBytes = 64 * 1024;

// QtInfoMsg, and any message type not listed, falls to the default and becomes Info.
LogModel::Severity severityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LogModel::Debug;
    case QtWarningMsg:
        return LogModel::Warning;
    case QtCriticalMsg:
        return LogModel::Critical;
    case QtFatalMsg:
        return LogModel::Fatal;
    default:
        return LogModel::Info;
    }
}

// Owns the application log for the whole process. Both fields are fixed once the instance is
// created, so the message handler may read them from any thread without a lock.
struct AppLogHolder
{
    std::unique_ptr<LogModel> model;
    QtMessageHandler previous = nullptr;

    AppLogHolder()
        : model(std::make_unique<LogModel>())
    {
        // Registered under the qualified name that appendEntry's declaration spells, for calls
        // that reach it through the meta-object system.
        qRegisterMetaType<LogModel::Severity>("LogModel::Severity");
    }

    ~AppLogHolder()
    {
        // Messages logged during static destruction must not reach a model that is going away.
        qInstallMessageHandler(previous);
    }
};

AppLogHolder& appLogHolder()
{
    // Built on first use, from appLog or from the handler, and destroyed with the other statics at
    // exit.
    static AppLogHolder holder;
    return holder;
}

} // namespace

LogModel::LogModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

LogModel* LogModel::appLog()
{
    // A static's initialiser runs once even when several threads call appLog together, so the
    // handler is installed once and the earlier one is kept once.
    static const bool installed = [] {
        AppLogHolder& holder = appLogHolder();
        holder.previous = qInstallMessageHandler(&LogModel::messageHandler);
        return true;
    }();
    Q_UNUSED(installed);
    return appLogHolder().model.get();
}

void LogModel::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    AppLogHolder& holder = appLogHolder();
    if (!text.contains(QLatin1String(kSkippedShortcutMessage))) {
        LogModel* model = holder.model.get();
        // The time is taken when the message is logged, not when the queued append runs.
        const QDateTime time = QDateTime::currentDateTime();
        // The context's strings are turned into owned copies now, because the lambda may run after
        // this call has returned and the context is gone.
        const QString category = QString::fromUtf8(context.category);
        const QString function = QString::fromUtf8(context.function);
        const Severity severity = severityOf(type);
        // AutoConnection appends at once when the handler runs on the model's thread and queues
        // the call otherwise, which is what lets the model go unlocked.
        QMetaObject::invokeMethod(
            model,
            [model, time, category, severity, function, text] {
                model->appendEntry(time, category, severity, function, text);
            },
            Qt::AutoConnection);
    }
    // The filtered shortcut noise is still forwarded, so only this log leaves it out.
    if (holder.previous)
        holder.previous(type, context, text);
}

int LogModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const
{
    // A row beyond the entries, such as a stale index may ask for, gets an empty value.
    if (!index.isValid() || std::size_t(index.row()) >= m_entries.size())
        return {};
    const LogEntry& entry = m_entries[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return entry.time.toString(Qt::ISODateWithMs) + QStringLiteral(": ") + message(entry);
    case TimeRole:
        return entry.time;
    case CategoryRole:
        return m_names.name(entry.category);
    case SeverityRole:
        return int(entry.severity);
    case FunctionRole:
        return m_names.name(entry.function);
    case MessageRole:
        return message(entry);
    default:
        return {};
    }
}

QHash<int, QByteArray> LogModel::roleNames() const
{
    // Starts from the base class's roles, so the display role still gives the time-stamped line.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(TimeRole, "time");
    names.insert(CategoryRole, "category");
    names.insert(SeverityRole, "severity");
    names.insert(FunctionRole, "function");
    names.insert(MessageRole, "message");
    return names;
}

void LogModel::clear()
{
    beginResetModel();
    // A fresh deque gives back its blocks. The tables are emptied between the reset's begin and
    // end, so no view reads an entry whose names or text are gone.
    m_entries = std::deque<LogEntry>();
    m_names.clear();
    m_texts.clear();
    endResetModel();
}

void LogModel::appendEntry(QDateTime time, QString category, Severity severity, QString function, QString msg)
{
    // The new row is always the last: views hear of row n just before the entry appears at index
    // n.
    const int row = int(m_entries.size());
    beginInsertRows(QModelIndex(), row, row);
    m_entries.push_back(
        LogEntry{time, m_names.intern(category), severity, m_names.intern(function), m_texts.append(msg)});
    endInsertRows();
}

WholeFile::Result LogModel::saveTo(const QString& fileName)
{
    const WholeFile::Result saved = WholeFile::write(fileName, [this](QIODevice& file) {
        // Whole lines are gathered until a piece reaches 64 KB; a line longer than that makes a
        // piece of its own, larger size.
        QByteArray piece;
        for (const LogEntry& entry : m_entries) {
            piece += message(entry).toUtf8();
            piece += '\n';
            if (piece.size() < kSavePieceBytes)
                continue;
            // A short write ends the lambda, so no piece after the first failed one is attempted.
            if (file.write(piece) != piece.size())
                return;
            piece.clear();
        }
        // Whatever is left after the loop, possibly nothing, goes out last.
        file.write(piece);
    });
    // An opening failure is logged at debug severity and a write failure as a warning, both
    // through Qt's message handling. The result is returned either way.
    switch (saved.failure) {
    case WholeFile::Failure::None:
        return saved;
    case WholeFile::Failure::Open:
        qDebug("Unable to open file %s: %s", qUtf8Printable(fileName), qUtf8Printable(saved.error));
        break;
    case WholeFile::Failure::Write:
        qWarning("Unable to write file %s: %s", qUtf8Printable(fileName), qUtf8Printable(saved.error));
        break;
    }
    return saved;
}
