// The XML library logs every stanza it sends and receives: SASL credentials ("<auth>",
// "<response>") and the "<password>" of registration and password change would reach our
// log in clear. The mask replaces the content of those elements with kXmppMaskedText; the
// result is then escaped for the log like any other text from outside.
#pragma once

#include <string>
#include <string_view>

inline constexpr char kXmppMaskedText[] = "*****";

// The message with the content of every secret element replaced; an element left open
// at the end of the message is masked to the end.
std::string XmppMaskSecrets(std::string_view message);

// XmppMaskSecrets, then KivEscapeForLog: what a log line may hold of the library's message.
std::string XmppTextForLog(std::string_view message);
