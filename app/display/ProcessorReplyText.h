#pragma once

#include <boost/system/error_code.hpp>

#include <QString>

#include <string_view>

// What the operator (status, panel and log) reads of the processor's failures. An error page is
// shown by a short excerpt in plain text, never whole: a failing processor, or a proxy before it,
// may answer every poll with megabytes of HTML. A failed exchange is told in a sentence, not in
// the HTTP client's own words ("end of stream", "bad version").
class ProcessorReplyText
{
public:
    // The most characters of an excerpt, the mark of a cut aside.
    static constexpr qsizetype kExcerptLength = 200;

    // The beginning of a reply body as one line of plain text: the first line that holds
    // anything; of markup (a body that starts with '<'), its text without tags, comments, scripts
    // and styles, even those the end of what was read left open. Shown by OutsideText's rule
    // (control and bidirectional characters escaped, cut with its mark). Looks at no more than
    // the first bytes the HTTP client keeps of an error page, however long the body.
    static QString excerpt(std::string_view body);

    // What happened, in a sentence without a final stop ("The processor closed the connection
    // before it answered"); the client's own text only where there is no better word for it.
    static QString exchangeFailure(const boost::system::error_code& error);
};
