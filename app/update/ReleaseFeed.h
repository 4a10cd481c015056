#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVersionNumber>

// One release of the update server's list, as the server wrote it.
struct Release
{
    QString version;
    QString name;
    QString url;
    QString notes;
};

// Reads the update server's release list: a JSON object whose array "items" holds one object per
// release with the string members "version", "name", "url" and "notes" (a missing member reads
// as empty). Everything in it is the server's word: a body of another shape is no list, and a
// version longer than any version can be is no release, so such a list is refused whole.
//
// A list may come compressed; it is unpacked no further than the bound on a list's size. Reading
// a list of a megabyte takes longer than a frame of the interface: read() uses nothing but its
// arguments, so the updater runs it on a thread of its own.
class ReleaseFeed
{
public:
    // A version is a short text ("V1.04.2", "2.0.1-rc3"); this leaves room for any real one.
    static constexpr qsizetype MaxVersionChars = 64;
    // The newer releases kept of a list, the last it names (the offer is the last one): more
    // than anyone could choose from, few enough for the interface to take at once.
    static constexpr qsizetype MaxReleases = 1000;
    // Also the updater's, for a reply it refuses while it arrives.
    static const QString TooLargeMessage;

    struct Reading
    {
        // Why the body is no release list; empty when it is one.
        QString failure;
        // The releases newer than the newest known version, in the server's order: the last
        // MaxReleases of them.
        QList<Release> newer;
        // How many releases the list named.
        qsizetype listed = 0;
    };

    // The releases of a reply's body, sent in the given Content-Encoding, newer than newestKnown;
    // an empty body lists none. A body that is (or unpacks to) more than maxBytes is no list.
    static Reading read(const QByteArray& body, const QByteArray& encoding, qint64 maxBytes,
                        const QVersionNumber& newestKnown);

    // The version number in a release text: a leading non-digit is dropped, then the "."-separated
    // parts that are non-negative integers ("V1.04.2" and "1.04.beta.2" are both 1.4.2).
    static QVersionNumber parseVersion(const QString& text);
};
