#ifndef TRKCTL_REPLYEXPLAIN_H
#define TRKCTL_REPLYEXPLAIN_H

// The service's replies in words: the type code of a MESSAGE_CONFIG reply
// and, for the texts an operator meets most, what to do next.

#include <QString>

namespace trkctl {

// "refused", "done", ... for a reply type code.
QString ReplyTypeWord(int type);
// "[4] <text> — refused: wrong key or password": the service's own text
// first, unchanged, then the explanation.
QString ExplainReply(int type, const QString &text);

}  // namespace trkctl

#endif
