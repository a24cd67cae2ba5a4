// The identity of one accepted hub connection: a number that the server gives each connection
// it accepts and never gives again while it runs. Unlike the peer's address text, it cannot
// name a newer connection that happens to come from the same address, so a late clean-up of an
// ended connection never touches another. Log lines and messages still show the address.
#pragma once

#include <cstdint>

namespace kestrune {

using ConnId = std::uint64_t;

}  // namespace kestrune
