#ifndef TRKCTL_REPLYEXPLAIN_H
#define TRKCTL_REPLYEXPLAIN_H

// The service's replies in words: the type code of a MESSAGE_CONFIG reply
// and, for the texts an operator meets most, what to do next.

#include <QString>

namespace trkctl {

// "refused", "done", ... for a reply type code.
QString ReplyTypeWord(int type);
// "[4] <text> — refused: wrong key or password": the service's own text
// first, unchanged, then the explanation; "[1] <text> — password changed"
// for a reply that needs no advice.
QString ExplainReply(int type, const QString &text);

// The English of a text the service writes in Russian (a reply, an error
// line, a line of its log), or an empty text when it is not a known one.
QString EnglishGloss(const QString &serviceText);
// "<text> (<English>)" when the text is a known one, the text alone otherwise.
QString WithGloss(const QString &serviceText);

}  // namespace trkctl

#endif
