// The development build carries no front end inside it: its pages lie beside the executable. A
// packaged launcher links its generated bundle instead, and this one is then never taken from the
// library.
#include "update/packaged_frontend.h"

namespace velmora::update {

const FrontendBundle& embedded_frontend() {
  static const FrontendBundle empty{};
  return empty;
}

}  // namespace velmora::update
