#include "httpd/connection/response_framing.h"

namespace cribwell::httpd {

bool StatusHasBody(unsigned status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

Framing DecideFraming(const FramingFacts& facts) {
  Framing f;
  bool hasBody = StatusHasBody(facts.status);
  f.sendBody = hasBody && !facts.head;

  if (!hasBody) {
    f.end = BodyEnd::kNoBody;
    // A 304 may tell the length of what a GET would send; others have none.
    f.dropLength = facts.status != 304;
  } else if (facts.declaredLength) {
    f.end = BodyEnd::kLength;
  } else if (facts.wholeBody && !(facts.head && *facts.wholeBody == 0)) {
    // A HEAD handler that wrote nothing tells nothing of the length; one
    // that wrote the body tells it, as for GET.
    f.end = BodyEnd::kLength;
    f.addedLength = *facts.wholeBody;
    f.dropLength = true;  // one set after the status counts for nothing
  } else if (facts.version < 11) {
    f.end = BodyEnd::kUntilClose;
  } else if (facts.head) {
    f.end = BodyEnd::kUnstated;
  } else {
    f.end = BodyEnd::kChunked;
  }

  f.close = !facts.keepAlive || facts.requestBody != RequestBody::kRead || facts.shuttingDown ||
            facts.closeAsked || f.end == BodyEnd::kUntilClose;
  if (facts.version >= 11) {
    f.connection = f.close ? ConnectionField::kClose : ConnectionField::kAsSet;
  } else {
    f.connection = f.close ? ConnectionField::kOmitted : ConnectionField::kKeepAlive;
  }
  f.withdrawContinue = facts.requestBody == RequestBody::kAwaitingContinue;
  return f;
}

}  // namespace cribwell::httpd
