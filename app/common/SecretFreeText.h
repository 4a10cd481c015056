#pragma once

#include <QString>

class QUrl;

// Texts about a network address that may be shown or logged: an address may carry a user name
// and password ("operator:secret@host/path"), and no message may repeat them. Every password
// the program removes from a text it removes here.
namespace SecretFreeText {

// The address without its user information. That ends at the last '@' before the path that
// follows the first '@', so a password may hold '@' ("operator:se@cret@host") or '/'
// ("operator:se/cret@host"); an address whose first '/' comes before any '@' and after no
// password ("meter.local/m@home", "meter:8080/m@home") keeps its '@', which is its path's.
QString address(const QString& address);
// The text with every mention of the URL (in any of the forms Qt writes it in its messages)
// replaced by the URL without its user information, and the URL's password removed wherever
// else it stands. Nothing else of the text changes.
QString scrubbed(const QString& text, const QUrl& url);

} // namespace SecretFreeText
