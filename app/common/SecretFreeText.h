#pragma once

#include <QString>

class QUrl;

// Texts about a network address that may be shown or logged: an address may carry a user name
// and password ("operator:secret@host/path"), and no message may repeat them.
namespace SecretFreeText {

// The address without its user information, the part before the first '@' of its host part.
QString address(const QString& address);
// The text with every mention of the URL (in any of the forms Qt writes it in its messages) and
// of the URL's password removed.
QString scrubbed(const QString& text, const QUrl& url);

} // namespace SecretFreeText
