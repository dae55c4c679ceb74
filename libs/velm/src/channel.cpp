/*
 * Words the channel errors: Full and Empty have their own text, any other kind reads as closed.
 */
#include "velm/channel.hpp"

namespace velm {

std::string SendError::display() const {
  return kind == Kind::Full ? "sending on a full channel" : "sending on a closed channel";
}

std::string RecvError::display() const {
  return kind == Kind::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
}

}  // namespace velm
